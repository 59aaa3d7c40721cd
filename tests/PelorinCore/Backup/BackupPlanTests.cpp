/*
 * Tests a backup plan as a value: the order its slots run in, the counts and flags derived from
 * its state, its starting state, its JSON form and its equality. Small builders make month-long
 * slots and an undated one, and `plan` wraps them with fixed settings, so a case varies only in
 * slots and order. Tests then set public fields directly to reach states that a new plan does not
 * have. The JSON test encodes one filled-in plan and edits copies of the result to probe what
 * decoding accepts.
 */
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"

#include "BackupFixtures.h"
#include "PelorinCore/Backup/BackupPlanningError.h"

#include <functional>

#include <gtest/gtest.h>

using namespace pelorin;
using namespace pelorin::test;

namespace {


// `id` also serves as the second, title-like argument. The default count of 10 is what the totals
// in `DerivedValues` rely on.
BackupPlan::Slot month(const char* id, const char* first, const char* last, int64_t count = 10) {
    return BackupPlan::Slot(id, id, BackupSelection::days(at(first), at(last), Calendar::gregorianUTC(), false), count);
}
BackupPlan::Slot january() { return month("2024-01", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z"); }
BackupPlan::Slot february() { return month("2024-02", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z"); }
BackupPlan::Slot december() { return month("2023-12", "2023-12-01T00:00:00Z", "2023-12-31T00:00:00Z"); }
// Selects everything rather than a range of days, so it has no start to sort by. Its count of 3
// differs from the months' 10, which makes it visible in a sum.
BackupPlan::Slot undated() { return BackupPlan::Slot("undated", "Undated", BackupSelection::all(), 3); }

// The creation time is fixed so that it can be compared exactly, while `identifiers` gives each
// plan its own id. Two calls with equal arguments therefore still build different plans.
BackupPlan plan(std::vector<BackupPlan::Slot> slots, BackupOrder order) {
    return BackupPlan("Photos 2024", library, drive, BackupSelection::all(), std::move(slots), false, 1000, order,
                      at("2024-05-01T00:00:00Z"), identifiers);
}

BackupPlan decodePlan(const Json& j) { return JSONDecoder::pelorin().decode<BackupPlan>(j.dump()); }

} // namespace

// `runSequence` returns indices into `slots`, not slots, and leaves the list itself in place. With
// January, February, undated, December at 0 to 3, newest first gives {1, 0, 3, 2}: February,
// January, December, then undated.
TEST(BackupPlan, RunSequenceOrdersDatedSlotsAndPutsUndatedLast) {
    using Order = BackupOrder;
    // Only the id changes, so this slot ties with `january()` on start date and the tie must be
    // settled by list position.
    const auto janAgain = [] {
        auto s = january();
        s.id = "2024-01-b";
        return s;
    };
    struct Case {
        const char* what;
        std::vector<BackupPlan::Slot> slots;
        std::optional<Order> order;
        std::vector<size_t> expected;
    };
    const std::vector<Case> cases = {
        {"newest first", {january(), february(), undated(), december()}, Order::newestFirst, {1, 0, 3, 2}},
        {"oldest first", {january(), february(), undated(), december()}, Order::oldestFirst, {3, 0, 1, 2}},
        {"no order runs oldest first", {january(), february(), undated(), december()}, std::nullopt, {3, 0, 1, 2}},
        {"equal starts keep list order, newest first", {janAgain(), december(), january()}, Order::newestFirst,
         {0, 2, 1}},
        {"equal starts keep list order, oldest first", {janAgain(), december(), january()}, Order::oldestFirst,
         {1, 0, 2}},
        {"two undated slots keep list order", {undated(), february(), undated()}, Order::newestFirst, {1, 0, 2}},
        {"only the undated slot", {undated()}, Order::newestFirst, {0}},
        {"no slots", {}, Order::oldestFirst, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = plan(c.slots, Order::newestFirst);
        // Set after construction because `plan` takes a plain order and cannot express the case
        // with none.
        p.order = c.order;
        EXPECT_EQ(p.runSequence(), c.expected);
    }
}

TEST(BackupPlan, DerivedValues) {
    auto p = plan({january(), february(), undated(), december()}, BackupOrder::newestFirst);
    // 10 + 10 + 3 + 10: undated slots count towards the total too.
    EXPECT_EQ(p.plannedAssetCount(), 33);
    EXPECT_EQ(plan({}, BackupOrder::newestFirst).plannedAssetCount(), 0);
    p.slots[0].state = BackupPlan::Slot::State::complete;
    p.slots[1].state = BackupPlan::Slot::State::alreadyStored;
    p.slots[2].state = BackupPlan::Slot::State::empty;
    p.slots[3].state = BackupPlan::Slot::State::failed;
    // Complete, already stored and empty slots count as finished; the failed one does not, hence 3
    // of 4.
    EXPECT_EQ(p.finishedSlots(), 3);

    using S = BackupPlan::State;
    // A failed or full-drive plan is still open. Only completing it or continuing it in another
    // plan closes it.
    for (auto s : {S::ready, S::running, S::paused, S::failed, S::complete, S::driveFull, S::continued}) {
        p.state = s;
        EXPECT_EQ(p.isOpen(), s != S::complete && s != S::continued) << BackupPlan::rawValue(s);
    }
    using SS = BackupPlan::Slot::State;
    for (auto s : {SS::pending, SS::running, SS::paused, SS::failed})
        EXPECT_FALSE(BackupPlan::Slot::isFinished(s)) << BackupPlan::Slot::rawValue(s);

    EXPECT_EQ(allBackupOrders.size(), 2u);
    EXPECT_EQ(allBackupOrders[0], BackupOrder::newestFirst);
    EXPECT_EQ(title(BackupOrder::newestFirst), "Newest first");
    EXPECT_EQ(title(BackupOrder::oldestFirst), "Oldest first");
    EXPECT_EQ(rawValue(BackupOrder::oldestFirst), "oldestFirst");
}

TEST(BackupPlan, ANewPlanIsReadyWithItsOwnIdentity) {
    const auto a = plan({january()}, BackupOrder::oldestFirst);
    const auto b = plan({january()}, BackupOrder::oldestFirst);
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.state, BackupPlan::State::ready);
    EXPECT_EQ(a.order, BackupOrder::oldestFirst);
    // One check covers three optionals: the expression is false only if all of them are unset.
    EXPECT_FALSE(a.lastError || a.continuedFromPlanID || a.continuedToPlanID);
    EXPECT_EQ(a.createdAt(), at("2024-05-01T00:00:00Z"));
    const auto& slot = a.slots[0];
    EXPECT_EQ(slot.state, BackupPlan::Slot::State::pending);
    EXPECT_FALSE(slot.chunkID || slot.lastError || slot.backedUpAssetCount);
}

TEST(BackupPlan, JsonRoundTripAndStoredForms) {
    auto p = plan({january(), undated()}, BackupOrder::newestFirst);
    p.state = BackupPlan::State::driveFull;
    p.lastError = "The drive is full.";
    // Any identifier will do here and for `chunkID` below; the fixture ids only need to survive
    // the round trip.
    p.continuedToPlanID = drive;
    p.slots[0].chunkID = library;
    p.slots[0].state = BackupPlan::Slot::State::complete;
    p.slots[0].backedUpAssetCount = 9;
    p.slots[1].lastError = "Failed.";
    const auto text = JSONEncoder::pelorin().encode(p);
    EXPECT_TRUE(JSONDecoder::pelorin().decode<BackupPlan>(text) == p);

    // Parsing the text separately checks the stored key names and values, which a round trip alone
    // would miss if encoder and decoder changed together.
    const auto json = Json::parse(text);
    EXPECT_EQ(json["order"], "newestFirst");
    EXPECT_EQ(json["state"], "driveFull");
    // Unset optionals are left out of the JSON altogether, not written as null.
    EXPECT_FALSE(json.contains("continuedFromPlanID"));
    EXPECT_FALSE(json["slots"][1].contains("chunkID"));

    // Plans stored before orders existed.
    auto noOrder = json;
    noOrder.erase("order");
    const auto old = decodePlan(noOrder);
    EXPECT_FALSE(old.order);
    // The missing order stays unset in the field, and `runOrder` supplies oldest first on reading.
    // Encoding again must not write that fallback into the stored plan.
    EXPECT_EQ(old.runOrder(), BackupOrder::oldestFirst);
    EXPECT_FALSE(Json::parse(JSONEncoder::pelorin().encode(old)).contains("order"));

    // An explicit null is read like a missing key for optional fields, whereas a null `name` is
    // refused below.
    auto nullError = json;
    nullError["lastError"] = nullptr;
    nullError["slots"][1]["lastError"] = nullptr;
    const auto cleared = decodePlan(nullError);
    EXPECT_FALSE(cleared.lastError);
    EXPECT_FALSE(cleared.slots[1].lastError);

    const std::vector<std::pair<const char*, std::function<void(Json&)>>> refused = {
        {"no acceptedUncertainty", [](Json& j) { j.erase("acceptedUncertainty"); }},
        {"no reserveBytes", [](Json& j) { j.erase("reserveBytes"); }},
        {"unknown state", [](Json& j) { j["state"] = "stopped"; }},
        {"unknown slot state", [](Json& j) { j["slots"][0]["state"] = "done"; }},
        {"unknown order", [](Json& j) { j["order"] = "randomFirst"; }},
        {"slot without plannedAssetCount", [](Json& j) { j["slots"][0].erase("plannedAssetCount"); }},
        {"name null", [](Json& j) { j["name"] = nullptr; }},
    };
    for (const auto& [what, edit] : refused) {
        // Each case edits a fresh copy, so exactly one defect is present when decoding throws.
        auto j = json;
        edit(j);
        EXPECT_THROW(decodePlan(j), DecodingError) << what;
    }
    // The JSON is well formed here and the zone name is a string, but it names no known zone. That
    // surfaces as a planning error, not a `DecodingError`, so callers catching only the latter
    // would miss it.
    auto badSelection = json;
    badSelection["slots"][0]["selection"]["timeZoneIdentifier"] = "Nowhere/Zone";
    EXPECT_THROW(decodePlan(badSelection), BackupPlanningError);
}

TEST(BackupPlan, EqualityTakesEveryField) {
    // The variants are copies of `p`, so they share its id and differ only in the edit made.
    // Building them with `plan` would give new ids and make every comparison unequal for the wrong
    // reason.
    const auto p = plan({january(), undated()}, BackupOrder::newestFirst);
    auto renamed = p;
    renamed.name = "Other";
    auto slotChanged = p;
    slotChanged.slots[1].plannedAssetCount = 4;
    auto reordered = p;
    // The same two slots remain, so this shows that list order is part of equality.
    std::swap(reordered.slots[0], reordered.slots[1]);
    auto noOrder = p;
    noOrder.order.reset();
    EXPECT_TRUE(p == p);
    for (const auto* other : {&renamed, &slotChanged, &reordered, &noOrder}) EXPECT_FALSE(*other == p);
}
