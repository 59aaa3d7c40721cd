// Creating plans from a preflight: the name and slot checks, when a
// destination's space allows a start, and the record that is stored.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::at;
using PlanningCode = BackupPlanningError::Code;
using StorageCode = NativeStorageError::Code;

// Calls StorageHub::createPlan with hand-built preflights and checks both the outcome and what the
// catalog holds afterwards. capacityOf builds a BackupCapacity through the real tally, the fixture
// wraps it in a preflight with three slots, and the tests vary the name, the slots, the capacity
// and the two flags. Refusals arrive as two exception types: NativeStorageError for a blank name
// or no slots, BackupPlanningError for space. Each test also reads the catalog, so a refused call
// is seen to store nothing.
constexpr int64_t GB = 1'000'000'000;

/// The capacity of items holding `knownBytes` in all (in one resource) and
/// `unknownResources` more of unknown size.
BackupCapacity capacityOf(int64_t knownBytes, int unknownResources, std::optional<int64_t> freeBytes,
                          int64_t reserveBytes = 0) {
    BackupCapacityTally tally;
    AssetRecord known = test::makeAsset("known", 1.7e9);
    known.resources[0].byteSize = knownBytes;
    known.resources[0].sha256.reset();
    tally.add(known);
    for (int i = 0; i < unknownResources; ++i) {
        AssetRecord unknown = test::makeAsset("unknown-" + std::to_string(i), 1.7e9);
        // An unknown size is an absent value, not zero; zero would count as a known size and leave
        // the estimate complete.
        unknown.resources[0].byteSize.reset();
        tally.add(unknown);
    }
    return tally.evaluate(freeBytes, 0, reserveBytes);
}

class PlanCreationTest : public ::testing::Test {
protected:
    // Members are built in this order and the later ones use the earlier: access needs folders,
    // and hub needs both temp and access.
    test::TempDir temp;
    FolderBookmarks folders;
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    StorageHub hub{temp.path() / "Library Hub", access};
    ScriptedWallClock clock;
    // No test adds a destination with this id to the hub, so plans are stored for an id that only
    // the preflight carries.
    UUID destination = test::randomUUID();
    Calendar utc = Calendar::gregorianUTC();
    BackupSelection selection = BackupSelection::days(at("2024-03-10T00:00:00Z"), at("2024-04-20T00:00:00Z"), utc, true);

    BackupPreflight preflight(BackupCapacity capacity) {
        // The range from 10 March to 20 April touches two calendar months, so indexes 0 and 1
        // exist; a selection inside one month would break the second assignment. The counts 3, 4
        // and 2 are independent of the assets tallied in the capacity.
        auto slots = StorageHub::monthSlots(selection, std::nullopt, utc, "en_US");
        slots[0].plannedAssetCount = 3;
        slots[1].plannedAssetCount = 4;
        slots.emplace_back("undated", "Undated", BackupSelection::all(), 2);
        return BackupPreflight{destination, selection, slots, capacity, 2, 0, 0, std::nullopt, {}};
    }
};

TEST_F(PlanCreationTest, StoresAReadyPlanOfThePreflightsSlots) {
    // Needs 10 GB plus a 5 GB reserve out of 50 GB, so it fits without either flag. The reserve is
    // nonzero so that its copy in the plan can be told from a default.
    const BackupPreflight asked = preflight(capacityOf(10 * GB, 0, 50 * GB, 5 * GB));
    // The outer spaces and the newline must be trimmed, while the inner spaces and the multi-byte
    // arrow stay as they are.
    const BackupPlan plan = hub.createPlan(asked, "  Everything \xE2\x86\x92 Drive A\n", false,
                                           BackupOrder::newestFirst, false, clock);
    EXPECT_EQ(hub.catalog().backupPlan(plan.id()), plan);
    EXPECT_EQ(plan.name, "Everything \xE2\x86\x92 Drive A");
    EXPECT_EQ(plan.sourceLibraryID(), hub.sourceLibraryID());
    EXPECT_EQ(plan.destinationID(), destination);
    EXPECT_EQ(plan.selection(), selection);
    EXPECT_EQ(plan.createdAt(), Date(1'700'000'000));
    EXPECT_EQ(plan.slots, asked.slots);
    EXPECT_EQ(plan.state, BackupPlan::State::ready);
    EXPECT_FALSE(plan.lastError);
    EXPECT_FALSE(plan.acceptedUncertainty);
    EXPECT_EQ(plan.reserveBytes, 5 * GB);
    EXPECT_EQ(plan.order, BackupOrder::newestFirst);
    EXPECT_FALSE(plan.continuedFromPlanID);
    EXPECT_FALSE(plan.continuedToPlanID);

    // Asking again with the same preflight is not treated as a duplicate: it gives a second plan
    // with its own id.
    const BackupPlan second = hub.createPlan(asked, "Again", false, BackupOrder::oldestFirst, false, clock);
    EXPECT_NE(second.id(), plan.id());
    EXPECT_EQ(hub.catalog().backupPlans().size(), 2u);
}

TEST_F(PlanCreationTest, RefusesABlankNameBeforeAnEmptyPreflight) {
    BackupPreflight empty = preflight(capacityOf(0, 0, 50 * GB));
    empty.slots.clear();
    struct Case {
        const char* name;
        bool withSlots;
        StorageCode error;
    };
    // The second case is wrong in both ways, a blank name and no slots, and expects invalidName,
    // which fixes the order of the two checks.
    const Case cases[] = {
        {"   ", true, StorageCode::invalidName},
        {" \n\t", false, StorageCode::invalidName},
        {"Name", false, StorageCode::nothingToBackUp},
    };
    for (const Case& c : cases) {
        try {
            // Both flags are true so that space cannot be the reason for a refusal.
            hub.createPlan(c.withSlots ? preflight(capacityOf(0, 0, 50 * GB)) : empty, c.name, true,
                           BackupOrder::oldestFirst, true, clock);
            ADD_FAILURE() << "accepted \"" << c.name << "\"";
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e.code(), c.error) << '"' << c.name << '"';
        }
    }
    EXPECT_TRUE(hub.catalog().backupPlans().empty());
}

TEST_F(PlanCreationTest, SpaceDecidesWhetherAPlanMayStart) {
    struct Case {
        const char* what;
        BackupCapacity capacity;
        bool acceptUncertainty;
        bool spanDrives;
        std::optional<PlanningCode> refusal;
    };
    // Short by a known 20 GB, unlike the next two, where either the free space or some sizes are
    // missing.
    const auto tooSmall = capacityOf(120 * GB, 0, 100 * GB);
    const auto freeUnknown = capacityOf(10 * GB, 0, std::nullopt);
    const auto sizesUnknown = capacityOf(10 * GB, 2, 100 * GB);
    // With the reserve, 10 + 95 = 105 GB exceeds 100 GB, so the second case is refused. Accepting
    // uncertainty lifts an incomplete estimate but not a known shortfall; spanning drives lifts
    // both.
    const Case cases[] = {
        {"fits", capacityOf(10 * GB, 0, 100 * GB), false, false, std::nullopt},
        {"fits only without the reserve", capacityOf(10 * GB, 0, 100 * GB, 95 * GB), true, false,
         PlanningCode::insufficientSpace},
        {"too small", tooSmall, false, false, PlanningCode::insufficientSpace},
        {"too small, uncertainty accepted", tooSmall, true, false, PlanningCode::insufficientSpace},
        {"too small, spanning drives", tooSmall, false, true, std::nullopt},
        {"free space unknown", freeUnknown, false, false, PlanningCode::incompleteEstimate},
        {"free space unknown, uncertainty accepted", freeUnknown, true, false, std::nullopt},
        {"free space unknown, spanning drives", freeUnknown, false, true, std::nullopt},
        {"sizes unknown", sizesUnknown, false, false, PlanningCode::incompleteEstimate},
        {"sizes unknown, uncertainty accepted", sizesUnknown, true, false, std::nullopt},
        {"sizes unknown, spanning drives", sizesUnknown, false, true, std::nullopt},
        {"too small with sizes unknown, spanning drives", capacityOf(120 * GB, 2, 100 * GB), false, true,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one hub and accepted plans pile up, so the count is compared with the
        // one just before the call.
        const size_t before = hub.catalog().backupPlans().size();
        try {
            const BackupPlan plan = hub.createPlan(preflight(c.capacity), "Plan", c.acceptUncertainty,
                                                   BackupOrder::oldestFirst, c.spanDrives, clock);
            EXPECT_FALSE(c.refusal) << "accepted";
            // Spanning drives marks the plan as accepting uncertainty even when the caller passed
            // false for it.
            EXPECT_EQ(plan.acceptedUncertainty, c.acceptUncertainty || c.spanDrives);
            EXPECT_EQ(hub.catalog().backupPlans().size(), before + 1);
        } catch (const BackupPlanningError& e) {
            // Must be fatal: the next line dereferences the optional, which is empty for a case
            // that should have been accepted.
            ASSERT_TRUE(c.refusal) << e.what();
            EXPECT_EQ(e.code(), *c.refusal);
            EXPECT_EQ(hub.catalog().backupPlans().size(), before);
        }
    }
}

} // namespace
} // namespace pelorin
