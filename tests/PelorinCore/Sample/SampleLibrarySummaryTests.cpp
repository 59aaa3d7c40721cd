/*
 * Pins the summaries a sample library derives from its items: albums, places, events, years,
 * totals and drives. Each test asks the one library from summaryLibrary() and compares the answer
 * with literal values, order included, so a change to the sample data or to a sort order shows up
 * here. The tests just read the shared library, so they can run in any order. Several numbers
 * support each other: the place counts, the year counts and the larger drive each come to 336
 * items.
 */
#include "PelorinCore/Sample/SampleLibrary.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::at;

// Built on the first call and then shared by the tests, as a function-local static. The fixed
// instant keeps the expected dates independent of the day the tests run.
const SampleLibrary& summaryLibrary() {
    static const SampleLibrary sample(at("2026-03-01T12:00:00Z"));
    return sample;
}

// The defaulted comparison covers name, count and cover, so one EXPECT_EQ on two vectors checks
// the values and their order.
struct CollectionRow {
    std::string name;
    int64_t count;
    std::string cover;
    friend bool operator==(const CollectionRow&, const CollectionRow&) = default;
};

// A collection without a cover gets an empty string, which keeps the expected rows plain text; a
// missing cover then differs from the ids listed in the test.
std::vector<CollectionRow> rows(const std::vector<PhotoCollection>& list) {
    std::vector<CollectionRow> out;
    for (const auto& c : list) out.push_back({c.name, c.count, c.coverAssetID.value_or("")});
    return out;
}

TEST(SampleLibrarySummaries, AlbumsByCountWithAFavouriteCover) {
    const auto albums = summaryLibrary().albums();
    EXPECT_EQ(rows(albums), (std::vector<CollectionRow>{{"Beach Days", 98, "SAMPLE-0064"},
                                                        {"Road Trip", 94, "SAMPLE-0036"},
                                                        {"City Nights", 84, "SAMPLE-0156"},
                                                        {"Hikes", 60, "SAMPLE-0098"},
                                                        {"Sunsets", 49, "SAMPLE-0028"}}));
    for (const auto& a : albums) {
        EXPECT_EQ(a.id, a.name);
        EXPECT_EQ(a.kind, PhotoCollection::Kind::album);
        // Fails if either optional holds a value: an album reports an end, but neither a start nor
        // a location.
        EXPECT_FALSE(a.start || a.location) << a.name;
    }
    EXPECT_EQ(albums[1].end, at("2025-07-17T14:21:33Z"));
}

// Rocky Mountains and Destin both have 36, Olympic National Park and Great Smoky Mountains both
// 30; in each pair the name later in the alphabet leads.
TEST(SampleLibrarySummaries, PlacesWithEqualCountsPutTheGreaterNameFirst) {
    const auto places = summaryLibrary().places();
    std::vector<std::pair<std::string, int64_t>> got;
    for (const auto& p : places) got.emplace_back(p.name, p.count);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"Chicago", 38},
                                                                  {"Rocky Mountains", 36},
                                                                  {"Destin", 36},
                                                                  {"Pensacola Beach", 34},
                                                                  {"Sedona", 32},
                                                                  {"Olympic National Park", 30},
                                                                  {"Great Smoky Mountains", 30},
                                                                  {"Seaside", 28},
                                                                  {"Lake Tahoe", 26},
                                                                  {"New Orleans", 24},
                                                                  {"Nashville", 22}}));
    // Refers into the local vector, so `places` has to stay unchanged while this is used.
    const PhotoCollection& chicago = places.front();
    EXPECT_EQ(chicago.coverAssetID, "SAMPLE-0336");
    EXPECT_EQ(chicago.start, at("2019-06-02T14:00:00Z"));
    EXPECT_EQ(chicago.end, at("2019-06-06T14:07:11Z"));
    // The mean of the jittered item positions, not the trip's coordinates.
    double latitude = 0;
    for (const auto& r : summaryLibrary().records())
        if (r.placeName == "Chicago") latitude += r.location->latitude;
    // 38 is Chicago's count from the list above. The comparison allows the last few bits to
    // differ, since a mean summed in another order may round differently.
    EXPECT_DOUBLE_EQ(chicago.location->latitude, latitude / 38);
    EXPECT_NE(chicago.location->latitude, 41.8781);
    EXPECT_FALSE(chicago.location->altitude);
}

TEST(SampleLibrarySummaries, EventsByStartNewestFirst) {
    const auto events = summaryLibrary().eventCollections();
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    // Lake Tahoe (2023-10-09) starts after Road Trip West (2023-10-02).
    EXPECT_EQ(ids, (std::vector<std::string>{"sample-event-0", "sample-event-1", "sample-event-2", "sample-event-3",
                                             "sample-event-4", "sample-event-6", "sample-event-5", "sample-event-7",
                                             "sample-event-8", "sample-event-9", "sample-event-10"}));
    const PhotoCollection& nashville = events[4];
    EXPECT_EQ(nashville.name, "Nashville Nights");
    EXPECT_EQ(nashville.count, 22);
    EXPECT_EQ(nashville.coverAssetID, "SAMPLE-0158");
    EXPECT_EQ(nashville.kind, PhotoCollection::Kind::event);
    // Index 4 can serve for both lists, as the order by start departs from the id numbers only at
    // 5 and 6.
    EXPECT_EQ(nashville.location, summaryLibrary().events()[4].centroid);
}

TEST(SampleLibrarySummaries, YearsAndTotals) {
    // Newest year first, and a year without items gets no row: 2020 is absent. 100 + 58 + 58 + 52
    // + 30 + 38 = 336, which is also 299 + 37 in the totals below.
    EXPECT_EQ(summaryLibrary().years(),
              (std::vector<YearCount>{{2025, 100}, {2024, 58}, {2023, 58}, {2022, 52}, {2021, 30}, {2019, 38}}));
    const LibraryStats stats = summaryLibrary().stats();
    EXPECT_EQ(stats, (LibraryStats{299, 37, 1'354'195'575, at("2019-06-02T14:00:00Z"), at("2025-07-17T14:21:33Z"),
                                   at("2026-03-01T10:00:00Z")}));
}

TEST(SampleLibrarySummaries, TwoDrivesOneOfThemOffline) {
    const auto storage = summaryLibrary().storage();
    ASSERT_EQ(storage.size(), 2u);
    StorageDestinationSummary photoDrive{"sample-photo-drive", "Photo Drive", true, "Photo Drive",
                                         2'000'000'000'000, 1'412'000'000'000, 336, 336, 1'354'195'575, 10,
                                         {"2019-06", "2021-08", "2022-03", "2022-11", "2023-10", "2024-03", "2024-07",
                                          "2025-04", "2025-06", "2025-07"}};
    EXPECT_EQ(storage[0], photoDrive);
    // The offline drive has no sizes to report, hence the two empty optionals, but its item counts
    // and chunks stay known. Its 120 items match the years 2019, 2021 and 2022: 38 + 30 + 52.
    StorageDestinationSummary travel{"sample-travel-ssd", "Travel SSD", false, "Travel SSD", std::nullopt,
                                     std::nullopt, 120, 120, 466'289'104, 4,
                                     {"2019-06", "2021-08", "2022-03", "2022-11"}};
    EXPECT_EQ(storage[1], travel);
}

TEST(SampleLibrarySummaries, LocationsOfOneItem) {
    const SampleLibrary& sample = summaryLibrary();
    EXPECT_EQ(sample.locations(*sample.record("SAMPLE-0001")),
              (std::vector<AssetStorageLocation>{{"sample-photo-drive", "Photo Drive", true, "2025-07",
                                                  sample.lastBackup(), 1, 2'107'919, true, true}}));
    const auto old = sample.locations(*sample.record("SAMPLE-0299"));
    ASSERT_EQ(old.size(), 2u);
    EXPECT_EQ(old[0].chunkName, "2019-06");
    EXPECT_EQ(old[1].destinationID, "sample-travel-ssd");
    EXPECT_FALSE(old[1].isOnline);
    EXPECT_EQ(old[1].chunkName, "2019-06");
    EXPECT_EQ(old[1].backedUpAt, at("2023-01-01T00:00:00Z"));
    // The newest item the travel drive holds is from November 2022.
    EXPECT_EQ(sample.locations(*sample.record("SAMPLE-0240")).size(), 2u);
    EXPECT_EQ(sample.locations(*sample.record("SAMPLE-0216")).size(), 1u);
    // An undated item lies in the "Undated" chunk and counts as old.
    AssetRecord undated = *sample.record("SAMPLE-0001");
    // Clears the date on a copy, leaving the shared library alone. The same id had one location
    // above and has two now, so locations() goes by the record it is given, not by a lookup of the
    // id.
    undated.creationDate.reset();
    const auto undatedLocations = sample.locations(undated);
    ASSERT_EQ(undatedLocations.size(), 2u);
    EXPECT_EQ(undatedLocations[1].chunkName, "Undated");
}

} // namespace
} // namespace pelorin
