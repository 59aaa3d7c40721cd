/*
 * Exercises two values a backup is planned from: the date range that picks items, and the estimate
 * of whether their files fit on the drive. Selections are built either from calendar days or from
 * JSON, then asked whether they contain an item. Capacity runs in one direction: records with
 * chosen file sizes go into a tally, the tally is evaluated against free space, overhead and
 * reserve, and the result decides whether a start is allowed. Each test builds its own values; the
 * Berlin calendar is the only object they share.
 */
#include "PelorinCore/Backup/BackupCapacity.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include "BackupFixtures.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pelorin;
using namespace pelorin::test;
using PlanningCode = BackupPlanningError::Code;

namespace {

// Passes only when the statement throws a BackupPlanningError with the expected code and the
// standard sentence for that code. Any other exception type leaves the catch and fails the test
// through GoogleTest. Commas in the statement must lie inside parentheses, because the
// preprocessor does not treat braces as grouping.
#define EXPECT_PLANNING_ERROR(statement, expectedCode)                                    \
    do {                                                                                  \
        try {                                                                             \
            statement;                                                                    \
            ADD_FAILURE() << "no error from " #statement;                                 \
        } catch (const BackupPlanningError& e) {                                          \
            EXPECT_EQ(e.code(), PlanningCode::expectedCode) << #statement;                \
            EXPECT_EQ(std::string(e.what()), BackupPlanningError::sentence(e.code()));    \
        }                                                                                 \
    } while (0)

BackupSelection decodeSelection(const std::string& text) {
    return JSONDecoder::pelorin().decode<BackupSelection>(text);
}

// The lookup result is dereferenced directly, so these tests need time zone data that contains
// Europe/Berlin.
const Calendar berlin(*TimeZone::named("Europe/Berlin"));

} // namespace

TEST(BackupSelection, AllContainsEverything) {
    const auto& all = BackupSelection::all();
    EXPECT_FALSE(all.start() || all.endExclusive());
    EXPECT_EQ(all.timeZoneIdentifier(), "UTC");
    EXPECT_TRUE(all.includeUndated());
    // Comparing addresses pins that repeated calls hand out one shared object, not equal copies.
    EXPECT_EQ(&all, &BackupSelection::all());
    // The outer values lie some 31,700 years on either side of 1970, so a hidden far-past or
    // far-future limit would show up here.
    for (double seconds : {-1e12, 0.0, 1.7e9, 1e12})
        EXPECT_TRUE(all.contains(plannedAsset("x", Date(seconds)))) << seconds;
    EXPECT_TRUE(all.contains(plannedAsset("x", std::nullopt)));
}

TEST(BackupSelection, BoundsAreHalfOpen) {
    // The times of day are dropped and the end moves to the midnight after the last day: 22:00 on
    // 31 March gives 00:00 on 1 April, which keeps the whole of the 31st in the range.
    const auto sel = BackupSelection::days(at("2024-03-01T08:00:00Z"), at("2024-03-31T22:00:00Z"),
                                           Calendar::gregorianUTC(), false);
    EXPECT_EQ(sel.start(), at("2024-03-01T00:00:00Z"));
    EXPECT_EQ(sel.endExclusive(), at("2024-04-01T00:00:00Z"));
    EXPECT_TRUE(sel.contains(plannedAsset("x", at("2024-03-01T00:00:00Z"))));
    // One millisecond before the end is still inside, while the end itself is not. Ranges that
    // meet at midnight therefore never both claim an item.
    EXPECT_TRUE(sel.contains(plannedAsset("x", Date(at("2024-04-01T00:00:00Z").secondsSince1970 - 0.001))));
    EXPECT_FALSE(sel.contains(plannedAsset("x", at("2024-04-01T00:00:00Z"))));
    EXPECT_FALSE(sel.contains(plannedAsset("x", Date(at("2024-03-01T00:00:00Z").secondsSince1970 - 0.001))));
    EXPECT_FALSE(sel.contains(plannedAsset("x", std::nullopt)));
    const auto withUndated = BackupSelection::days(at("2024-03-01T08:00:00Z"), at("2024-03-31T22:00:00Z"),
                                                   Calendar::gregorianUTC(), true);
    EXPECT_TRUE(withUndated.contains(plannedAsset("x", std::nullopt)));
}

TEST(BackupSelection, DaysFollowTheCalendarsZoneAcrossDaylightSavingChanges) {
    // `from` and `through` are the instants handed in; `start` and `end` are the bounds expected
    // in UTC, and `hours` is the length between them.
    struct Case {
        const char* from;
        const char* through;
        const char* start;
        const char* end;
        double hours;
    };
    // Berlin is one hour ahead of UTC in winter and two in summer. On 31 March the day opens at
    // 23:00Z the evening before but closes at 22:00Z, which makes 23 hours; in October the offsets
    // swap and make 25.
    const std::vector<Case> cases = {
        // Spring forward: 31 March 2024 has 23 hours in Berlin.
        {"2024-03-31T10:00:00Z", "2024-03-31T10:00:00Z", "2024-03-30T23:00:00Z", "2024-03-31T22:00:00Z", 23},
        // Fall back: 27 October 2024 has 25 hours.
        {"2024-10-27T10:00:00Z", "2024-10-27T10:00:00Z", "2024-10-26T22:00:00Z", "2024-10-27T23:00:00Z", 25},
        // A later time on the same day than `through` is still that day.
        {"2024-06-01T21:00:00Z", "2024-06-01T05:00:00Z", "2024-05-31T22:00:00Z", "2024-06-01T22:00:00Z", 24},
        // A range over the spring change: all of March in Berlin.
        {"2024-03-01T12:00:00Z", "2024-03-31T12:00:00Z", "2024-02-29T23:00:00Z", "2024-03-31T22:00:00Z",
         31 * 24 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto sel = BackupSelection::days(at(c.from), at(c.through), berlin, false);
        EXPECT_EQ(sel.start(), at(c.start));
        EXPECT_EQ(sel.endExclusive(), at(c.end));
        // An end computed as start plus 24 hours would fail here: for 31 March it would give
        // 23:00Z, an hour into 1 April in Berlin.
        EXPECT_EQ(sel.endExclusive()->timeIntervalSince(*sel.start()), c.hours * 3600);
        EXPECT_EQ(sel.timeZoneIdentifier(), "Europe/Berlin");
        EXPECT_TRUE(decodeSelection(JSONEncoder::pelorin().encode(sel)) == sel);
    }
}

// In UTC both instants of the first case fall on 1 June and would make a valid one-day range. Only
// the calendar's zone puts the start on 2 June, after the end.
TEST(BackupSelection, DaysRunningBackwardsOrWithoutACalendarDayFail) {
    // 23:30 in Berlin on 1 June is still 1 June; 00:30 on 2 June is the next day.
    EXPECT_PLANNING_ERROR(BackupSelection::days(at("2024-06-01T22:30:00Z"), at("2024-06-01T21:30:00Z"), berlin, false),
                          invalidDates);
    // The macro compares the message with the library's own sentence and would accept any wording,
    // so the text itself is fixed here.
    EXPECT_EQ(std::string(BackupPlanningError(PlanningCode::invalidDates).what()),
              "Choose a start date on or before the end date.");
    // NaN compares false with everything, so a test such as start > end would not catch it. Dates
    // with no calendar day have to be refused in their own right.
    EXPECT_PLANNING_ERROR(BackupSelection::days(Date(std::nan("")), at("2024-06-01T00:00:00Z"), berlin, false),
                          invalidDates);
    EXPECT_PLANNING_ERROR(
        BackupSelection::days(at("2024-06-01T00:00:00Z"), Date(std::numeric_limits<double>::infinity()), berlin, false),
        invalidDates);
}

TEST(BackupSelection, DecodingChecksEveryInvariant) {
    const auto unbounded = decodeSelection(R"({"timeZoneIdentifier":"UTC","includeUndated":true})");
    EXPECT_TRUE(unbounded == BackupSelection::all());
    EXPECT_TRUE(decodeSelection(JSONEncoder::pelorin().encode(BackupSelection::all())) == BackupSelection::all());
    // Comparing parsed values ignores key order and spacing, but still shows that missing bounds
    // are left out rather than written as null.
    const auto text = Json::parse(JSONEncoder::pelorin().encode(BackupSelection::all()));
    EXPECT_EQ(text, Json::parse(R"({"timeZoneIdentifier":"UTC","includeUndated":true})"));

    // Bounds must come as a pair or not at all, and the end must lie after the start: 100 to 100
    // is refused just like 200 to 100. An unknown zone is refused even when the bounds are in
    // order.
    for (const char* bad : {
             R"({"start":100,"timeZoneIdentifier":"UTC","includeUndated":true})",
             R"({"endExclusive":100,"timeZoneIdentifier":"UTC","includeUndated":true})",
             R"({"start":100,"endExclusive":100,"timeZoneIdentifier":"UTC","includeUndated":true})",
             R"({"start":200,"endExclusive":100,"timeZoneIdentifier":"UTC","includeUndated":true})",
             R"({"start":100,"endExclusive":200,"timeZoneIdentifier":"Mars/Olympus","includeUndated":true})",
             R"({"timeZoneIdentifier":"","includeUndated":true})",
             // The zone is checked before includeUndated is read.
             R"({"timeZoneIdentifier":"Nowhere"})",
         }) {
        EXPECT_PLANNING_ERROR(decodeSelection(bad), invalidDates);
    }
    // A missing key or a value of the wrong type is a DecodingError. Well-formed JSON that breaks
    // a rule of the selection gives a BackupPlanningError instead, so callers can tell the two
    // apart.
    EXPECT_THROW(decodeSelection(R"({"timeZoneIdentifier":"UTC"})"), DecodingError);
    EXPECT_THROW(decodeSelection(R"({"includeUndated":true})"), DecodingError);
    EXPECT_THROW(decodeSelection(R"({"start":"soon","endExclusive":1,"timeZoneIdentifier":"UTC","includeUndated":true})"),
                 DecodingError);
}

// ---- capacity

namespace {

// Builds an item with one file per entry, where nullopt leaves the size unknown and an empty list
// gives an item without files.
AssetRecord withSizes(std::vector<std::optional<int64_t>> sizes) {
    auto a = plannedAsset("x", at("2024-03-05T10:00:00Z"));
    // This must be a copy: the clear below destroys the element that a reference would point to.
    const auto file = a.resources[0];
    a.resources.clear();
    for (auto s : sizes) {
        auto r = file;
        r.byteSize = s;
        a.resources.push_back(r);
    }
    return a;
}

} // namespace

// The unknown count of 3 comes from the item without files, which counts once, plus the nullopt
// and the zero. The nine files are 0 + 3 + 1 + 5, since files of unknown size are counted too.
TEST(BackupCapacity, TallyCountsStoredAndRemainingBytes) {
    BackupCapacityTally tally;
    tally.add(withSizes({}));                      // no resources at all
    tally.add(withSizes({100, std::nullopt, 0}));  // zero counts as unknown

    auto stored = withSizes({10});
    stored.resources[0].relativePath = "Library/2024/2024-03-05/a.jpg";
    stored.resources[0].sha256 = std::string(64, 'e');
    tally.add(stored);
    // Each pair spoils the path or the digest of the stored file, for example with upper-case
    // digits, a digest one digit short, an absolute path or a `..` step. Its 10 bytes then count
    // as still to copy, which gives 100 + 5 × 10 remaining.
    for (auto [path, digest] : std::vector<std::pair<std::string, std::string>>{
             {"Library/2024/2024-03-05/a.jpg", std::string(64, 'E')},
             {"/Library/a.jpg", std::string(64, 'e')},
             {"Library/../a.jpg", std::string(64, 'e')},
             {"Library/2024/2024-03-05/a.jpg", std::string(63, 'e')},
             {"", std::string(64, 'e')},
         }) {
        auto notStored = stored;
        notStored.resources[0].relativePath = path;
        notStored.resources[0].sha256 = digest;
        tally.add(notStored);
    }
    EXPECT_EQ(tally.assetCount(), 8);
    EXPECT_EQ(tally.resourceCount(), 9);
    EXPECT_EQ(tally.unknownResourceCount(), 3);
    EXPECT_EQ(tally.verifiedExistingBytes(), 10);
    EXPECT_EQ(tally.knownRemainingBytes(), 100 + 5 * 10);
}

TEST(BackupCapacity, NegativeSizeStopsTheTallyAfterWhatWasCounted) {
    BackupCapacityTally tally;
    // A failed add is not rolled back. The 5 is counted, the file with -1 enters the file count
    // before its size is refused, and the 7 is never reached.
    EXPECT_PLANNING_ERROR(tally.add(withSizes({5, -1, 7})), invalidBytes);
    EXPECT_EQ(tally.assetCount(), 1);
    EXPECT_EQ(tally.resourceCount(), 2);
    EXPECT_EQ(tally.knownRemainingBytes(), 5);

    EXPECT_PLANNING_ERROR(BackupCapacity::evaluate({withSizes({1}), withSizes({-1})}, 100, 0, 0), invalidBytes);
    constexpr auto max = std::numeric_limits<int64_t>::max();
    EXPECT_PLANNING_ERROR(BackupCapacity::evaluate({withSizes({max}), withSizes({1})}, 100, 0, 0), overflow);
}

// Accepting uncertainty waives only missing knowledge, never a known shortfall. With 1249 bytes
// free and one size unknown, the known files alone already miss the minimum of 1250, so the start
// is refused either way.
TEST(BackupCapacity, FitAndStartPermissionAtTheirBoundaries) {
    constexpr auto max = std::numeric_limits<int64_t>::max();
    using Fit = BackupCapacity::Fit;
    struct Case {
        const char* what;
        std::vector<std::optional<int64_t>> sizes;
        std::optional<int64_t> free;
        Fit fit;
        // An empty optional in these two fields means that authorizeStart must not throw.
        std::optional<PlanningCode> refused;          // acceptUncertainty false
        std::optional<PlanningCode> refusedAccepting; // acceptUncertainty true
    };
    // Remaining 1000 + overhead 50 + reserve 200: minimum 1250.
    const std::vector<Case> cases = {
        {"free space equal to the minimum", {1000}, 1250, Fit::fitsKnownResources, {}, {}},
        {"one byte below the minimum", {1000}, 1249, Fit::insufficient, PlanningCode::insufficientSpace,
         PlanningCode::insufficientSpace},
        {"free space unknown", {1000}, std::nullopt, Fit::uncertain, PlanningCode::incompleteEstimate, {}},
        {"enough space, a size unknown", {1000, std::nullopt}, 5000, Fit::uncertain, PlanningCode::incompleteEstimate,
         {}},
        {"a size unknown and too little space", {1000, 0}, 1249, Fit::insufficient, PlanningCode::insufficientSpace,
         PlanningCode::insufficientSpace},
        {"plenty of space", {1000}, max, Fit::fitsKnownResources, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto capacity = BackupCapacity::evaluate({withSizes(c.sizes)}, c.free, 50, 200);
        // Neither the free space nor a file of unknown size moves the minimum, so one figure holds
        // for every case.
        EXPECT_EQ(capacity.minimumRequiredBytes(), 1250);
        EXPECT_EQ(capacity.fit(), c.fit);
        for (bool accept : {false, true}) {
            const auto& expected = accept ? c.refusedAccepting : c.refused;
            if (expected) {
                try {
                    capacity.authorizeStart(accept);
                    ADD_FAILURE() << "allowed, accept=" << accept;
                } catch (const BackupPlanningError& e) {
                    EXPECT_EQ(e.code(), *expected) << "accept=" << accept;
                }
            } else {
                EXPECT_NO_THROW(capacity.authorizeStart(accept)) << "accept=" << accept;
            }
        }
        const auto back = JSONDecoder::pelorin().decode<BackupCapacity>(JSONEncoder::pelorin().encode(capacity));
        EXPECT_TRUE(back == capacity);
    }
}

TEST(BackupCapacity, EvaluationRefusesNegativeInputsAndOverflow) {
    BackupCapacityTally tally;
    tally.add(withSizes({std::numeric_limits<int64_t>::max() - 10}));
    EXPECT_PLANNING_ERROR(tally.evaluate(100, 0, -1), invalidBytes);
    EXPECT_PLANNING_ERROR(tally.evaluate(100, -1, 0), invalidBytes);
    EXPECT_PLANNING_ERROR(tally.evaluate(-1, 0, 0), invalidBytes);
    // The tally stands 10 below the largest int64_t, so an overhead of 11 overflows by one and 10
    // lands exactly on the limit.
    EXPECT_PLANNING_ERROR(tally.evaluate(100, 11, 0), overflow);
    // 100 free bytes are far too few here, yet nothing is thrown: lack of space is reported
    // through the fit, not as an error of evaluation.
    EXPECT_NO_THROW(tally.evaluate(100, 10, 0));
}

TEST(BackupCapacity, JsonLeavesOutUnknownFreeSpaceAndRefusesInconsistentValues) {
    const auto capacity = BackupCapacity::evaluate({withSizes({1000})}, std::nullopt, 50, 200);
    auto json = Json::parse(JSONEncoder::pelorin().encode(capacity));
    EXPECT_FALSE(json.contains("freeBytes"));
    EXPECT_EQ(json["minimumRequiredBytes"], 1250);

    // The minimum is stored although it follows from the other figures (1000 + 50 + 200), and
    // decoding refuses a record in which they disagree. A negative free size breaks a rule of the
    // estimate itself and so raises the planning error instead.
    auto wrongMinimum = json;
    wrongMinimum["minimumRequiredBytes"] = 1;
    EXPECT_THROW(JSONDecoder::pelorin().decode<BackupCapacity>(wrongMinimum.dump()), DecodingError);
    auto negative = json;
    negative["freeBytes"] = -5;
    EXPECT_PLANNING_ERROR(JSONDecoder::pelorin().decode<BackupCapacity>(negative.dump()), invalidBytes);
}
