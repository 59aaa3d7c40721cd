/*
 * Builds a fixed sample library in memory from a table of trips: item records, one event per trip
 * and a seed per item. The constructor walks the table in order and derives each item by
 * arithmetic on the trip's position t, the item's index i within the trip and its running number
 * n. It then sorts the records newest first and indexes them by id, which is what lookups use.
 * Nothing is random, and the time passed in sets only the last-backup date.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include "PelorinCore/Media/GeneratedScene.h"
#include "Platform/Time/WallClock.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace pelorin {

namespace {

// One table row. A scene listed twice in `scenes` comes up twice as often; `days` and `count`
// together set the spacing of the items.
struct SampleTrip {
    const char* place;
    double latitude;
    double longitude;
    std::vector<GeneratedScene> scenes;
    const char* title;
    const char* album;
    int year;
    unsigned month;
    unsigned day;
    int64_t days;
    int64_t count;
};

// The order is part of the arithmetic: a trip's position enters its items'
// scenes and seeds, and its items are numbered after the earlier trips'.
const std::vector<SampleTrip>& sampleTrips() {
    using enum GeneratedScene;
    // Built on the first call and shared afterwards. The counts add up to 336 items.
    static const std::vector<SampleTrip> trips{
        {"Rocky Mountains", 40.3428, -105.6836, {mountains, lake, forest, sunset, desert, city}, "Colorado Road Trip",
         "Road Trip", 2025, 7, 10, 7, 36},
        {"Pensacola Beach", 30.3335, -87.1364, {beach, beach, sunset}, "Pensacola Beach Weekend", "Beach Days", 2025, 6,
         14, 3, 34},
        {"Great Smoky Mountains", 35.6118, -83.4895, {mountains, forest, lake}, "Smoky Mountains Hike", "Hikes", 2025, 4,
         5, 4, 30},
        {"Destin", 30.3935, -86.4958, {beach, beach, beach, sunset}, "Summer in Destin", "Beach Days", 2024, 7, 20, 5,
         36},
        {"Nashville", 36.1627, -86.7816, {city, city, sunset}, "Nashville Nights", "City Nights", 2024, 3, 9, 2, 22},
        {"Sedona", 34.8697, -111.761, {desert, desert, mountains, sunset}, "Road Trip West", "Road Trip", 2023, 10, 2, 6,
         32},
        {"Lake Tahoe", 39.0968, -120.0324, {lake, mountains, forest}, "Lake Tahoe", "Road Trip", 2023, 10, 9, 3, 26},
        {"New Orleans", 29.9511, -90.0715, {city, city, sunset}, "New Orleans", "City Nights", 2022, 11, 18, 3, 24},
        {"Seaside", 30.3207, -86.1394, {beach, lake, beach}, "Seaside Spring Break", "Beach Days", 2022, 3, 12, 4, 28},
        {"Olympic National Park", 47.8021, -123.6044, {forest, lake, mountains}, "Olympic Peninsula", "Hikes", 2021, 8,
         1, 5, 30},
        {"Chicago", 41.8781, -87.6298, {city, lake, city}, "Chicago Lakefront", "City Nights", 2019, 6, 2, 4, 38},
    };
    return trips;
}

std::vector<std::string> sceneLabels(GeneratedScene scene) {
    using enum GeneratedScene;
    switch (scene) {
    case beach: return {"beach", "ocean", "sand", "palm tree", "sky"};
    case mountains: return {"mountains", "hiking", "sky", "valley"};
    case sunset: return {"sunset", "sky", "clouds", "golden hour"};
    case city: return {"city", "night", "skyline", "lights"};
    case forest: return {"forest", "trees", "hiking", "nature"};
    case desert: return {"desert", "cactus", "dunes", "sky"};
    case lake: return {"lake", "water", "reflection", "mountains"};
    }
    return {};
}

std::string numbered(const char* format, int64_t n) {
    // Holds 31 characters and the terminator; snprintf cuts off longer text. The cast to long long
    // matches the %lld that each format must carry.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), format, static_cast<long long>(n));
    return text.data();
}

AssetRecord sampleItem(const SampleTrip& trip, int64_t t, int64_t i, int64_t n, Date start, double span,
                       double divisor, GeneratedScene scene) {
    // Items 4, 13, 22 and so on are videos. Video wins over portrait: 22 also satisfies i % 5 == 2
    // but stays landscape.
    const bool video = i % 9 == 4;
    const bool portrait = !video && i % 5 == 2;
    AssetRecord r;
    r.id = numbered("SAMPLE-%04lld", n);
    r.kind = video ? MediaKind::video : MediaKind::photo;
    // Evenly over the trip, each item nudged by 0, 431, 862 or 1293 s; the
    // order of the operations fixes the last bit of every date.
    double offset = static_cast<double>(i) * span;
    // Item 1 of the first trip (7 days, 36 items) falls 604800 / 35 + 431 = 17711 s after the
    // start.
    offset = offset / divisor;
    offset += static_cast<double>((i % 4) * 431);
    r.creationDate = start.adding(offset);
    r.modificationDate = r.creationDate;
    r.timeZoneIdentifier = "America/Chicago";
    // Moves items up to 0.0099 degrees north and west so they don't share one point: n = 3 gives
    // 111 % 100 = 11, hence 0.0011.
    const double jitter = static_cast<double>((37 * n) % 100) / 10000.0;
    r.location = GeoLocation{trip.latitude + jitter, trip.longitude - jitter, std::nullopt};
    if (video) {
        r.pixelWidth = 1280;
        r.pixelHeight = 720;
        r.duration = 8.0;
    } else {
        r.pixelWidth = portrait ? 3024 : 4032;
        r.pixelHeight = portrait ? 4032 : 3024;
    }
    r.isFavorite = i % 8 == 3;
    r.albums = {trip.album};
    if (scene == GeneratedScene::sunset) r.albums.emplace_back("Sunsets");
    r.keywords = {keyword(scene)};
    r.placeName = trip.place;
    r.labels = sceneLabels(scene);
    r.eventID = "sample-event-" + std::to_string(t);
    ResourceFile file;
    file.role = ResourceRole::original;
    file.originalFilename = numbered(video ? "IMG_%04lld.MOV" : "IMG_%04lld.HEIC", n + 4000);
    file.uti = video ? "com.apple.quicktime-movie" : "public.heic";
    // Sizes vary with n but repeat on each build: photo 1 gets 7919 + 2100000 = 2107919 bytes,
    // video 5 gets 5 × 310000 + 12400000 = 13950000.
    file.byteSize = video ? (n % 7) * 310000 + 12400000 : (7919 * n) % 1900000 + 2100000;
    r.resources = {std::move(file)};
    return r;
}

} // namespace

SampleLibrary::SampleLibrary(Date now) : lastBackup_(now.adding(-7200)) {
    int64_t before = 0;
    const auto& trips = sampleTrips();
    for (size_t tripIndex = 0; tripIndex < trips.size(); ++tripIndex) {
        const SampleTrip& trip = trips[tripIndex];
        const auto t = static_cast<int64_t>(tripIndex);
        const Date start(static_cast<double>(Date::secondsOfUTC(trip.year, trip.month, trip.day, 14, 0, 0)));
        const double span = static_cast<double>(trip.days) * 86400.0;
        // With count − 1 gaps the last item lands a full span after the start, before its nudge.
        // The 1.0 keeps a trip of one item from dividing by zero.
        const double divisor = trip.count < 3 ? 1.0 : static_cast<double>(trip.count - 1);
        std::vector<std::string> made;
        for (int64_t i = 0; i < trip.count; ++i) {
            // Runs on across trips: the first has 36 items, so the second begins at SAMPLE-0037.
            const int64_t n = before + i + 1;
            const auto sceneCount = static_cast<int64_t>(trip.scenes.size());
            // 7 shares no factor with the list lengths 3, 4 and 6, so each position gets its turn.
            // In trip 1, i = 0 picks position 1 (beach) and i = 1 picks 8 % 3 = 2 (sunset).
            const GeneratedScene scene = trip.scenes[static_cast<size_t>((t + 7 * i) % sceneCount)];
            AssetRecord item = sampleItem(trip, t, i, n, start, span, divisor, scene);
            // The id must be read here and for `made` before the item is moved away. The scene's
            // enum number enters the seed, so renumbering the scenes would change it.
            seeds_[item.id] = (13 * n + t) * 7 + static_cast<int64_t>(scene);
            made.push_back(item.id);
            records_.push_back(std::move(item));
        }
        PhotoEvent event;
        event.id = "sample-event-" + std::to_string(t);
        event.title = trip.title;
        event.start = start;
        event.end = start.adding(span);
        // Reversed to run newest first. Dates rise with i because even the closest spacing, about
        // 7854 s, exceeds the 1293 s by which the nudge can drop.
        event.assetIDs.assign(made.rbegin(), made.rend());
        event.centroid = GeoLocation{trip.latitude, trip.longitude, std::nullopt};
        events_.push_back(std::move(event));
        before += trip.count;
    }
    // Items without a date would sort last. Equal dates fall back to the higher id, and as ids are
    // unique the order is fully determined.
    std::stable_sort(records_.begin(), records_.end(), [](const AssetRecord& a, const AssetRecord& b) {
        const double da = a.creationDate ? a.creationDate->secondsSince1970 : -1e300;
        const double db = b.creationDate ? b.creationDate->secondsSince1970 : -1e300;
        if (da != db) return da > db;
        return a.id > b.id;
    });
    // Must follow the sort, since the index stores positions in records_.
    for (size_t i = 0; i < records_.size(); ++i) byID_.emplace(records_[i].id, i);
}

const SampleLibrary& SampleLibrary::shared(const WallClock& clock) {
    // Built once, on the first call; a clock passed later has no effect.
    static const SampleLibrary library(Date::now(clock));
    return library;
}

// Gives null for an unknown id; otherwise the pointer refers into the library's own records and
// must not outlive it.
const AssetRecord* SampleLibrary::record(std::string_view id) const {
    const auto it = byID_.find(id);
    return it == byID_.end() ? nullptr : &records_[it->second];
}

ServerInfo SampleLibrary::info() const {
    return ServerInfo{std::string(serverID), std::string(name), 1, static_cast<int64_t>(records_.size()), true};
}

} // namespace pelorin
