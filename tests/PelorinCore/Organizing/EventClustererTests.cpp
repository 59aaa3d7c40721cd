/*
 * Checks how dated assets are cut into events. Assets are taken in date order, and a new run
 * begins when the gap in time or the step in place exceeds its limit; runs with too few members
 * are dropped. The tests turn short Shot lists into records, cluster them and compare the member
 * ids, then look at the start, end, centroid and identifier of the events. The identifier is
 * checked against fixed values, so a change to the hash shows up here.
 */
#include "PelorinCore/Organizing/EventClusterer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pelorin {
namespace {

struct Shot {
    const char* id;
    std::optional<double> at;  // seconds since 1970
    std::optional<std::pair<double, double>> where;
};

// A missing time or place stays unset in the record rather than becoming zero, which would be a
// real date or a real point.
std::vector<AssetRecord> records(const std::vector<Shot>& shots) {
    std::vector<AssetRecord> out;
    for (const auto& shot : shots) {
        AssetRecord r;
        r.id = shot.id;
        if (shot.at) r.creationDate = Date(*shot.at);
        if (shot.where) r.location = GeoLocation{shot.where->first, shot.where->second, std::nullopt};
        out.push_back(r);
    }
    return out;
}

std::vector<std::vector<std::string>> members(const std::vector<PhotoEvent>& events) {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : events) out.push_back(e.assetIDs);
    return out;
}

// The arguments are the longest gap in seconds (three hours), the longest step in metres (25 km)
// and the fewest members an event may have.
const EventClusterer analysis(10800, 25000, 3);
constexpr double hour = 3600;
// About 20 km north of the previous point at this latitude.
constexpr double step20km = 0.18;

TEST(EventClusterer, SplitsByTimeAndPlaceAsTheAnalysisRunSetsIt) {
    struct Case {
        const char* name;
        EventClusterer clusterer;
        std::vector<Shot> shots;
        std::vector<std::vector<std::string>> events;
    };
    // Limits are inclusive: a gap of 10800 s stays, while 10801.001 - 1 = 10800.001 splits, and
    // the two items before it are dropped as too few. Distance is measured from the last known
    // place, not from the start of the run: 0.18° of latitude is about 20 km, so three steps end
    // some 60 km away without a split, while 0.27° is about 30 km and splits. With the unlocated
    // "b" between, "c" is measured from "a", and "d" from "c", about 10 km on.
    const std::vector<Case> cases = {
        {"nothing", analysis, {}, {}},
        {"undated only", analysis, {{"a", {}, {}}, {"b", {}, {}}}, {}},
        {"two items are too few", analysis, {{"a", 0, {}}, {"b", hour, {}}}, {}},
        {"the third makes an event", analysis, {{"a", 0, {}}, {"b", hour, {}}, {"c", 2 * hour, {}}}, {{"a", "b", "c"}}},
        {"input order does not matter", analysis, {{"c", 2 * hour, {}}, {"a", 0, {}}, {"b", hour, {}}}, {{"a", "b", "c"}}},
        {"a gap of exactly three hours stays",
         analysis,
         {{"a", 0, {}}, {"b", 10800, {}}, {"c", 21600, {}}},
         {{"a", "b", "c"}}},
        {"a gap just over splits",
         analysis,
         {{"a", 0, {}}, {"b", 1, {}}, {"c", 10801.001, {}}, {"d", 10802, {}}, {"e", 10803, {}}},
         {{"c", "d", "e"}}},
        {"20 km steps never split, however far the walk goes",
         analysis,
         {{"a", 0, std::pair{40.0, 0.0}},
          {"b", 60, std::pair{40.0 + step20km, 0.0}},
          {"c", 120, std::pair{40.0 + 2 * step20km, 0.0}},
          {"d", 180, std::pair{40.0 + 3 * step20km, 0.0}}},
         {{"a", "b", "c", "d"}}},
        {"a 30 km step splits",
         analysis,
         {{"a", 0, std::pair{40.0, 0.0}},
          {"b", 60, std::pair{40.0, 0.0}},
          {"c", 120, std::pair{40.0, 0.0}},
          {"d", 180, std::pair{40.27, 0.0}},
          {"e", 240, {}},
          {"f", 300, {}}},
         {{"a", "b", "c"}, {"d", "e", "f"}}},
        {"an unlocated item between keeps the remembered place",
         analysis,
         {{"a", 0, std::pair{40.0, 0.0}},
          {"b", 60, {}},
          {"c", 120, std::pair{40.0 + step20km, 0.0}},
          {"d", 180, std::pair{40.0 + 1.5 * step20km, 0.0}}},
         {{"a", "b", "c", "d"}}},
        {"after a split the new run remembers no place",
         analysis,
         {{"a", 0, std::pair{0.0, 0.0}},
          {"b", 60, {}},
          {"c", 120, {}},
          {"d", 20000, {}},                    // split by time
          {"e", 20060, std::pair{10.0, 10.0}},  // far from "a", but nothing to compare with
          {"f", 20120, {}}},
         {{"a", "b", "c"}, {"d", "e", "f"}}},
        {"a short run between long gaps is dropped",
         analysis,
         {{"a", 0, {}}, {"b", 1, {}}, {"c", 2, {}}, {"x", 20000, {}}, {"y", 40000, {}}, {"z", 40001, {}}, {"w", 40002, {}}},
         {{"a", "b", "c"}, {"y", "z", "w"}}},
        {"minAssets 1 keeps every run", EventClusterer(10, 1000, 1), {{"a", 0, {}}, {"b", 100, {}}}, {{"a"}, {"b"}}},
        {"minAssets 0 still makes nothing of nothing", EventClusterer(10, 1000, 0), {}, {}},
        {"equal dates keep their input order",
         analysis,
         {{"b", 5, {}}, {"a", 5, {}}, {"c", 5, {}}},
         {{"b", "a", "c"}}},
    };
    // Order counts in this comparison, both of events and of ids inside them, which is how the
    // cases on shuffled input and equal dates are checked.
    for (const auto& c : cases) EXPECT_EQ(members(c.clusterer.cluster(records(c.shots))), c.events) << c.name;
}

// The limit of 1e9 m is longer than any distance on Earth, so only the gaps from 300 to 50000 and
// from 50002 to 90000 split, giving three events of three.
TEST(EventClusterer, EventsCarryTheirEndsAndTheMeanOfTheirPlaces) {
    // Distance never splits here, so the antimeridian pair stays together.
    const auto events = EventClusterer(10800, 1e9, 3).cluster(records({{"a", 100, {}},
                                                  {"b", 200, std::pair{48.0, 11.0}},
                                                  {"c", 300, {}},
                                                  {"d", 50000, std::pair{0.0, 179.0}},
                                                  {"e", 50001, std::pair{0.0, -179.0}},
                                                  {"f", 50002, {}},
                                                  {"g", 90000, {}},
                                                  {"h", 90001, {}},
                                                  {"i", 90002, {}}}));
    // Stops the test here if the count is wrong, since the lines below index into the vector.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].start, Date(100));
    EXPECT_EQ(events[0].end, Date(300));
    EXPECT_EQ(events[0].id, EventClusterer::stableID({"a", "b", "c"}));
    EXPECT_FALSE(events[0].title);
    // The unlocated "a" and "c" do not count towards the mean, so the centroid is exactly the
    // place of "b".
    EXPECT_EQ(events[0].centroid, (GeoLocation{48.0, 11.0, std::nullopt}));
    // Plain arithmetic on degrees: the antimeridian is not special.
    EXPECT_EQ(events[1].centroid, (GeoLocation{0.0, 0.0, std::nullopt}));
    // With no located member there is nothing to average, and the centroid stays unset.
    EXPECT_FALSE(events[2].centroid);
}

// Members between the first and last do not affect the hash, so "a", "x", "b" shares its id with
// "a", "b"; an event keeps its id when an item is added in the middle, but gets another when its
// first or last changes. An empty list still gives a fixed value.
TEST(EventClusterer, StableIDsHashTheFirstAndLastIDs) {
    EXPECT_EQ(EventClusterer::stableID({"a", "b"}), "e726b11905478f76");
    EXPECT_EQ(EventClusterer::stableID({"a", "x", "b"}), "e726b11905478f76");
    EXPECT_EQ(EventClusterer::stableID({}), "af63f14c8602103b");
    EXPECT_EQ(EventClusterer::stableID({"a"}), "e726b01905478dc3");
    // No leading zeros: search for ids whose hash starts with a zero digit.
    bool sawShort = false;
    // About one hash in sixteen starts with a zero digit, so 200 ids are ample to meet one. The
    // hash has no random part, so the search ends at the same id on each run.
    for (int i = 0; i < 200 && !sawShort; ++i) {
        const auto id = EventClusterer::stableID({std::to_string(i)});
        EXPECT_LE(id.size(), 16u);
        EXPECT_NE(id.front(), '0');
        sawShort = id.size() < 16;
    }
    EXPECT_TRUE(sawShort);
}

} // namespace
} // namespace pelorin
