/*
 * Computes the album, place, event, year, statistics and storage summaries from the stored records
 * and events at each call. Albums and places are first grouped by `addToGroup` and then sorted by
 * size. The groups keep the order of `records_`, newest first, and the choice of covers relies on
 * that. `storage` and `locations` share the cutoff test and the month naming, so they agree on
 * which drive holds an item. Months and years are taken in UTC here, unlike the year word of the
 * search.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace pelorin {

namespace {

// Used by both `storage` and `locations`, so that a location's drive id matches a listed
// destination.
constexpr const char* kPhotoDriveID = "sample-photo-drive";
constexpr const char* kPhotoDriveName = "Photo Drive";
constexpr const char* kTravelDriveID = "sample-travel-ssd";
constexpr const char* kTravelDriveName = "Travel SSD";

// "2025-07": the month of a creation date in UTC.
std::string monthChunkName(Date date) {
    // Rounds down instead of towards zero, so that a fraction of a second before 1970 stays in its
    // month: -0.5 becomes -1, which is 1969-12 and not 1970-01.
    const auto fields = Date::utcFields(static_cast<int64_t>(std::floor(date.secondsSince1970)));
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u", fields.year, fields.month);
    return text;
}

std::vector<std::string> monthNames(const std::vector<const AssetRecord*>& records) {
    // The set drops repeated months and sorts them. With zero-padded four-digit years, text order
    // is also date order.
    std::set<std::string> names;
    for (const AssetRecord* r : records)
        if (r->creationDate) names.insert(monthChunkName(*r->creationDate));
    return {names.begin(), names.end()};
}

// The comparison is strict: an item dated exactly at the cutoff is not on the travel drive.
bool beforeTravelCutoff(const AssetRecord& r) {
    // An undated item counts as the most distant past.
    return !r.creationDate || *r.creationDate < SampleLibrary::travelCutoff;
}

// Largest count first; among equal counts the greater name first.
void sortCollections(std::vector<PhotoCollection>& list) {
    // `std::sort` does not keep the order of equal elements, but names are the group keys and so
    // differ within a list, which leaves no ties and makes the result repeatable.
    std::sort(list.begin(), list.end(), [](const PhotoCollection& a, const PhotoCollection& b) {
        if (a.count != b.count) return a.count > b.count;
        return a.name > b.name;
    });
}

// Groups in first-seen order, each keeping the records' order.
using SampleGroups = std::vector<std::pair<std::string, std::vector<const AssetRecord*>>>;

void addToGroup(SampleGroups& groups, std::map<std::string, size_t>& index, const std::string& key,
                const AssetRecord& record) {
    // `index` maps a key to its position in `groups`, and `emplace` leaves an existing entry
    // alone. Keys A, B, A give positions 0, 1 and 0 again, so A ends with two records and B with
    // one. The size is read before the group is appended, which makes it the new position.
    const auto [it, added] = index.emplace(key, groups.size());
    if (added) groups.emplace_back(key, std::vector<const AssetRecord*>{});
    groups[it->second].second.push_back(&record);
}

StorageDestinationSummary destinationSummary(const char* id, const char* name, bool online,
                                             const std::vector<const AssetRecord*>& held) {
    StorageDestinationSummary s;
    s.id = id;
    s.name = name;
    s.isOnline = online;
    s.volumeName = name;
    s.assetCount = static_cast<int64_t>(held.size());
    s.resourceCount = s.assetCount;
    for (const AssetRecord* r : held) s.storedBytes += r->totalBytes();
    // Undated items count in the number of assets and the bytes but add no month. Each listed
    // month is reported as complete.
    s.chunkNames = monthNames(held);
    s.completeChunks = static_cast<int64_t>(s.chunkNames.size());
    return s;
}

} // namespace

std::vector<PhotoCollection> SampleLibrary::albums() const {
    SampleGroups groups;
    std::map<std::string, size_t> index;
    for (const AssetRecord& r : records_)
        for (const std::string& album : r.albums) addToGroup(groups, index, album, r);
    std::vector<PhotoCollection> out;
    for (const auto& [album, members] : groups) {
        PhotoCollection c;
        c.id = album;
        c.kind = PhotoCollection::Kind::album;
        c.name = album;
        c.count = static_cast<int64_t>(members.size());
        // Finds the newest favourite, or else falls back to the newest member. `front` is valid
        // because a group is created only together with its first record.
        const auto favourite = std::find_if(members.begin(), members.end(), [](auto* r) { return r->isFavorite; });
        c.coverAssetID = (favourite != members.end() ? *favourite : members.front())->id;
        for (const AssetRecord* r : members)
            if (r->creationDate && (!c.end || *r->creationDate > *c.end)) c.end = r->creationDate;
        out.push_back(std::move(c));
    }
    sortCollections(out);
    return out;
}

std::vector<PhotoCollection> SampleLibrary::places() const {
    SampleGroups groups;
    std::map<std::string, size_t> index;
    for (const AssetRecord& r : records_)
        if (r.placeName) addToGroup(groups, index, *r.placeName, r);
    std::vector<PhotoCollection> out;
    for (const auto& [place, members] : groups) {
        PhotoCollection c;
        c.id = place;
        c.kind = PhotoCollection::Kind::place;
        c.name = place;
        c.count = static_cast<int64_t>(members.size());
        c.coverAssetID = members.front()->id;
        double latitude = 0, longitude = 0;
        int64_t located = 0;
        for (const AssetRecord* r : members) {
            if (r->creationDate) {
                if (!c.start || *r->creationDate < *c.start) c.start = r->creationDate;
                if (!c.end || *r->creationDate > *c.end) c.end = r->creationDate;
            }
            // The mean covers only members with a location. Latitudes 10 and 20 plus one member
            // without any give 15, not 10. With none located, the division is skipped.
            if (r->location) {
                latitude += r->location->latitude;
                longitude += r->location->longitude;
                ++located;
            }
        }
        c.location = located == 0 ? GeoLocation{}
                                   : GeoLocation{latitude / static_cast<double>(located),
                                                 longitude / static_cast<double>(located), std::nullopt};
        out.push_back(std::move(c));
    }
    sortCollections(out);
    return out;
}

std::vector<PhotoCollection> SampleLibrary::eventCollections() const {
    std::vector<PhotoEvent> sorted = events_;
    // Events with the same start keep their order in `events_`. The sort works on a copy because
    // that order is part of what `events()` returns.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const PhotoEvent& a, const PhotoEvent& b) { return a.start > b.start; });
    std::vector<PhotoCollection> out;
    for (const PhotoEvent& event : sorted) {
        PhotoCollection c;
        c.id = event.id;
        c.kind = PhotoCollection::Kind::event;
        c.name = event.title.value_or("");
        c.count = static_cast<int64_t>(event.assetIDs.size());
        if (!event.assetIDs.empty()) c.coverAssetID = event.assetIDs.front();
        c.start = event.start;
        c.end = event.end;
        c.location = event.centroid;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<YearCount> SampleLibrary::years() const {
    std::map<int64_t, int64_t> counts;
    for (const AssetRecord& r : records_)
        if (r.creationDate)
            ++counts[Date::utcFields(static_cast<int64_t>(std::floor(r.creationDate->secondsSince1970))).year];
    std::vector<YearCount> out;
    // The map is ordered by ascending year, so walking it backwards lists the latest year first.
    // Undated items appear in no year.
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) out.push_back(YearCount{it->first, it->second});
    return out;
}

LibraryStats SampleLibrary::stats() const {
    LibraryStats s;
    for (const AssetRecord& r : records_) {
        if (r.kind == MediaKind::video) ++s.videos;
        else ++s.photos;
        s.bytes += r.totalBytes();
        // Undated items are included in the counts and bytes above but cannot move either end of
        // the date range.
        if (r.creationDate) {
            if (!s.oldest || *r.creationDate < *s.oldest) s.oldest = r.creationDate;
            if (!s.newest || *r.creationDate > *s.newest) s.newest = r.creationDate;
        }
    }
    s.lastBackup = lastBackup_;
    return s;
}

std::vector<StorageDestinationSummary> SampleLibrary::storage() const {
    std::vector<const AssetRecord*> all, older;
    for (const AssetRecord& r : records_) {
        all.push_back(&r);
        if (beforeTravelCutoff(r)) older.push_back(&r);
    }
    StorageDestinationSummary photoDrive = destinationSummary(kPhotoDriveID, kPhotoDriveName, true, all);
    // Fixed figures, not derived from the bytes stored. The travel drive's summary leaves both
    // fields at their defaults.
    photoDrive.totalBytes = 2'000'000'000'000;
    photoDrive.availableBytes = 1'412'000'000'000;
    return {std::move(photoDrive), destinationSummary(kTravelDriveID, kTravelDriveName, false, older)};
}

std::vector<AssetStorageLocation> SampleLibrary::locations(const AssetRecord& record) const {
    // An undated item gets the chunk "Undated" here, a name that the chunk list in `storage` does
    // not contain.
    const std::string chunk = record.creationDate ? monthChunkName(*record.creationDate) : "Undated";
    const auto resources = static_cast<int64_t>(record.resources.size());
    const int64_t bytes = record.totalBytes();
    std::vector<AssetStorageLocation> out{
        AssetStorageLocation{kPhotoDriveID, kPhotoDriveName, true, chunk, lastBackup_, resources, bytes, true, true}};
    // An item from August 2022 gets two locations, both with chunk "2022-08", and one from March
    // 2023 only the first. The second entry carries the cutoff as its date where the first has
    // `lastBackup_`.
    if (beforeTravelCutoff(record))
        out.push_back(
            AssetStorageLocation{kTravelDriveID, kTravelDriveName, false, chunk, travelCutoff, resources, bytes, true,
                                 true});
    return out;
}

} // namespace pelorin
