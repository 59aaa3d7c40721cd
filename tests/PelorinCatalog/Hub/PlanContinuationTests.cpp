// Continuing an unfinished plan on another drive: which slots move and how,
// the names and links of both plans, every refusal (which writes nothing), and
// a continuation killed in the middle of its write, which must never leave two
// open plans over the same months.

#include "ArchiveTestSupport.h"
#include "ChildProcessSupport.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using test::at;
using PlanState = BackupPlan::State;
using SlotState = BackupPlan::Slot::State;

// Runs StorageHub::continuePlan against folders on fake volumes and a catalog on disk. The fixture
// registers two destinations on volume A and one each on B and C; the tests plant plans straight
// into the catalog, in the state they need, and ask the hub to continue them elsewhere. Results
// are judged by the plan that comes back and by what the catalog then holds. The last test
// performs the operation in a child process that is killed through an SQLite trace hook, and
// inspects the same catalog from the parent.
const std::string arrow = " \xE2\x86\x92 ";

// Members are initialised in the order they are declared, and later ones use earlier ones:
// `access` takes `folders`, which comes from `volumes`, and the paths ask `volumes` for mount
// points. `hub` follows them, so it is destroyed first.
class PlanContinuationTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    std::shared_ptr<ScriptedVolumeInfo> facts = std::make_shared<ScriptedVolumeInfo>();
    ScriptedVolumeSpace space;
    ScriptedWallClock clock;
    fs::path hubFolder = volumes.mountPoint("A") / "home" / "Library Hub";
    fs::path driveA = volumes.mountPoint("A") / "Drive A";
    fs::path otherOnA = volumes.mountPoint("A") / "Second folder";
    fs::path driveB = volumes.mountPoint("B") / "Drive B";
    fs::path driveC = volumes.mountPoint("C") / "Drive C";
    std::unique_ptr<StorageHub> hub;
    UUID a, sameDisk, b, c;

    void SetUp() override {
        volumes.mount("B", "C");
        // Zero free bytes on the three volumes, yet the tests below expect continuations to be
        // accepted: continuing a plan does not depend on the room left on the new drive.
        space.set(volumes.mountPoint("A"), ScriptedVolumeSpace::Volume::free(0), "vol-A");
        space.set(volumes.mountPoint("B"), ScriptedVolumeSpace::Volume::free(0), "vol-B");
        space.set(volumes.mountPoint("C"), ScriptedVolumeSpace::Volume::free(0), "vol-C");
        for (const auto& folder : {driveA, otherOnA, driveB, driveC}) fs::create_directories(folder);
        hub = openHub();
        a = hub->addDestination(driveA, "Drive A").root.identity.destinationID;
        sameDisk = hub->addDestination(otherOnA, "Second folder").root.identity.destinationID;
        b = hub->addDestination(driveB, "Drive B").root.identity.destinationID;
        c = hub->addDestination(driveC, "Drive C").root.identity.destinationID;
    }

    std::unique_ptr<StorageHub> openHub() { return std::make_unique<StorageHub>(hubFolder, access, facts); }

    // `month` counts from 0 and steps by 31 days, so slot 1 starts on 1 February but slot 2 on 3
    // March 2024; ending 27 days later, the slots used here stay inside the month their key names.
    // The key has a fixed leading zero, so `month` must stay below 9. The planned count, 10 +
    // month, tells the slots apart.
    static BackupPlan::Slot slot(int month, SlotState state) {
        const auto start = Date(1704067200.0 + 31 * 86400.0 * month);  // from January 2024
        BackupPlan::Slot s("2024-0" + std::to_string(month + 1), "Month " + std::to_string(month + 1),
                           BackupSelection::days(start, start.adding(86400.0 * 27), Calendar::gregorianUTC(), false),
                           10 + month);
        s.state = state;
        // A slot that has left pending gets a chunk, and a paused one also a partial count and an
        // error, so that a continuation has something to clear when it moves the slot.
        if (state != SlotState::pending) s.chunkID = test::randomUUID();
        if (state == SlotState::complete) s.backedUpAssetCount = 10 + month;
        if (state == SlotState::paused) {
            s.backedUpAssetCount = 3;
            s.lastError = "Stopped.";
        }
        return s;
    }

    /// A stored plan on `destination` with the given slots.
    BackupPlan storePlan(const std::string& name, PlanState state, std::vector<BackupPlan::Slot> slots,
                         const UUID& destination) {
        // Acceptance, reserve, order and creation date get recognisable values: the first three
        // must reach the successor, while the date must not.
        BackupPlan plan(name, hub->sourceLibraryID(), destination, BackupSelection::all(), std::move(slots), true,
                        7'000'000'000, BackupOrder::newestFirst, Date(1'600'000'000), test::systemIdentifiers());
        plan.state = state;
        if (state == PlanState::driveFull) plan.lastError = "The drive is full.";
        hub->catalog().saveBackupPlan(plan);
        return plan;
    }

    // Two finished months and two unfinished ones, so a continuation has slots to leave behind as
    // well as slots to move. The default name ends in an arrow and the destination's name, the
    // form in which the name is rewritten.
    BackupPlan fullPlanOnA(const std::string& name = "Everything" + arrow + "Drive A") {
        return storePlan(name, PlanState::driveFull,
                         {slot(0, SlotState::complete), slot(1, SlotState::complete), slot(2, SlotState::paused),
                          slot(3, SlotState::pending)},
                         a);
    }

    /// The error `continuePlan` throws, as the screens would show it.
    std::string refusal(const UUID& plan, const UUID& destination) {
        try {
            // When nothing is thrown the continuation has really taken place, so after "accepted"
            // the plan is closed. Exceptions of other types pass through and fail the test.
            hub->continuePlan(plan, destination, space, clock);
        } catch (const NativeStorageError& e) {
            return e.what();
        }
        return "accepted";
    }
};

TEST_F(PlanContinuationTest, AFullPlanContinuesWithItsUnfinishedSlotsOnASecondDrive) {
    const BackupPlan old = fullPlanOnA();
    // Set after the old plan is stored with an earlier date, so the successor's creation date
    // matches only if it comes from this clock.
    clock.set(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
    const BackupPlan next = hub->continuePlan(old.id(), b, space, clock);

    EXPECT_EQ(hub->catalog().backupPlan(next.id()), next);
    EXPECT_EQ(next.name, "Everything" + arrow + "Drive B");
    EXPECT_EQ(next.sourceLibraryID(), hub->sourceLibraryID());
    EXPECT_EQ(next.destinationID(), b);
    EXPECT_EQ(next.selection(), old.selection());
    EXPECT_EQ(next.createdAt(), Date(1'800'000'000));
    EXPECT_EQ(next.state, PlanState::ready);
    EXPECT_FALSE(next.lastError);
    EXPECT_TRUE(next.acceptedUncertainty);
    EXPECT_EQ(next.reserveBytes, 7'000'000'000);
    EXPECT_EQ(next.order, BackupOrder::newestFirst);
    EXPECT_EQ(next.continuedFromPlanID, old.id());
    EXPECT_FALSE(next.continuedToPlanID);
    // The paused and the pending month move, pending, without chunk, error or
    // count; their planned counts stay.
    const std::vector<BackupPlan::Slot> moved{
        BackupPlan::Slot(old.slots[2].id, old.slots[2].title, old.slots[2].selection, 12),
        BackupPlan::Slot(old.slots[3].id, old.slots[3].title, old.slots[3].selection, 13)};
    EXPECT_EQ(next.slots, moved);

    BackupPlan closed = *hub->catalog().backupPlan(old.id());
    EXPECT_EQ(closed.state, PlanState::continued);
    EXPECT_EQ(closed.continuedToPlanID, next.id());
    EXPECT_FALSE(closed.lastError);
    EXPECT_EQ(closed.slots, old.slots);  // the moved slots stay as they were
    EXPECT_FALSE(closed.isOpen());

    // The successor fills up in turn and hops on to a third drive.
    BackupPlan full = next;
    full.state = PlanState::driveFull;
    hub->catalog().saveBackupPlan(full);
    const BackupPlan third = hub->continuePlan(next.id(), c, space, clock);
    EXPECT_EQ(third.name, "Everything" + arrow + "Drive C");
    EXPECT_EQ(third.continuedFromPlanID, next.id());
    EXPECT_EQ(hub->catalog().backupPlan(next.id())->continuedToPlanID, third.id());
    EXPECT_EQ(third.slots, moved);
    // Three plans now form a chain, and only its last may be open, since two open plans would
    // cover the same months.
    int open = 0;
    for (const BackupPlan& plan : hub->catalog().backupPlans()) open += plan.isOpen();
    EXPECT_EQ(open, 1);
}

TEST_F(PlanContinuationTest, NamesFollowTheDestinations) {
    struct Case {
        std::string name;
        std::string continued;
    };
    // The destination's name is swapped only where it follows an arrow and is that of the plan's
    // current destination. "Drive Z" is not, as the plan lies on Drive A, and a bare "Drive A" has
    // no arrow; both names are kept and get a suffix.
    const Case cases[] = {
        {"Everything" + arrow + "Drive A", "Everything" + arrow + "Drive B"},
        {"Family archive", "Family archive (continued on Drive B)"},
        {"Everything" + arrow + "Drive Z", "Everything" + arrow + "Drive Z (continued on Drive B)"},
        {"Drive A", "Drive A (continued on Drive B)"},
    };
    for (const Case& c : cases) {
        const BackupPlan old = fullPlanOnA(c.name);
        EXPECT_EQ(hub->continuePlan(old.id(), b, space, clock).name, c.continued);
    }
}

TEST_F(PlanContinuationTest, EveryOpenStateButRunningMayContinue) {
    const PlanState states[] = {PlanState::ready, PlanState::paused, PlanState::failed, PlanState::driveFull};
    for (const PlanState state : states) {
        SCOPED_TRACE(std::string(BackupPlan::rawValue(state)));
        // Failed and running slots count as unfinished, empty and already stored ones as settled,
        // so months 0 and 2 move. A slot may still be marked running although its plan is not.
        std::vector<BackupPlan::Slot> slots{slot(0, SlotState::failed), slot(1, SlotState::empty),
                                            slot(2, SlotState::running), slot(3, SlotState::alreadyStored)};
        const BackupPlan old = storePlan("Plan", state, slots, a);
        const BackupPlan next = hub->continuePlan(old.id(), b, space, clock);
        ASSERT_EQ(next.slots.size(), 2u);
        EXPECT_EQ(next.slots[0].id, slots[0].id);
        EXPECT_EQ(next.slots[1].id, slots[2].id);
        EXPECT_EQ(hub->catalog().backupPlan(old.id())->state, PlanState::continued);
    }

    // A plan that never started moves whole; one stored before orders existed
    // runs oldest first.
    BackupPlan fresh = storePlan("Fresh", PlanState::ready, {slot(0, SlotState::pending), slot(1, SlotState::pending)}, a);
    fresh.order.reset();
    hub->catalog().saveBackupPlan(fresh);
    const BackupPlan next = hub->continuePlan(fresh.id(), b, space, clock);
    EXPECT_EQ(next.slots, fresh.slots);
    EXPECT_EQ(next.order, BackupOrder::oldestFirst);
}

TEST_F(PlanContinuationTest, RefusalsWriteNothing) {
    const BackupPlan full = fullPlanOnA();
    const BackupPlan running = storePlan("Running", PlanState::running, {slot(0, SlotState::running)}, a);
    const BackupPlan complete = storePlan("Done", PlanState::complete, {slot(0, SlotState::complete)}, a);
    BackupPlan continued = storePlan("Moved", PlanState::continued, {slot(0, SlotState::pending)}, a);
    // Paused, so the plan's state permits a continuation, but its slots are complete, already
    // stored or empty: the refusal must come from having nothing left to move.
    const BackupPlan finished = storePlan(
        "Finished", PlanState::paused,
        {slot(0, SlotState::complete), slot(1, SlotState::alreadyStored), slot(2, SlotState::empty)}, a);
    const std::string onlyOpen = "Only a paused, stopped or full backup can continue on another drive.";
    struct Case {
        const char* what;
        UUID plan;
        UUID destination;
        std::function<void()> before;
        std::string sentence;
    };
    const Case cases[] = {
        {"unknown plan", test::randomUUID(), b, nullptr, "That backup is no longer listed."},
        {"running", running.id(), b, nullptr, onlyOpen},
        {"complete", complete.id(), b, nullptr, onlyOpen},
        {"already continued", continued.id(), b, nullptr, onlyOpen},
        {"its own destination", full.id(), a, nullptr, "Choose a different destination than the one that filled up."},
        {"unregistered destination", full.id(), test::randomUUID(), nullptr,
         NativeStorageError(NativeStorageError::Code::unknownDestination).what()},
        {"disconnected destination", full.id(), b, [&] { volumes.unmount("B"); },
         NativeStorageError::destinationOffline("Drive B").what()},
        {"same volume", full.id(), sameDisk, nullptr,
         "\xE2\x80\x9CSecond folder\xE2\x80\x9D is on the same drive that filled up. Choose a folder on another drive."},
        {"nothing unfinished", finished.id(), b, nullptr,
         NativeStorageError(NativeStorageError::Code::nothingToBackUp).what()},
    };
    // Comparing the complete list after a refusal catches a changed plan as well as an added one.
    const std::vector<BackupPlan> before = hub->catalog().backupPlans();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before) c.before();
        EXPECT_EQ(refusal(c.plan, c.destination), c.sentence);
        EXPECT_EQ(hub->catalog().backupPlans(), before);
        // Undoes the unmount of the disconnected row. Without it the last row, which also targets
        // Drive B, would meet an absent drive.
        volumes.mount("B", "B");
    }

    // A forgotten destination takes its plans with it.
    hub->forgetDestination(a);
    EXPECT_EQ(refusal(full.id(), b), "That backup is no longer listed.");
}

TEST_F(PlanContinuationTest, TheSameVolumeIsRefusedOnlyWhenItIsKnown) {
    const BackupPlan first = fullPlanOnA();
    EXPECT_EQ(refusal(first.id(), sameDisk),
              "\xE2\x80\x9CSecond folder\xE2\x80\x9D is on the same drive that filled up. Choose a folder on another drive.");

    // A provider that cannot name the volumes lets it go ahead.
    const ScriptedVolumeSpace unknown;
    // The same pair of folders was refused a moment ago; the difference is a provider with no
    // volumes set, hence no identifiers to compare.
    EXPECT_EQ(hub->continuePlan(first.id(), sameDisk, unknown, clock).destinationID(), sameDisk);

    // So does a full destination that is no longer connected.
    const BackupPlan second = fullPlanOnA();
    // Moving the folder away makes the old destination unreachable while volume A, the second
    // folder and the hub stay in place.
    fs::rename(driveA, driveA.string() + " moved");
    EXPECT_EQ(refusal(second.id(), sameDisk), "accepted");
}

/// Statement hook of the child: the first statement that begins after the
/// continuation changed a row, other than the one committing that change,
/// reports and waits for the kill. Two separate writes are killed between
/// them; one transaction is killed before it commits.
struct AfterFirstChange {
    sqlite3* db = nullptr;
    int ready = -1;
    // Baseline for a counter that runs from the opening of the connection, so rows written while
    // the hub was opened do not count as the continuation's.
    int changesBefore = 0;
};

// SQLite calls this as a statement starts and, for this kind of event, passes the SQL text as the
// last argument.
int reportAfterFirstChange(unsigned, void* context, void*, void* sql) {
    auto* watch = static_cast<AfterFirstChange*>(context);
    const std::string_view text = static_cast<const char*>(sql);
    // Stopping at a commit would prove little: if the two plans were written in separate
    // transactions, the kill would come before the first one was durable, and the catalog would
    // look untouched. Letting the commit through moves the kill to the next statement, between the
    // two writes.
    const bool committing = text.starts_with("COMMIT") || text.starts_with("END") || text.starts_with("RELEASE");
    if (sqlite3_total_changes(watch->db) > watch->changesBefore && !committing)
        test::reportReadyAndWait(watch->ready);
    return 0;
}

TEST_F(PlanContinuationTest, KilledBetweenItsTwoWritesLeavesExactlyOneOpenPlan) {
    const BackupPlan old = fullPlanOnA();
    const bool killed = test::killWhenReady([&](int ready) {
        // The child opens its own hub on the same folder, since an SQLite connection must not be
        // carried across a fork.
        StorageHub child(hubFolder, access, facts);
        AfterFirstChange watch;
        watch.ready = ready;
        // The hook stays on this connection after read returns and sees the statements of
        // continuePlan if they run on the same one. If they did not, the child would end by itself
        // and the assertion below would report it.
        child.catalog().db().read([&](SQLiteDatabase& db) {
            watch.db = db.handle();
            watch.changesBefore = sqlite3_total_changes(db.handle());
            sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, reportAfterFirstChange, &watch);
        });
        child.continuePlan(old.id(), b, space, clock);
    });
    ASSERT_TRUE(killed) << "the continuation ended without writing";

    const auto openPlans = [&] {
        std::vector<BackupPlan> open;
        for (BackupPlan& plan : hub->catalog().backupPlans())
            if (plan.isOpen()) open.push_back(std::move(plan));
        return open;
    };
    // Closing the old plan first in a write of its own would leave none open after the kill, and
    // storing the successor first would leave two. The next line adds that the open one is the old
    // plan, unchanged.
    ASSERT_EQ(openPlans().size(), 1u);
    EXPECT_EQ(openPlans()[0], old);

    // Nothing stands in the way of continuing it again.
    const BackupPlan next = hub->continuePlan(old.id(), b, space, clock);
    EXPECT_EQ(openPlans(), std::vector<BackupPlan>{next});
}

} // namespace
} // namespace pelorin
