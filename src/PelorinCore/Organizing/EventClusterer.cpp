/*
 * Cuts a date-ordered list of assets into events. `cluster` drops undated assets, sorts the rest
 * and walks them once, adding each to the current run; a time gap or a jump in place makes `flush`
 * turn the run into an event or discard it. Event ids come from `stableID`, which hashes the first
 * and last asset id.
 */
#include "PelorinCore/Organizing/EventClusterer.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace pelorin {

namespace {

struct Dated {
    const AssetRecord* asset;
    Date date;
};

uint64_t fnv1a64(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    // Unsigned bytes matter: a sign-extended byte above 127 would flip the upper bits of the hash.
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

} // namespace

std::string EventClusterer::stableID(const std::vector<std::string>& assetIDs) {
    std::string text;
    if (!assetIDs.empty()) text = assetIDs.front();
    text += '|';
    if (!assetIDs.empty()) text += assetIDs.back();
    // Sixteen hex digits for 64 bits, plus the terminator.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(fnv1a64(text)));
    return hex;
}

std::vector<PhotoEvent> EventClusterer::cluster(const std::vector<AssetRecord>& assets) const {
    std::vector<Dated> dated;
    dated.reserve(assets.size());
    for (const auto& asset : assets)
        if (asset.creationDate) dated.push_back({&asset, *asset.creationDate});
    // A stable sort keeps assets of equal date in input order, which settles the end ids that
    // `stableID` uses.
    std::stable_sort(dated.begin(), dated.end(),
                     [](const Dated& a, const Dated& b) { return a.date < b.date; });

    std::vector<PhotoEvent> events;
    std::vector<const Dated*> run;
    std::optional<GeoLocation> remembered;

    auto flush = [&] {
        // The empty check guards `front` and `back` even when `minAssets_` is 0 or less.
        if (!run.empty() && static_cast<int64_t>(run.size()) >= minAssets_) {
            PhotoEvent event;
            event.assetIDs.reserve(run.size());
            double latitudeSum = 0, longitudeSum = 0;
            size_t located = 0;
            for (const Dated* item : run) {
                event.assetIDs.push_back(item->asset->id);
                if (const auto& location = item->asset->location) {
                    latitudeSum += location->latitude;
                    longitudeSum += location->longitude;
                    ++located;
                }
            }
            event.id = stableID(event.assetIDs);
            event.start = run.front()->date;
            event.end = run.back()->date;
            if (located > 0) {
                GeoLocation centroid;
                centroid.latitude = latitudeSum / static_cast<double>(located);
                centroid.longitude = longitudeSum / static_cast<double>(located);
                event.centroid = centroid;
            }
            events.push_back(std::move(event));
        }
        run.clear();
        remembered.reset();
    };

    for (const Dated& item : dated) {
        if (!run.empty()) {
            const double gap = item.date.timeIntervalSince(run.back()->date);
            const auto& location = item.asset->location;
            // An item without a location never splits on distance, and `remembered` passes over
            // it: the next located item is measured from the last located one.
            const bool tooFar = location && remembered && remembered->distance(*location) > maxDistanceMeters_;
            if (gap > maxGap_ || tooFar) flush();
        }
        run.push_back(&item);
        if (item.asset->location) remembered = item.asset->location;
    }
    // The last run has no later item to close it.
    flush();
    return events;
}

} // namespace pelorin
