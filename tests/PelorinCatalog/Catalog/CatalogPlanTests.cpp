/*
 * Checks how a catalog stores, lists, replaces and deletes backup plans, and which changes a later
 * save of a stored plan may bring. The tests build plans with makePlan, alter a copy directly or
 * through JSON with editedPlan, save it and read it back. Saving an id that is already stored
 * compares the new plan with the stored one: names, states and progress may move, while
 * destination, library, creation time, selection and the list of slots may not. A refused save
 * throws BackupChunkError and must leave the stored plan as it was.
 */
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "TestSupport.h"

#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::identifiers;


// Windows start 31 days apart and run 27 days, so two indexes never overlap. Index 1 starts at
// 1704067200 + 2678400 = 1706745600, which is 1 February 2024; index 2 starts on 3 March, since
// February is shorter than the step.
BackupSelection month(int index) {
    const double start = 1704067200.0 + 31 * 86400.0 * index;  // January 2024 onwards
    return BackupSelection::days(Date(start), Date(start + 86400.0 * 27), Calendar::gregorianUTC(), false);
}

BackupPlan makePlan(double createdAt) {
    std::vector<BackupPlan::Slot> slots{BackupPlan::Slot("s1", "January", month(0), 10),
                                        BackupPlan::Slot("s2", "February", month(1), 20),
                                        BackupPlan::Slot("s3", "March", month(2), 30)};
    return BackupPlan("Plan", test::randomUUID(), test::randomUUID(), BackupSelection::all(), slots, false, 0,
                      BackupOrder::newestFirst, Date(createdAt), identifiers);
}

// Edits the encoded form, which reaches fields such as destinationID that the tests don't assign
// on the plan itself. The edited JSON must still decode, or the error comes from here and not from
// the save under test.
BackupPlan editedPlan(const BackupPlan& plan, const std::function<void(Json&)>& edit) {
    Json json = toJson(plan);
    edit(json);
    return JsonCoding<BackupPlan>::decode(JsonReader(json));
}

TEST(CatalogPlans, ListReadDelete) {
    Catalog catalog;
    EXPECT_TRUE(catalog.backupPlans().empty());
    const auto old = makePlan(100);
    const auto newer = makePlan(300);
    const auto tieA = makePlan(200.5);
    const auto tieB = makePlan(200.5);
    // Saved in the order 100, 200.5, 300, 200.5, so a list in order of insertion, forwards or
    // backwards, would fail the checks below.
    for (const auto& p : {old, tieA, newer, tieB}) catalog.saveBackupPlan(p);
    const auto list = catalog.backupPlans();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id(), newer.id());
    EXPECT_EQ(list[3].id(), old.id());
    // The two plans at 200.5 may come in either order, so just their times are compared.
    EXPECT_EQ(list[1].createdAt(), Date(200.5));
    EXPECT_EQ(list[2].createdAt(), Date(200.5));
    EXPECT_TRUE(catalog.backupPlan(old.id()) == old);
    EXPECT_FALSE(catalog.backupPlan(test::randomUUID()));
    // Deleting an id that isn't stored must pass quietly and remove nothing: the final count is 4
    // - 1 = 3.
    catalog.deleteBackupPlan(test::randomUUID());
    catalog.deleteBackupPlan(old.id());
    EXPECT_FALSE(catalog.backupPlan(old.id()));
    EXPECT_EQ(catalog.backupPlans().size(), 3u);
}

TEST(CatalogPlans, ScopeChangesAsTable) {
    const UUID chunk = test::randomUUID();
    struct Case {
        const char* what;
        std::function<void(BackupPlan&)> storedChange;  // applied before the first save
        std::function<BackupPlan(const BackupPlan&)> next;
        bool accepted;
    };
    // Holds the edit by value, because the returned function is kept in the table and called long
    // after this one has returned.
    auto edit = [](std::function<void(Json&)> e) {
        return [e](const BackupPlan& p) { return editedPlan(p, e); };
    };
    const std::vector<Case> cases{
        {"unchanged", {}, [](const BackupPlan& p) { return p; }, true},
        {"renamed, state and progress", {}, [](const BackupPlan& p) {
             auto q = p;
             q.name = "Renamed";
             q.state = BackupPlan::State::running;
             q.slots[1].state = BackupPlan::Slot::State::complete;
             q.slots[1].backedUpAssetCount = 20;
             q.slots[1].title = "Feb";
             q.reserveBytes = 5;
             return q;
         },
         true},
        {"chunk set once", {}, [&](const BackupPlan& p) {
             auto q = p;
             q.slots[0].chunkID = chunk;
             return q;
         },
         true},
        {"chunk kept", [&](BackupPlan& p) { p.slots[0].chunkID = chunk; },
         [](const BackupPlan& p) { return p; }, true},
        {"chunk of a finished slot changed",
         [&](BackupPlan& p) {
             p.slots[0].chunkID = chunk;
             p.slots[0].state = BackupPlan::Slot::State::complete;
         },
         [](const BackupPlan& p) {
             auto q = p;
             q.slots[0].chunkID = test::randomUUID();
             return q;
         },
         false},
        {"chunk changed as its slot finishes",
         [&](BackupPlan& p) {
             // The stored slot is still running and the new one is complete, so the check can't
             // look at the stored state alone: a slot may not finish under another chunk.
             p.slots[0].chunkID = chunk;
             p.slots[0].state = BackupPlan::Slot::State::running;
         },
         [](const BackupPlan& p) {
             auto q = p;
             q.slots[0].chunkID = test::randomUUID();
             q.slots[0].state = BackupPlan::Slot::State::complete;
             return q;
         },
         false},
        {"chunk of an unfinished slot replaced",
         [&](BackupPlan& p) {
             p.slots[0].chunkID = chunk;
             p.slots[0].state = BackupPlan::Slot::State::failed;
         },
         [](const BackupPlan& p) {
             auto q = p;
             q.slots[0].chunkID = test::randomUUID();
             return q;
         },
         true},
        {"chunk cleared", [&](BackupPlan& p) { p.slots[0].chunkID = chunk; }, [](const BackupPlan& p) {
             // Replacing a chunk can be allowed, as in the case above; going back to none is
             // refused.
             auto q = p;
             q.slots[0].chunkID.reset();
             return q;
         },
         false},
        {"other destination", {}, edit([](Json& j) { j["destinationID"] = test::randomUUID().uuidString(); }), false},
        {"other library", {}, edit([](Json& j) { j["sourceLibraryID"] = test::randomUUID().uuidString(); }), false},
        {"other creation time", {}, edit([](Json& j) { j["createdAt"] = 101.0; }), false},
        {"other selection", {}, edit([](Json& j) { j["selection"]["includeUndated"] = false; }), false},
        {"one slot more", {}, [](const BackupPlan& p) {
             auto q = p;
             q.slots.push_back(BackupPlan::Slot("s4", "April", month(3), 1));
             return q;
         },
         false},
        {"one slot less", {}, [](const BackupPlan& p) {
             auto q = p;
             q.slots.pop_back();
             return q;
         },
         false},
        {"slots swapped", {}, [](const BackupPlan& p) {
             auto q = p;
             std::swap(q.slots[0], q.slots[1]);
             return q;
         },
         false},
        {"slot id changed", {}, [](const BackupPlan& p) {
             auto q = p;
             q.slots[2].id = "other";
             return q;
         },
         false},
        {"slot range changed", {}, [](const BackupPlan& p) {
             auto q = p;
             q.slots[2].selection = month(5);
             return q;
         },
         false},
    };
    for (const auto& c : cases) {
        Catalog catalog;
        auto stored = makePlan(100);
        // An empty std::function throws when called, so cases without a stored change are skipped
        // here.
        if (c.storedChange) c.storedChange(stored);
        catalog.saveBackupPlan(stored);
        const auto next = c.next(stored);
        if (c.accepted) {
            EXPECT_NO_THROW(catalog.saveBackupPlan(next)) << c.what;
            EXPECT_TRUE(*catalog.backupPlan(stored.id()) == next) << c.what;
        } else {
            // Caught by hand because the code matters as well as the type. An exception of another
            // type leaves the test body and fails the test.
            try {
                catalog.saveBackupPlan(next);
                ADD_FAILURE() << c.what;
            } catch (const BackupChunkError& e) {
                EXPECT_EQ(e.code(), BackupChunkError::Code::changedScope) << c.what;
            }
            EXPECT_TRUE(*catalog.backupPlan(stored.id()) == stored) << c.what;
        }
        EXPECT_EQ(catalog.backupPlans().size(), 1u) << c.what;
    }
}

TEST(CatalogPlans, CreationTimeComparesAtStoredPrecision) {
    Catalog catalog;
    // At this size a double moves in steps of about 0.00000024 seconds, so the plan in memory
    // really does hold a fraction much finer than a millisecond.
    const auto plan = makePlan(1700000000.123456789);
    catalog.saveBackupPlan(plan);
    // The in-memory plan still carries the full value; a save compares what
    // the JSON keeps, so saving the same plan again passes.
    EXPECT_NO_THROW(catalog.saveBackupPlan(plan));
}

TEST(CatalogPlans, UndecodableStoredPlanFailsListAndSave) {
    Catalog catalog;
    const auto plan = makePlan(100);
    catalog.saveBackupPlan(plan);
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE backupPlan SET record='{}'"); });
    EXPECT_ANY_THROW(catalog.backupPlans());
    EXPECT_ANY_THROW(catalog.backupPlan(plan.id()));
    // The save must fail too and not overwrite: without a readable stored plan there is nothing to
    // compare the scope with.
    EXPECT_ANY_THROW(catalog.saveBackupPlan(plan));
    // Deletion goes by id without decoding, which leaves a way to get rid of such a row.
    catalog.deleteBackupPlan(plan.id());
    EXPECT_TRUE(catalog.backupPlans().empty());
}

TEST(CatalogPlans, PlansSavedTogetherAreAllStoredOrNone) {
    Catalog catalog;
    auto open = makePlan(100);
    catalog.saveBackupPlan(open);
    const auto successor = makePlan(200);
    open.state = BackupPlan::State::continued;
    open.continuedToPlanID = successor.id();
    // The successor goes first, then the plan that points to it; marking a plan as continued isn't
    // a change of scope.
    catalog.saveBackupPlans({successor, open});
    EXPECT_TRUE(catalog.backupPlan(successor.id()) == successor);
    EXPECT_TRUE(catalog.backupPlan(open.id()) == open);

    // The second plan's scope changed: the first one, valid alone, is not
    // stored either.
    const auto another = makePlan(300);
    auto widened = open;
    widened.slots.push_back(BackupPlan::Slot("s4", "April", month(3), 1));
    EXPECT_THROW(catalog.saveBackupPlans({another, widened}), BackupChunkError);
    EXPECT_FALSE(catalog.backupPlan(another.id()));
    EXPECT_TRUE(catalog.backupPlan(open.id()) == open);
    EXPECT_EQ(catalog.backupPlans().size(), 2u);
}

} // namespace
} // namespace pelorin
