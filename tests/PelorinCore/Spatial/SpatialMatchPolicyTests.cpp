/*
 * Pins down how a list of match records becomes one decision: the best record as an approximate
 * place, ambiguous when another room follows too closely, or unlocated when no record is usable.
 * The first table feeds in single records to find the limits of each value. The second feeds in
 * several and tries them in every order, since the decision must not depend on how the records
 * arrive. The last test leaves the policy aside and checks the JSON form of a record.
 */
#include "PelorinCore/Spatial/SpatialMatch.h"

#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace pelorin;

namespace {

// The default error and overlap lie inside the accepted ranges, so a case that gives only a
// distance is judged on that distance alone.
SpatialMatchEvidence matchEvidence(std::string reference, std::string room, double distance, double error = 0.05,
                              double overlap = 0.8) {
    return SpatialMatchEvidence(std::move(reference), std::move(room), distance, error, overlap);
}

/// The decision for every order of the records, which must agree.
SpatialMatchDecision decideInEveryOrder(std::vector<SpatialMatchEvidence> records) {
    // std::next_permutation stops after the last order, so only a sorted start reaches them all:
    // three distinct references give 6 orders, one decided before the loop and 5 inside it.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.referenceID < b.referenceID; });
    const SpatialMatchDecision first = SpatialMatchPolicy::decide(records);
    while (std::next_permutation(records.begin(), records.end(),
                                 [](const auto& a, const auto& b) { return a.referenceID < b.referenceID; }))
        EXPECT_EQ(SpatialMatchPolicy::decide(records), first);
    return first;
}

} // namespace

TEST(SpatialMatchPolicy, Bounds) {
    const double nan = std::nan("");
    // Each record strays in at most one value, so a wrong result points to the limit concerned.
    // The limits themselves are accepted, and NaN is refused in all three numbers.
    const struct {
        const char* name;
        SpatialMatchEvidence record;
        bool kept;
    } cases[] = {
        {"distance 0.45", matchEvidence("a", "A", 0.45), true},
        {"distance above 0.45", matchEvidence("a", "A", 0.4500001), false},
        {"negative zero distance", matchEvidence("a", "A", -0.0), true},
        {"negative distance", matchEvidence("a", "A", -0.01), false},
        {"NaN distance", matchEvidence("a", "A", nan), false},
        {"error 0.12", matchEvidence("a", "A", 0.1, 0.12), true},
        {"error 0", matchEvidence("a", "A", 0.1, 0), true},
        {"error above 0.12", matchEvidence("a", "A", 0.1, 0.1200001), false},
        {"NaN error", matchEvidence("a", "A", 0.1, nan), false},
        {"overlap 0.55", matchEvidence("a", "A", 0.1, 0.05, 0.55), true},
        {"overlap 1", matchEvidence("a", "A", 0.1, 0.05, 1.0), true},
        {"overlap 0.5", matchEvidence("a", "A", 0.1, 0.05, 0.5), false},
        {"overlap above 1", matchEvidence("a", "A", 0.1, 0.05, 1.0000001), false},
        {"NaN overlap", matchEvidence("a", "A", 0.1, 0.05, nan), false},
        {"empty room", matchEvidence("a", "", 0.1), false},
        {"empty reference", matchEvidence("", "A", 0.1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A lone record has no rival room, so it comes back as approximate whenever its own values
        // are in range.
        EXPECT_EQ(SpatialMatchPolicy::decide({c.record}),
                  c.kept ? SpatialMatchDecision::approximate(c.record) : SpatialMatchDecision::unlocated());
    }
    EXPECT_EQ(SpatialMatchPolicy::decide({}), SpatialMatchDecision::unlocated());
}

TEST(SpatialMatchPolicy, RoomsAndMargins) {
    const auto a20 = matchEvidence("a1", "A", 0.20);
    // Only another room can be a rival. Against 0.20 in room A, room B at 0.25 is 0.05 behind and
    // makes the answer ambiguous, while at 0.30 it is 0.10 behind and does not. A second record of
    // room A at 0.21 changes nothing.
    const struct {
        const char* name;
        std::vector<SpatialMatchEvidence> records;
        SpatialMatchDecision decision;
    } cases[] = {
        {"one room", {matchEvidence("a2", "A", 0.3), a20, matchEvidence("a3", "A", 0.21)}, SpatialMatchDecision::approximate(a20)},
        {"equal distances by reference", {matchEvidence("b", "A", 0.2), matchEvidence("a", "A", 0.2)},
         SpatialMatchDecision::approximate(matchEvidence("a", "A", 0.2))},
        // "e" + U+0301 comes before "f" byte by byte; composed, it is U+00E9,
        // after "f".
        {"text order after composition", {matchEvidence("e\xCC\x81", "A", 0.2), matchEvidence("f", "A", 0.2)},
         SpatialMatchDecision::approximate(matchEvidence("f", "A", 0.2))},
        {"rival within the margin", {a20, matchEvidence("b1", "B", 0.25)}, SpatialMatchDecision::ambiguous()},
        {"rival beyond the margin", {a20, matchEvidence("b1", "B", 0.30)}, SpatialMatchDecision::approximate(a20)},
        {"nearest rival decides", {a20, matchEvidence("a2", "A", 0.21), matchEvidence("b1", "B", 0.35)},
         SpatialMatchDecision::approximate(a20)},
        {"rival ignored for its overlap", {a20, matchEvidence("b1", "B", 0.22, 0.05, 0.40)},
         SpatialMatchDecision::approximate(a20)},
        {"rooms at the same distance", {matchEvidence("a1", "A", 0.3), matchEvidence("b1", "B", 0.3)},
         SpatialMatchDecision::ambiguous()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideInEveryOrder(c.records), c.decision);
    }
}

TEST(SpatialMatchEvidence, JsonRoundTripAndRequiredKeys) {
    // The overlap, about 0.048, has no exact binary form and is far below what the policy accepts.
    // It must still come back equal, so decoding keeps every digit and does not apply the policy's
    // limits.
    SpatialMatchEvidence e = matchEvidence("ref", "room", 0.125, 0.0625, 101.0 / 2116);
    e.corners = {{0, 0}, {1, 0}, {1, 1}, {-0.25, 1.5}};
    const Json json = toJson(e);
    EXPECT_EQ(json["corners"][3]["x"], -0.25);
    EXPECT_EQ(JsonCoding<SpatialMatchEvidence>::decode(JsonReader(json)), e);
    for (const char* key : {"referenceID", "roomID", "distance", "registrationError", "overlap", "corners"}) {
        // Starts from the full object each time, so exactly one key is absent when decoding
        // throws.
        Json missing = json;
        missing.erase(key);
        EXPECT_THROW(JsonCoding<SpatialMatchEvidence>::decode(JsonReader(missing)), DecodingError) << key;
    }
    Json wrong = json;
    // A number written as a string is refused, not converted.
    wrong["corners"][0]["y"] = "0";
    EXPECT_THROW(JsonCoding<SpatialMatchEvidence>::decode(JsonReader(wrong)), DecodingError);
}
