/*
 * Pins the content of the sample library: totals, numbering, exact fields of chosen items, order
 * and the effect of the construction time. The tests share one library built at a fixed instant
 * and look items up by id through a helper that reports a missing one. Numbers follow the trips
 * while records are sorted by date, so the two orders are checked separately. The last test builds
 * further libraries to show which parts depend on the instant given.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include "PelorinCore/Media/GeneratedScene.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace pelorin {
namespace {

using test::at;

const Date kNow = at("2026-03-01T12:00:00Z");

// Built on the first call, which comes from a running test, so kNow is already initialized; later
// calls share the same object.
const SampleLibrary& library() {
    static const SampleLibrary sample(kNow);
    return sample;
}

// A missing id is recorded as a failure without ending the test, and the caller gets an empty
// record. That record is static so the returned reference stays valid.
const AssetRecord& item(const char* id) {
    const AssetRecord* r = library().record(id);
    EXPECT_NE(r, nullptr) << id;
    static const AssetRecord none;
    return r ? *r : none;
}

TEST(SampleLibraryContent, TotalsOfTheWholeLibrary) {
    const auto& records = library().records();
    ASSERT_EQ(records.size(), 336u);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto& r) { return r.kind == MediaKind::video; }), 37);
    EXPECT_EQ(std::count_if(records.begin(), records.end(), [](auto& r) { return r.isFavorite; }), 44);
    int64_t bytes = 0;
    std::set<std::string> ids;
    for (const auto& r : records) {
        bytes += r.totalBytes();
        // The set drops repeats, so its size equals the record count only if every id is unique.
        ids.insert(r.id);
        // Every item has one file, a date, a place and an event.
        EXPECT_EQ(r.resources.size(), 1u) << r.id;
        EXPECT_TRUE(r.creationDate && r.location && r.placeName && r.eventID) << r.id;
        // The seed draws the item's own scene, named by its keyword.
        EXPECT_EQ(keyword(*generatedSceneFromRawValue(library().seeds().at(r.id) % 7)), r.keywords.at(0)) << r.id;
    }
    EXPECT_EQ(bytes, 1'354'195'575);
    EXPECT_EQ(ids.size(), 336u);
    // Zero padding makes text order equal number order, so the ends of the set are the lowest and
    // highest numbers.
    EXPECT_EQ(*ids.begin(), "SAMPLE-0001");
    EXPECT_EQ(*ids.rbegin(), "SAMPLE-0336");
    EXPECT_EQ(library().info(), (ServerInfo{"sample-library", "Sample Library", 1, 336, true}));
}

TEST(SampleLibraryContent, ItemsAreNumberedTripByTrip) {
    // The last item of each trip, in trip order.
    const std::vector<std::pair<const char*, const char*>> lastItems{
        {"sample-event-0", "SAMPLE-0036"}, {"sample-event-1", "SAMPLE-0070"}, {"sample-event-2", "SAMPLE-0100"},
        {"sample-event-3", "SAMPLE-0136"}, {"sample-event-4", "SAMPLE-0158"}, {"sample-event-5", "SAMPLE-0190"},
        {"sample-event-6", "SAMPLE-0216"}, {"sample-event-7", "SAMPLE-0240"}, {"sample-event-8", "SAMPLE-0268"},
        {"sample-event-9", "SAMPLE-0298"}, {"sample-event-10", "SAMPLE-0336"}};
    // The loop indexes events by position, so a different count has to stop the test here.
    ASSERT_EQ(library().events().size(), lastItems.size());
    // Each trip starts one past the last number of the trip before: the fifth runs from 137 to
    // 158, which is 22 items.
    for (size_t t = 0; t < lastItems.size(); ++t) {
        const PhotoEvent& event = library().events()[t];
        EXPECT_EQ(event.id, lastItems[t].first);
        // Newest (last made) first.
        EXPECT_EQ(event.assetIDs.front(), lastItems[t].second);
        for (const auto& id : event.assetIDs) EXPECT_EQ(item(id.c_str()).eventID, event.id);
    }
    EXPECT_EQ(library().events()[10].assetIDs.back(), "SAMPLE-0299");
}

TEST(SampleLibraryContent, FirstItemsOfTheFirstTrip) {
    const AssetRecord& first = item("SAMPLE-0001");
    EXPECT_EQ(first.kind, MediaKind::photo);
    EXPECT_EQ(first.pixelWidth, 4032);
    EXPECT_EQ(first.pixelHeight, 3024);
    EXPECT_EQ(first.creationDate, at("2025-07-10T14:00:00Z"));
    EXPECT_EQ(first.modificationDate, first.creationDate);
    EXPECT_EQ(first.timeZoneIdentifier, "America/Chicago");
    EXPECT_NEAR(first.location->latitude, 40.3465, 1e-9);
    EXPECT_NEAR(first.location->longitude, -105.6873, 1e-9);
    EXPECT_FALSE(first.location->altitude);
    // The file number is 4000 plus the item number, as in IMG_4005.MOV for SAMPLE-0005.
    EXPECT_EQ(first.resources[0].originalFilename, "IMG_4001.HEIC");
    EXPECT_EQ(first.resources[0].uti, "public.heic");
    EXPECT_EQ(first.resources[0].byteSize, 2'107'919);
    EXPECT_EQ(first.resources[0].role, ResourceRole::original);
    EXPECT_FALSE(first.resources[0].sha256 || first.resources[0].relativePath);
    // 92 % 7 is 1, the scene whose keyword is mountains; for SAMPLE-0005, 460 % 7 is 5, which is
    // desert.
    EXPECT_EQ(library().seeds().at("SAMPLE-0001"), 92);
    EXPECT_EQ(first.keywords, std::vector<std::string>{"mountains"});
    EXPECT_EQ(first.labels, (std::vector<std::string>{"mountains", "hiking", "sky", "valley"}));
    EXPECT_EQ(first.albums, std::vector<std::string>{"Road Trip"});
    EXPECT_EQ(first.placeName, "Rocky Mountains");
    EXPECT_FALSE(first.isFavorite || first.isHidden || first.duration || first.title || first.caption);
    EXPECT_TRUE(first.people.empty());

    const AssetRecord& portrait = item("SAMPLE-0003");
    EXPECT_EQ(std::pair(portrait.pixelWidth, portrait.pixelHeight), (std::pair<int64_t, int64_t>(3024, 4032)));
    EXPECT_TRUE(item("SAMPLE-0004").isFavorite);

    const AssetRecord& video = item("SAMPLE-0005");
    EXPECT_EQ(video.kind, MediaKind::video);
    EXPECT_EQ(video.keywords, std::vector<std::string>{"desert"});
    EXPECT_EQ(library().seeds().at("SAMPLE-0005"), 460);
    EXPECT_EQ(std::pair(video.pixelWidth, video.pixelHeight), (std::pair<int64_t, int64_t>(1280, 720)));
    EXPECT_EQ(video.duration, 8.0);
    EXPECT_EQ(video.resources[0].originalFilename, "IMG_4005.MOV");
    EXPECT_EQ(video.resources[0].uti, "com.apple.quicktime-movie");
    EXPECT_EQ(video.resources[0].byteSize, 13'950'000);
    // This is 19 h 12 min after the first item, or 4/35 of the seven days, as 36 items leave 35
    // gaps.
    EXPECT_EQ(video.creationDate, at("2025-07-11T09:12:00Z"));
}

TEST(SampleLibraryContent, RecordsAreNewestFirst) {
    const auto& records = library().records();
    const auto idsAt = [&](size_t a, size_t b, size_t c) {
        return std::vector<std::string>{records[a].id, records[b].id, records[c].id};
    };
    EXPECT_EQ(idsAt(0, 1, 2), (std::vector<std::string>{"SAMPLE-0036", "SAMPLE-0035", "SAMPLE-0034"}));
    EXPECT_EQ(idsAt(333, 334, 335), (std::vector<std::string>{"SAMPLE-0301", "SAMPLE-0300", "SAMPLE-0299"}));
    EXPECT_EQ(records.front().creationDate, at("2025-07-17T14:21:33Z"));
    EXPECT_EQ(records.back().creationDate, at("2019-06-02T14:00:00Z"));
    // Strictly greater, so no two items share an instant and the order by date has no ties.
    for (size_t i = 1; i < records.size(); ++i) EXPECT_GT(*records[i - 1].creationDate, *records[i].creationDate);
}

TEST(SampleLibraryContent, EventsKeepTheTripCoordinatesAndEndBeforeTheirNewestItems) {
    const PhotoEvent& event = library().events().front();
    EXPECT_EQ(event.title, "Colorado Road Trip");
    EXPECT_EQ(event.start, at("2025-07-10T14:00:00Z"));
    // Kept as the library defines it: the event ends at the trip's start
    // plus its days, 21 min 33 s before its newest item, which is nudged
    // past the end.
    EXPECT_EQ(event.end, at("2025-07-17T14:00:00Z"));
    EXPECT_LT(event.end, *item("SAMPLE-0036").creationDate);
    EXPECT_EQ(event.assetIDs.size(), 36u);
    EXPECT_EQ(event.assetIDs.back(), "SAMPLE-0001");
    // The centroid is the trip's own coordinate, not that of an item: SAMPLE-0001 lies 0.0037
    // degrees from it on each axis.
    EXPECT_EQ(event.centroid, (GeoLocation{40.3428, -105.6836, std::nullopt}));
}

TEST(SampleLibraryContent, OnlyTheLastBackupFollowsNow) {
    const SampleLibrary same(kNow);
    EXPECT_TRUE(same == library());
    // Built in another year, the trips stay where they are.
    const SampleLibrary later(at("2031-01-01T00:00:00Z"));
    // Equality must take in the last backup, since records, events and seeds match in the two
    // libraries.
    EXPECT_FALSE(later == library());
    EXPECT_EQ(later.records(), library().records());
    EXPECT_EQ(later.events(), library().events());
    EXPECT_EQ(later.seeds(), library().seeds());
    // Two hours before the given instant, here back across the year's end.
    EXPECT_EQ(later.lastBackup(), at("2030-12-31T22:00:00Z"));
    EXPECT_EQ(library().lastBackup(), kNow.adding(-7200));
}

} // namespace
} // namespace pelorin
