// The native storage controller over a real hub, a generated library and
// destination folders on fake volumes: creation on an existing hub, real
// backups started, paused, resumed and filling a drive, the floor setting,
// the offline test, adopting an older backup by hand, names and summaries.

#include "App/Controllers/NativeStorageController.h"

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "FakePhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using PlanState = BackupPlan::State;
using Phase = BackupProgress::Phase::Kind;

// Two to the 40th bytes, 1,099,511,627,776: far above the 30 GB floor of this computer's disk, so
// a volume given this much free space does not hold a run up.
constexpr int64_t kTerabyte = int64_t(1) << 40;

using test::processUntil;

// The result of the parse is dereferenced unchecked, so the text must be a valid ISO 8601 date
// such as "2021-01-01T00:00:00Z".
Date isoDate(const char* text) { return *Date::parseISO8601(text, false); }

/// One slot of whole days from `from` through `through` (UTC).
BackupPlan::Slot slotOf(const char* key, const char* from, const char* through) {
    // Both the dates and the calendar are UTC, so the days a slot covers do not shift with the
    // time zone of the machine that runs the tests.
    return BackupPlan::Slot(key, key, BackupSelection::days(isoDate(from), isoDate(through), Calendar::gregorianUTC(), false),
                            0);
}

// One generated library serves the whole suite, while the hub, the drive, the settings and the
// clocks are made afresh for each test. Tests store plans straight into the hub's catalog, build a
// controller over it and turn the event loop until the outcome shows. A controller is a local of
// its test, so it is gone before the hub and settings it was built on.
class NativeStorageControllerTest : public ::testing::Test {
protected:
    /// 24 dated photos over 2021 to 2024; each download waits a little, so a
    /// run lasts long enough to be paused in the middle.
    static void SetUpTestSuite() {
        // The folder comes first because the source is built on its path. A derived fixture
        // inherits this step and runs it again for its own suite, which overwrites the pointers
        // that the previous teardown deleted.
        libraryFolder_ = new test::TempDir();
        // With 24 photos at 15 ms a download, the waits add up to about 360 ms. That is the window
        // in which a test can see a run copying and still pause or destroy it.
        library_ = new FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), test::libraryID,
                                          libraryFolder_->path(), 24, 0, 0, std::chrono::milliseconds(15));
    }
    static void TearDownTestSuite() {
        // Reverse order of creation: the source was built on the folder's path, so it goes before
        // the folder does.
        delete library_;
        delete libraryFolder_;
    }

    // Members are initialised in the order they are declared, and the next ones build on the
    // earlier: the bookmarks come from the volumes, and the access takes the bookmarks. Moving one
    // above what it uses would read an object not yet constructed.
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    fs::path hubFolder = volumes.mountPoint("A") / "home" / "Library Hub";
    fs::path drive = volumes.mountPoint("A") / "Photo Drive";
    std::shared_ptr<ScriptedVolumeInfo> volumeInfo = std::make_shared<ScriptedVolumeInfo>();
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    // A pointer, because the hub can be built only in SetUp, once its folder exists and its
    // catalog names the source library.
    std::unique_ptr<StorageHub> hub;
    test::TempDir settingsFolder;
    std::unique_ptr<SettingsStore> settings;
    // Scripted, so a test decides the creation time of a plan made by Back Up Now. Setting it to
    // 6,000 makes that plan newer than the stored ones, which are created at 5,000 by default.
    ScriptedWallClock wallClock;
    SystemBootClock bootClock;
    UUID destination;
    // The folder that stands for this computer's disk lies on the same fake volume as the drive.
    // The two still get separate free-space readings, because the script is keyed by these paths.
    fs::path macDisk = volumes.mountPoint("A") / "home";

    void SetUp() override {
        // The hub belongs to the generated library.
        fs::create_directories(hubFolder);
        // The temporary catalog is destroyed at the end of this statement, before the hub opens
        // the same file below and finds its source library already set. Plans and chunks in the
        // tests take their library from that value.
        Catalog(test::systemFiles(), hubFolder / "hub.sqlite")
            .setMeta(StorageHub::sourceLibraryKey, test::libraryID.uuidString());
        // These facts say half a terabyte is available, while the space script below says a whole
        // one. The difference shows which provider a figure came from: summaries read the facts,
        // the disk readings read the script.
        volumeInfo->set(volumes.mountPoint("A"), VolumeFacts{.name = "Archive", .totalBytes = kTerabyte,
                                                             .availableBytes = kTerabyte / 2, .isInternal = false});
        hub = std::make_unique<StorageHub>(hubFolder, access, volumeInfo);
        fs::create_directories(drive);
        // The identifier is taken from the result of registering the drive rather than fixed
        // beforehand, so tests must compare against this member.
        destination = hub->addDestination(drive, "Photo Drive").root.identity.destinationID;
        // Both the drive and this computer's disk start with ample room. A test that wants a full
        // drive or a wait for space lowers one of them itself.
        space->set(drive, ScriptedVolumeSpace::Volume::free(kTerabyte));
        space->set(macDisk, ScriptedVolumeSpace::Volume::free(kTerabyte));
        settings = std::make_unique<SettingsStore>(test::systemFiles(), test::systemIdentifiers(),
                                                   settingsFolder.path() / "settings.json");
    }

    // A null source means the suite's shared library. The first refresh is still under way on
    // return, so the lists are empty until the event loop has run; use makeRefreshedController
    // when a test needs them filled.
    std::unique_ptr<NativeStorageController> makeController(NativeBackupSource* source = nullptr) {
        NativeStorageController::Services services{
            access, archiveResourceExporter(test::systemFiles(), test::systemIdentifiers()), space, volumeInfo,
            wallClock, bootClock};
        return std::make_unique<NativeStorageController>(*hub, source ? *source : *library_, true, *settings,
                                                         std::move(services),
                                                         std::vector<WatchedVolume>{{"This Mac", macDisk}},
                                                         std::nullopt, 0.01, 1200);
    }

    /// A controller whose first refresh has arrived.
    std::unique_ptr<NativeStorageController> makeRefreshedController(NativeBackupSource* source = nullptr) {
        auto controller = makeController(source);
        // Attaching the spy after construction is early enough because the refresh reaches this
        // thread through the event loop, which does not turn until the wait below.
        QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
        // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns
        // a value. After a timeout the test goes on with a controller that has not been refreshed.
        EXPECT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
        return controller;
    }

    /// A stored plan of the whole library in two slots onto `onto`.
    BackupPlan storePlan(const UUID& onto, double createdAt = 5'000, int64_t reserve = 1'000) {
        // The two slots together span 2021 to 2024, so a finished run stores all 24 photos in two
        // chunks. The creation time sets the plan's place in the controller's list, which is
        // newest first.
        const BackupPlan plan("Everything", hub->sourceLibraryID(), onto, BackupSelection::all(),
                              {slotOf("2021-2022", "2021-01-01T00:00:00Z", "2022-12-31T00:00:00Z"),
                               slotOf("2023-2024", "2023-01-01T00:00:00Z", "2024-12-31T00:00:00Z")},
                              false, reserve, BackupOrder::oldestFirst, Date(createdAt), test::systemIdentifiers());
        // Saved behind the controller's back: its list shows the plan after its next refresh. That
        // is why tests store their plans before they make the controller.
        hub->catalog().saveBackupPlan(plan);
        return plan;
    }

    // Reads the hub's catalog and not the controller's list, so a test can check what was saved
    // before the list catches up. The plan must exist, as the result is dereferenced unchecked.
    BackupPlan stored(const UUID& planID) { return *hub->catalog().backupPlan(planID); }

    /// A complete plan of the whole library that covered only its first two
    /// years, run by `controller` to its end: the rest is not on the drive yet.
    BackupPlan backUpFirstTwoYears(NativeStorageController& controller) {
        // The selection is the whole library but the one slot ends with 2022, so the plan
        // completes while 2023 and 2024 are still missing. Newest first differs from the order
        // storePlan uses, which lets a test see that a follow-up plan inherits it.
        const BackupPlan first("Everything", hub->sourceLibraryID(), destination, BackupSelection::all(),
                               {slotOf("2021-2022", "2021-01-01T00:00:00Z", "2022-12-31T00:00:00Z")}, false, 1'000,
                               BackupOrder::newestFirst, Date(5'000), test::systemIdentifiers());
        hub->catalog().saveBackupPlan(first);
        controller.start(first.id());
        EXPECT_TRUE(processUntil([&] { return controller.progress().phase.kind == Phase::complete; }));
        // The final progress report and the reloaded plan list arrive separately. Without this
        // second wait a caller could still see the plan in its earlier state.
        EXPECT_TRUE(processUntil([&] { return controller.plans()[0].state == PlanState::complete; }));
        return first;
    }

    // Static, because the test framework makes a new fixture object for each test and these two
    // must outlive it.
    static FixturePhotoSource* library_;
    static test::TempDir* libraryFolder_;
};

FixturePhotoSource* NativeStorageControllerTest::library_ = nullptr;
test::TempDir* NativeStorageControllerTest::libraryFolder_ = nullptr;

TEST_F(NativeStorageControllerTest, CreationShowsNothingUntilTheWorkersResultArrivesThenTheHubAsItIs) {
    // The older plan is stored first, so the order expected below, newest first, can't come from
    // the order of insertion.
    const BackupPlan older = storePlan(destination, 1'000);
    const BackupPlan newer = storePlan(destination, 2'000);
    settings->setInteger("internalDiskFloorGB", 40);

    // No events are processed between this call and the wait further down, so a result the worker
    // has ready can't slip in before the empty lists are checked.
    auto controller = makeController();
    // Nothing slow ran on this thread: the lists wait for the worker.
    EXPECT_TRUE(controller->statuses().empty() && controller->plans().empty() && controller->macDisks().empty());
    EXPECT_EQ(controller->progress(), BackupProgress{});
    EXPECT_EQ(controller->progress().resourcesPerAsset, 1.0);
    EXPECT_FALSE(controller->isRunning() || controller->lastError() || controller->legacyImport());
    // The floor is already there without a refresh: it is read from the settings while the
    // controller is being created, unlike the lists.
    EXPECT_EQ(controller->macFloorGB(), 40);

    QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
    ASSERT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
    ASSERT_EQ(controller->statuses().size(), 1u);
    EXPECT_TRUE(controller->statuses()[0].isOnline);
    EXPECT_EQ(controller->onlineDestinationIDs(), std::set<UUID>{destination});
    EXPECT_EQ(controller->status(destination), controller->statuses()[0]);
    EXPECT_FALSE(controller->status(test::libraryID)) << "an unregistered destination has no status";
    ASSERT_EQ(controller->plans().size(), 2u);
    EXPECT_EQ(controller->plans()[0].id(), newer.id()) << "newest first";
    EXPECT_EQ(controller->plans()[1].id(), older.id());
    // The whole terabyte is the scripted free space. The volume facts would have given half of it.
    EXPECT_EQ(controller->macDisks(), (std::vector<VolumeReading>{{"This Mac", kTerabyte}}));
}

TEST_F(NativeStorageControllerTest, ALaunchImportsWhatAConnectedDriveHoldsThatTheHubLost) {
    const BackupPlan plan = storePlan(destination);
    {
        // The block ends the first controller before the rows are deleted, so the second one
        // starts over a hub that nothing else is working on.
        auto controller = makeRefreshedController();
        controller->start(plan.id());
        ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::complete; }));
    }
    // The hub loses its copy of what the drive holds.
    hub->catalog().db().write([](SQLiteDatabase& db) {
        // Just the records of copies go: the drive stays registered and its files are untouched,
        // which is what leaves something to import.
        db.execute("DELETE FROM resourceReplica; DELETE FROM backupChunk; DELETE FROM asset");
    });
    ASSERT_EQ(hub->catalog().count(), 0);

    auto controller = makeRefreshedController();
    // Checked straight after the first refresh, so the import must be finished by the time that
    // refresh is announced. The figures match the run above: 24 photos, and one chunk for each of
    // the plan's two slots.
    EXPECT_EQ(hub->catalog().count(), 24);
    EXPECT_EQ(hub->catalog().chunks().size(), 2u);
}

TEST_F(NativeStorageControllerTest, ARealBackupIsFollowedOnTheMainThreadPausedAndResumedToItsEnd) {
    const BackupPlan plan = storePlan(destination);
    auto controller = makeRefreshedController();

    std::vector<Phase> phases;
    bool offMainThread = false;
    // Connected without a receiver object, so the function runs on whichever thread emits the
    // signal. That is what makes the thread comparison meaningful; a receiver could have moved the
    // call to the main thread and hidden a wrong emitter.
    QObject::connect(controller.get(), &NativeStorageController::progressChanged, [&] {
        offMainThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        phases.push_back(controller->progress().phase.kind);
    });

    controller->start(plan.id());
    // Waiting for a first finished resource, not just for the copying phase, makes sure the pause
    // below interrupts a run that has already stored something.
    ASSERT_TRUE(processUntil([&] {
        return controller->progress().phase.kind == Phase::copying && controller->progress().resourcesDone > 0;
    }));
    EXPECT_TRUE(controller->isRunning());
    EXPECT_EQ(controller->progress().planID, plan.id());
    const BackupPlan running = stored(plan.id());
    ASSERT_EQ(running.state, PlanState::running);
    EXPECT_FALSE(controller->isInterrupted(running)) << "the plan that runs here is not interrupted";

    // Its destination cannot be forgotten while it runs; nor can it be removed.
    controller->forget(destination);
    EXPECT_EQ(controller->lastError(), "A backup to this destination is running. Pause it first.");
    // Removing the running plan is ignored: the plan is still in the catalog right afterwards.
    controller->removePlan(plan.id());
    EXPECT_TRUE(hub->catalog().backupPlan(plan.id()));
    EXPECT_EQ(hub->destinations().size(), 1u);

    controller->pause();
    ASSERT_TRUE(processUntil([&] { return !controller->isRunning(); }));
    EXPECT_EQ(controller->progress().phase.kind, Phase::paused);
    EXPECT_EQ(stored(plan.id()).state, PlanState::paused);
    // The list is reloaded after the run has ended, so it can lag behind the catalog checked
    // above. The test goes on to resume once the list too shows the plan as paused.
    ASSERT_TRUE(processUntil([&] { return !controller->plans().empty() && controller->plans()[0].state == PlanState::paused; }));

    controller->resumeLatest();
    EXPECT_FALSE(controller->lastError()) << "a start clears the last error";
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::complete; }));
    EXPECT_FALSE(controller->isRunning());
    ASSERT_TRUE(processUntil([&] { return controller->plans()[0].state == PlanState::complete; }));
    EXPECT_EQ(stored(plan.id()).state, PlanState::complete);
    EXPECT_EQ(hub->catalog().count(), 24);

    EXPECT_FALSE(offMainThread) << "every report is applied on the main thread";
    EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::copying), phases.end());
    EXPECT_NE(std::find(phases.begin(), phases.end(), Phase::paused), phases.end());
    // Nothing is left to resume.
    controller->resumeLatest();
    QCoreApplication::processEvents();
    EXPECT_FALSE(controller->isRunning());
}

TEST_F(NativeStorageControllerTest, AControllerDestroyedMidRunStopsTheRunAndItsLateReportsAreDropped) {
    const BackupPlan plan = storePlan(destination);
    {
        // The controller lives in this block so that it is destroyed while the run is copying. The
        // wait for that phase keeps the destruction from falling before the run or after it.
        auto controller = makeRefreshedController();
        controller->start(plan.id());
        ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::copying; }));
    }
    // Whatever the runner posted before it stopped dies with the controller.
    QCoreApplication::processEvents();
    // Nothing waits for the runner after the block, so the plan can read as paused here only if
    // destroying the controller stopped the run and let it save its state first.
    EXPECT_EQ(stored(plan.id()).state, PlanState::paused);
}

TEST_F(NativeStorageControllerTest, ARunWaitingForThisComputersDiskStaysRunningAndShowsTheReading) {
    space->set(macDisk, ScriptedVolumeSpace::Volume::free(10'000'000'000));  // below the floor of 30 GB
    const BackupPlan plan = storePlan(destination);
    auto controller = makeRefreshedController();
    // Lowered again after the first refresh has shown 10 GB. The run then reports 9 GB, a reading
    // that differs from the one on display, and that difference makes the controller read the
    // disks again.
    space->set(macDisk, ScriptedVolumeSpace::Volume::free(9'000'000'000));

    controller->start(plan.id());
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::waitingForSpace; }));
    EXPECT_TRUE(controller->isRunning());
    // The report's reading differs from the one shown, so the disks are read again.
    EXPECT_EQ(controller->macDisks(), (std::vector<VolumeReading>{{"This Mac", 9'000'000'000}}));

    // Room returns while the run waits, and it goes on by itself with no second start. A terabyte
    // is well above the 30 GB floor even with the guard's 5 GB of hysteresis added.
    space->set(macDisk, ScriptedVolumeSpace::Volume::free(kTerabyte));
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::complete; }));
    EXPECT_FALSE(controller->isRunning());
}

TEST_F(NativeStorageControllerTest, AFullDriveEndsTheRunAndItsPlanWaitsForTheDriveFullCard) {
    // With 2,000 bytes free and a reserve of 1,000 in the plan, there is too little room for the
    // 24 photos, so the run ends in the drive-full phase.
    space->set(drive, ScriptedVolumeSpace::Volume::free(2'000));
    const BackupPlan plan = storePlan(destination);
    auto controller = makeRefreshedController();
    // An error is planted beforehand, so its absence after the run shows both that the start
    // cleared it and that the full drive did not put a new one in its place.
    controller->setLastError(QString("earlier"));

    controller->start(plan.id());
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::driveFull; }));
    EXPECT_EQ(controller->progress().phase.text, "Photo Drive");
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(controller->lastError()) << "the sentence is read from the report, not copied";
    ASSERT_TRUE(processUntil([&] { return controller->driveFullPlan().has_value(); }));
    EXPECT_EQ(controller->driveFullPlan()->id(), plan.id());

    // Resuming leaves a full drive to its card.
    QSignalSpy progressed(controller.get(), &NativeStorageController::progressChanged);
    controller->resumeLatest();
    QCoreApplication::processEvents();
    EXPECT_EQ(progressed.count(), 0);
}

TEST_F(NativeStorageControllerTest, ResumingStartsTheNewestOpenPlanNotWaitingOnAFullDriveAndABusyRunnerIsASentence) {
    const auto storeIn = [&](PlanState state, double createdAt) {
        // The plan is saved twice, first as storePlan makes it and then with the wanted state. The
        // second save replaces the first because both carry the same identifier.
        BackupPlan plan = storePlan(destination, createdAt);
        plan.state = state;
        hub->catalog().saveBackupPlan(plan);
        return plan;
    };
    // The plan to resume is the oldest of the three. Going back from the newest, the complete one
    // at 3,000 and the drive-full one at 2,000 are both passed over before the paused one at 1,000
    // is chosen, so creation time alone would pick wrongly.
    const BackupPlan paused = storeIn(PlanState::paused, 1'000);
    storeIn(PlanState::driveFull, 2'000);
    storeIn(PlanState::complete, 3'000);
    auto controller = makeRefreshedController();

    controller->resumeLatest();
    // Waiting for the plan identifier as well as the running flag keeps the next check from
    // reading a progress that does not name its plan yet.
    ASSERT_TRUE(processUntil([&] { return controller->isRunning() && controller->progress().planID; }));
    EXPECT_EQ(controller->progress().planID, paused.id());

    // A second start while the runner works is refused by the runner.
    controller->start(paused.id());
    // This refusal comes from the runner, so it has to travel back through the event loop. The
    // refused forgetting of a destination in use, in the earlier test, needs no such wait.
    ASSERT_TRUE(processUntil([&] { return controller->lastError().has_value(); }));
    EXPECT_EQ(*controller->lastError(),
              QString::fromStdString(NativeStorageError::describe(NativeStorageError(NativeStorageError::Code::busy))));
    controller->pause();
    ASSERT_TRUE(processUntil([&] { return !controller->isRunning(); }));
}

TEST_F(NativeStorageControllerTest, BackUpNowCopiesWhatTheCompletePlansSelectionStillLacksOrSaysAllIsBackedUp) {
    auto controller = makeRefreshedController();
    const BackupPlan first = backUpFirstTwoYears(*controller);
    const int64_t before = hub->catalog().count();
    // The bounds state what the rest of the test needs, that something is stored and something is
    // missing, without fixing how many of the photos fall in the first two years.
    ASSERT_GT(before, 0);
    ASSERT_LT(before, 24);
    // Later than the first plan's creation time of 5,000, so the plan made by Back Up Now is the
    // newer of the two.
    wallClock.set(std::chrono::system_clock::time_point(std::chrono::seconds(6'000)));

    controller->backUpNow("en_US");
    // The new plan takes the finished one's place in the list.
    ASSERT_TRUE(processUntil([&] { return controller->plans().size() == 1u && controller->plans()[0].id() != first.id() &&
                                          !controller->isRunning() &&
                                          controller->plans()[0].state == PlanState::complete; }))
        << controller->lastError().value_or(controller->notice().value_or("")).toStdString() << " "
        << controller->plans().size();
    EXPECT_EQ(hub->catalog().count(), 24) << "the months not yet stored were copied";
    const BackupPlan& again = controller->plans()[0];
    EXPECT_EQ(again.destinationID(), destination);
    EXPECT_EQ(again.selection(), first.selection());
    EXPECT_EQ(again.name, first.name);
    EXPECT_EQ(again.runOrder(), BackupOrder::newestFirst);
    // The follow-up plan keeps the selection of the whole library, so what was left out can be
    // seen in its slots alone. Their identifiers begin with the year, and none may belong to the
    // years already stored.
    for (const BackupPlan::Slot& slot : again.slots) {
        EXPECT_FALSE(slot.id.starts_with("2021") || slot.id.starts_with("2022")) << slot.id << " was stored already";
    }
    EXPECT_FALSE(controller->notice());

    // Nothing new: no plan, a word for a moment instead.
    QSignalSpy noticed(controller.get(), &NativeStorageController::noticeChanged);
    controller->backUpNow("en_US");
    ASSERT_TRUE(processUntil([&] { return controller->notice().has_value(); }));
    EXPECT_EQ(*controller->notice(), QStringLiteral("Everything is backed up."));
    EXPECT_FALSE(controller->isRunning());
    controller->refresh();
    ASSERT_TRUE(processUntil([&] { return noticed.count() >= 1; }));
    EXPECT_EQ(controller->plans().size(), 1u) << "nothing new plans nothing";
    EXPECT_FALSE(controller->lastError());
}

// The second day's Back Up Now meets a drive whose folder of backup records
// was replaced by a link to a folder elsewhere: the run stops, and what the
// Backup page shows names the drive, says what is wrong, and says that what
// was already written stays (this run had begun writing to the drive).
TEST_F(NativeStorageControllerTest, ADriveRefusedPartwayThroughARunIsToldByItsNameAndWhatItKeeps) {
    auto controller = makeRefreshedController();
    // This run gives the drive a folder of backup records to replace, and leaves a complete plan
    // with photos still missing for Back Up Now to continue.
    backUpFirstTwoYears(*controller);

    const test::TempDir elsewhere;
    // The records are copied in full before the link is made, so the link leads to the same
    // contents as before. The refusal can then be put down to the link itself and not to missing
    // records.
    fs::copy(drive / "chunks", elsewhere.path() / "chunks", fs::copy_options::recursive);
    fs::remove_all(drive / "chunks");
    fs::create_directory_symlink(elsewhere.path() / "chunks", drive / "chunks");
    // The names are listed before the run, to be compared with those found after it. A record
    // written through the link would add one.
    const std::vector<std::string> before = test::namesIn(elsewhere.path() / "chunks");
    wallClock.set(std::chrono::system_clock::time_point(std::chrono::seconds(6'000)));

    controller->backUpNow("en_US");
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::failed; }))
        << controller->lastError().value_or(controller->notice().value_or("")).toStdString();
    const std::string shown = controller->progress().phase.text;
    EXPECT_EQ(shown,
              "The backup on \u201CPhoto Drive\u201D can't be used: a file on it is a link or not a plain file, and "
              "is never followed. What this backup copied and verified on it so far is kept.");
    // The progress report comes first and the list follows with a later refresh, so the plan's
    // state is waited for before its stored sentence is compared.
    ASSERT_TRUE(processUntil([&] { return controller->plans()[0].state == PlanState::failed; }));
    EXPECT_EQ(controller->plans()[0].lastError, shown) << "the plan keeps the sentence the page shows";
    EXPECT_EQ(test::namesIn(elsewhere.path() / "chunks"), before) << "nothing was written through the link";
}

TEST_F(NativeStorageControllerTest, InterruptedPlansRemovalAndForgettingWithoutARun) {
    BackupPlan interrupted = storePlan(destination, 1'000);
    // Marked as running by hand while no runner works on it, which is the state a process killed
    // in the middle of a run leaves behind.
    interrupted.state = PlanState::running;
    hub->catalog().saveBackupPlan(interrupted);
    BackupPlan paused = storePlan(destination, 2'000);
    paused.state = PlanState::paused;
    hub->catalog().saveBackupPlan(paused);
    auto controller = makeRefreshedController();

    EXPECT_TRUE(controller->isInterrupted(interrupted)) << "stored as running, but nothing runs";
    EXPECT_FALSE(controller->isInterrupted(paused));

    // Attached after the first refresh has arrived, so the wait below is for a refresh that
    // follows the removal.
    QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
    controller->removePlan(paused.id());
    ASSERT_TRUE(processUntil([&] { return refreshed.count() > 0; }));
    ASSERT_EQ(controller->plans().size(), 1u);
    EXPECT_EQ(controller->plans()[0].id(), interrupted.id());

    // The library's identifier serves as one that belongs to no destination. The error comes back
    // later, through the event loop.
    controller->forget(test::libraryID);
    const QString unknown = QString::fromStdString(
        NativeStorageError::describe(NativeStorageError(NativeStorageError::Code::unknownDestination)));
    ASSERT_TRUE(processUntil([&] { return controller->lastError() == unknown; }));
    // The interrupted plan still names this destination and is stored as running. Forgetting
    // succeeds all the same, because what blocks it is a run in this controller and not a stored
    // state.
    controller->forget(destination);
    ASSERT_TRUE(processUntil([&] { return controller->statuses().empty(); }));
    EXPECT_TRUE(hub->destinations().empty());
}

TEST_F(NativeStorageControllerTest, TheFloorLoadsAndAssignsByItsOwnRules) {
    struct Load {
        std::optional<int64_t> stored;
        int64_t loaded;
    };
    // A missing, zero or negative setting loads as the default of 30. A positive one below 15 is
    // raised to 15, as 7 is here, and from 15 upwards the value is kept.
    for (const Load& c : {Load{std::nullopt, 30}, Load{7, 15}, Load{15, 15}, Load{16, 16}, Load{-3, 30}, Load{0, 30}}) {
        if (c.stored) settings->setInteger("internalDiskFloorGB", *c.stored);
        else settings->remove("internalDiskFloorGB");
        // The setting is read when a controller is created, so each case needs a new one.
        EXPECT_EQ(makeController()->macFloorGB(), c.loaded) << c.stored.value_or(-999);
    }

    settings->remove("internalDiskFloorGB");
    auto controller = makeRefreshedController();
    EXPECT_FALSE(settings->integer("internalDiskFloorGB")) << "loading writes nothing";
    QSignalSpy changed(controller.get(), &NativeStorageController::macFloorGBChanged);
    struct Assign {
        int64_t value;
        int64_t kept;
        int signals;
    };
    // The rows build on one another, since a signal depends on the floor before it. From the
    // loaded 30, assigning 10 gives 15 and signals; 0 and 15 leave it at 15 in silence; 50
    // signals, and so does -4, which goes back to 15. Unlike loading, assigning zero or less gives
    // the minimum and not the default.
    for (const Assign& c : {Assign{10, 15, 1}, Assign{0, 15, 0}, Assign{15, 15, 0}, Assign{50, 50, 1}, Assign{-4, 15, 1}}) {
        changed.clear();
        controller->setMacFloorGB(c.value);
        EXPECT_EQ(controller->macFloorGB(), c.kept) << c.value;
        EXPECT_EQ(settings->integer("internalDiskFloorGB"), c.kept) << c.value;
        EXPECT_EQ(changed.count(), c.signals) << c.value;
        // The floor is counted in decimal gigabytes, so 15 becomes 15,000,000,000 bytes. The
        // hysteresis stays at 5,000,000,000 whatever the floor.
        EXPECT_EQ(controller->makeGuard().policy().floorBytes, c.kept * 1'000'000'000) << c.value;
        EXPECT_EQ(controller->makeGuard().policy().hysteresisBytes, 5'000'000'000) << c.value;
        // The runner gets its guard from a queued call.
        QCoreApplication::processEvents();
        ASSERT_TRUE(controller->runner().currentDiskGuard());
        EXPECT_EQ(controller->runner().currentDiskGuard()->policy().floorBytes, c.kept * 1'000'000'000) << c.value;
    }

    // A new reading of this computer's disk shows at the next assignment.
    space->set(macDisk, ScriptedVolumeSpace::Volume::free(12'345));
    // The floor is already 15 after the last row, so even an assignment that changes nothing makes
    // the controller read the disk again.
    controller->setMacFloorGB(15);
    EXPECT_TRUE(processUntil([&] { return controller->macDisks() == std::vector<VolumeReading>{{"This Mac", 12'345}}; }));
}

/// Holds the hub's catalog (its operations run one at a time) from another
/// thread until released or for at most `limit`, as a long write of a
/// running backup or a catalog on a slow disk would.
class BusyCatalog {
public:
    // Returns once the catalog is really held: the callback signals from inside the catalog's
    // operation and the constructor waits for that signal. Without the wait, a click could reach
    // the catalog before this thread did and the test would prove nothing.
    BusyCatalog(Catalog& catalog, const UUID& library, const UUID& destination, std::chrono::seconds limit) {
        std::promise<void> holding;
        auto held = holding.get_future();
        thread_ = std::thread([&catalog, library, destination, limit, holding = std::move(holding),
                               released = release_.get_future()]() mutable {
            catalog.readStoredCopies(library, destination, 1, [&](Catalog::StoredCopies&) {
                holding.set_value();
                // Staying inside the callback is what keeps the catalog busy. The limit frees it
                // even when nobody calls release, so a click that does wait for the catalog makes
                // the test fail and not hang.
                released.wait_for(limit);
            });
        });
        held.wait();
    }
    ~BusyCatalog() { release(); }
    void release() {
        // Makes a second call harmless. The destructor calls this again after an explicit release,
        // and setting the promise twice would throw; once joined, the thread is no longer
        // joinable.
        if (!thread_.joinable()) return;
        release_.set_value();
        // After the join the catalog's operation is over, so the caller can count on the catalog
        // being free when this returns.
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
};

/// This computer's disk as a mount that stops answering while closed.
class HangingSpace final : public VolumeSpaceProvider {
public:
    explicit HangingSpace(std::shared_ptr<ScriptedVolumeSpace> inner) : inner_(std::move(inner)) {}
    std::optional<int64_t> availableBytes(const fs::path& location) const override {
        // Blocks the calling thread while the mount is closed, then passes the question on to the
        // script.
        wait();
        return inner_->availableBytes(location);
    }
    std::optional<std::string> volumeIdentifier(const fs::path& location) const override {
        // Answers without waiting: just the question about free space hangs in this fake.
        return inner_->volumeIdentifier(location);
    }
    // Wakes nobody, since waiting threads are interested in the opening alone.
    void close() { std::lock_guard guard(mutex_); open_ = false; }
    void open() {
        { std::lock_guard guard(mutex_); open_ = true; }
        opened_.notify_all();
    }

private:
    void wait() const {
        std::unique_lock guard(mutex_);
        // Gives up after five seconds and lets the reading go on, so a forgotten opening can't
        // hang the test. That is still longer than the two seconds a click may take, so a click
        // caught here is noticed.
        opened_.wait_for(guard, std::chrono::seconds(5), [&] { return open_; });
    }
    std::shared_ptr<ScriptedVolumeSpace> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = true;
};

// A click is timed while the catalog or the disk is held by something else. It must return quickly
// and leave its work to be done once the obstacle is gone, which the waits after each release
// confirm.
TEST_F(NativeStorageControllerTest, TheWindowsClicksNeverWaitForTheCatalogOrADisk) {
    const BackupPlan first = storePlan(destination, 1'000);
    const BackupPlan second = storePlan(destination, 2'000);
    const auto hanging = std::make_shared<HangingSpace>(space);
    NativeStorageController::Services services{access, archiveResourceExporter(test::systemFiles(), test::systemIdentifiers()),
                                               hanging, volumeInfo, wallClock, bootClock};
    // Built by hand and not with makeController, which would pass the plain space script in place
    // of the hanging one.
    NativeStorageController controller(*hub, *library_, true, *settings, std::move(services),
                                       std::vector<WatchedVolume>{{"This Mac", macDisk}}, std::nullopt, 0.01, 1200);
    ASSERT_TRUE(processUntil([&] { return controller.plans().size() == 2; }));
    // The limit of two seconds lies below the five for which the catalog or the disk can be held.
    // Since the release comes after the click, a click that waited would take about five seconds
    // and fail here.
    const auto quick = [](const char* what, const std::function<void()>& click) {
        const auto began = std::chrono::steady_clock::now();
        click();
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2)) << what << " waited";
    };

    {
        BusyCatalog busy(hub->catalog(), hub->sourceLibraryID(), destination, std::chrono::seconds(5));
        quick("Remove", [&] { controller.removePlan(second.id()); });
        quick("Start", [&] {
            controller.start(first.id());
            // Turning the event loop inside the timed part also catches work that the click merely
            // queued for this same thread.
            QCoreApplication::processEvents();
        });
        // The start can't have taken effect yet, because the catalog is still held.
        EXPECT_FALSE(controller.isRunning());
        busy.release();
        // Both clicks made while the catalog was held must have their effect: one plan is removed,
        // and the other runs to its end.
        ASSERT_TRUE(processUntil([&] { return !controller.isRunning() && controller.plans().size() == 1 &&
                                              controller.progress().phase.kind == Phase::complete; }));
        EXPECT_EQ(controller.plans()[0].id(), first.id());
    }
    // Forgetting is refused while a backup to the destination runs, so the next click would meet
    // that refusal if the runner were still finishing.
    controller.runner().waitUntilIdle();  // the run's last report may come before its end
    {
        BusyCatalog busy(hub->catalog(), hub->sourceLibraryID(), destination, std::chrono::seconds(5));
        quick("Forget", [&] {
            controller.forget(destination);
            QCoreApplication::processEvents();
        });
        busy.release();
        ASSERT_TRUE(processUntil([&] { return controller.statuses().empty(); }))
            << controller.lastError().value_or("").toStdString();
        EXPECT_FALSE(controller.lastError());
    }

    // Changing the floor also makes the controller read this computer's disk, and that reading now
    // hangs. The new floor must show at once regardless.
    hanging->close();
    quick("Keep free", [&] {
        controller.setMacFloorGB(40);
        QCoreApplication::processEvents();
    });
    EXPECT_EQ(controller.macFloorGB(), 40);
    // Opened before the controller is destroyed at the end of the test, so a reading still in
    // progress can finish without sitting out its five seconds.
    hanging->open();
}

TEST_F(NativeStorageControllerTest, AnItemIsOfflineOnlyWhenItsCopiesAllLieOnDisconnectedDrives) {
    fs::create_directories(volumes.mountPoint("A") / "Second");
    const UUID second = hub->addDestination(volumes.mountPoint("A") / "Second", "Second").root.identity.destinationID;
    // The destination listed first holds many copies and goes away; the
    // other stays connected with one copy.
    const bool firstIsPrimary = destination.uuidString() < second.uuidString();
    const UUID away = firstIsPrimary ? destination : second;
    const UUID here = firstIsPrimary ? second : destination;
    const fs::path awayFolder = away == destination ? drive : volumes.mountPoint("A") / "Second";

    // Builds a finished chunk directly in memory and imports it into the hub, with no run and no
    // files on the drive. The steps follow a chunk's life: begun, its members recorded as
    // verified, completed, then imported.
    const auto completeChunk = [&](const UUID& onto, const std::vector<std::string>& ids) {
        std::vector<AssetRecord> members;
        for (const std::string& id : ids) members.push_back(test::makeAsset(id, 100));
        BackupChunk chunk(hub->sourceLibraryID(), onto, "Chunk", BackupSelection::all(), members, Date(1'000),
                          test::systemIdentifiers());
        chunk.begin();
        // Taken by value, because the metadata is filled in on the copy before it is recorded.
        for (AssetRecord member : members) {
            member.photoKitMetadata = MetadataValue::object({});
            for (auto& f : member.resources) f.embeddedMetadata = MetadataValue::string("verified");
            chunk.recordVerified(member);
        }
        chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2'000));
        hub->importIntoHub(chunk);
    };
    // The asset "crowded" ends up with 60 copies on the drive that goes away and one on the drive
    // that stays. A lookup that looked at just the first copies listed would miss the last one and
    // call the asset offline.
    for (int i = 0; i < 60; ++i) completeChunk(away, {"crowded", "awayOnly"});
    completeChunk(here, {"crowded", "hereOnly"});
    // Renaming the folder stands for unplugging the drive: nothing is found at the registered path
    // any more. It happens before the controller is made, so the first refresh already sees the
    // drive gone.
    fs::rename(awayFolder, awayFolder.string() + " unplugged");
    auto controller = makeRefreshedController();
    ASSERT_EQ(controller->onlineDestinationIDs(), std::set<UUID>{here});

    struct Case {
        const char* asset;
        bool offline;
    };
    // An asset without a copy anywhere is not offline, and one connected copy is enough to keep
    // "crowded" available. That leaves "awayOnly", whose copies are all on the missing drive.
    for (const Case& c : {Case{"nowhere", false}, Case{"awayOnly", true}, Case{"hereOnly", false},
                          Case{"crowded", false}})
        EXPECT_EQ(controller->isOffline(c.asset), c.offline) << c.asset;
}

TEST_F(NativeStorageControllerTest, ThePhotosAssessmentProbesOnlyThePhotoLibraryAndOneAtATime) {
    const PhotosStorageAssessment simulated(24, 3, 100, 400'000'000, 50'000'000'000, 30'000'000'000);
    {
        // Another source: a passed-in assessment is taken, nothing is probed.
        auto controller = makeController();
        controller->assessPhotosStorage(simulated);
        EXPECT_EQ(controller->photosAssessment(), simulated);
        EXPECT_FALSE(controller->assessingPhotos());
        controller->assessPhotosStorage();
        EXPECT_EQ(controller->photosAssessment(), simulated);
        EXPECT_FALSE(controller->assessingPhotos());
    }

    photos::FakePhotoLibrary photoLibrary;
    for (int i = 0; i < 10; ++i) {
        photos::PhotoAsset item;
        item.localIdentifier = "ITEM-" + std::to_string(i) + "/L0/001";
        item.mediaType = photos::MediaType::image;
        // The items are dated one day, 86,400 seconds, apart.
        item.creationDate = 1'700'000'000.0 + i * 86'400;
        photos::FakePhotoLibrary::Resource original;
        original.resource.type = 1;
        original.resource.originalFilename = "IMG_" + std::to_string(i) + ".JPG";
        original.bytes = "jpeg";
        photoLibrary.addItem(item, {original});
    }
    // The source gets the test's space script, which is where the free terabyte expected in the
    // assessment comes from.
    PhotoKitBackupSource photosSource(photoLibrary, {test::systemFiles(), test::systemIdentifiers(), wallClock, *space},
                                      test::libraryID, std::nullopt);
    auto controller = makeRefreshedController(&photosSource);
    controller->assessPhotosStorage();
    // The flag is set by the call itself, before events are processed, and that is how the second
    // call below is recognised as coming too early.
    EXPECT_TRUE(controller->assessingPhotos());
    controller->assessPhotosStorage(simulated);
    EXPECT_FALSE(controller->photosAssessment()) << "a call while one runs changes nothing";
    ASSERT_TRUE(processUntil([&] { return !controller->assessingPhotos(); }));
    ASSERT_TRUE(controller->photosAssessment());
    EXPECT_EQ(controller->photosAssessment()->libraryItems(), 10);
    EXPECT_EQ(controller->photosAssessment()->inICloudOnly(), 0);
    EXPECT_EQ(controller->photosAssessment()->internalFreeBytes(), kTerabyte);
    // No floor is stored in the settings here, so the assessment carries the default of 30 GB.
    EXPECT_EQ(controller->photosAssessment()->floorBytes(), 30'000'000'000);

    // Without full access there is no assessment.
    photoLibrary.edit([](photos::FakePhotoLibrary::State& s) { s.status = photos::AuthorizationStatus::limited; });
    controller->assessPhotosStorage();
    ASSERT_TRUE(processUntil([&] { return !controller->assessingPhotos(); }));
    // The earlier assessment is dropped and not kept on display, once the library can no longer be
    // read in full.
    EXPECT_FALSE(controller->photosAssessment());
}

TEST_F(NativeStorageControllerTest, SuggestedNamesJoinAnExternalVolumesNameToTheFolders) {
    const fs::path folder = volumes.mountPoint("B") / "Backups";
    struct Case {
        const char* what;
        std::optional<VolumeFacts> facts;
        std::string name;
    };
    // The volume's name is used only when the volume is known to be external and the name is not
    // empty. An unset internal flag counts like an internal disk, and the folder's own name is
    // then used alone.
    const Case cases[] = {
        {"external with a name", VolumeFacts{.name = "Archive", .isInternal = false}, "Archive \u00B7 Backups"},
        {"internal", VolumeFacts{.name = "Archive", .isInternal = true}, "Backups"},
        {"internal flag unreadable", VolumeFacts{.name = "Archive"}, "Backups"},
        {"external, empty name", VolumeFacts{.name = "", .isInternal = false}, "Backups"},
        {"external, no name", VolumeFacts{.isInternal = false}, "Backups"},
        {"volume unreadable", std::nullopt, "Backups"},
    };
    for (const Case& c : cases) {
        ScriptedVolumeInfo info;
        info.set(volumes.mountPoint("B"), c.facts);
        EXPECT_EQ(NativeStorageController::suggestedName(folder, info), c.name) << c.what;
        // A path that ends in a slash has an empty last component in the standard library, so the
        // folder's name must be found in spite of it.
        EXPECT_EQ(NativeStorageController::suggestedName(folder.string() + "/", info), c.name) << c.what;
    }
}

TEST_F(NativeStorageControllerTest, SummariesLayTheLiveVolumeFiguresOverTheCatalogsCounts) {
    const BackupPlan plan = storePlan(destination);
    auto controller = makeRefreshedController();
    controller->start(plan.id());
    ASSERT_TRUE(processUntil([&] { return controller->progress().phase.kind == Phase::complete; }));

    std::vector<StorageDestinationSummary> summaries = NativeStorageController::summaries(*hub, access);
    ASSERT_EQ(summaries.size(), 1u);
    // Refers into the vector, which is assigned anew after the unplugging below, so it must not be
    // used from there on.
    const StorageDestinationSummary& s = summaries[0];
    EXPECT_EQ(s.id, destination.uuidString());
    EXPECT_EQ(s.name, "Photo Drive");
    EXPECT_TRUE(s.isOnline);
    EXPECT_EQ(s.volumeName, "Archive");
    EXPECT_EQ(s.totalBytes, kTerabyte);
    // Half a terabyte comes from the volume facts. The count of photos and the two chunks, one for
    // each slot of the plan, come from the catalog.
    EXPECT_EQ(s.availableBytes, kTerabyte / 2);
    EXPECT_EQ(s.assetCount, 24);
    EXPECT_EQ(s.completeChunks, 2);

    // Unplugged, the live figures say so.
    fs::rename(drive, drive.string() + " unplugged");
    summaries = NativeStorageController::summaries(*hub, access);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_FALSE(summaries[0].isOnline);
    // The live figures become empty and not zero, while the count from the catalog stays.
    EXPECT_FALSE(summaries[0].volumeName || summaries[0].totalBytes || summaries[0].availableBytes);
    EXPECT_EQ(summaries[0].assetCount, 24);
}

// Adds an older backup of six photos, written by the shared library, beside the drive of the base
// fixture. The folder is not registered with the hub until a test adopts it.
class LegacyAdoptionByHandTest : public NativeStorageControllerTest {
protected:
    fs::path old = volumes.mountPoint("A") / "Old Backup";
    void SetUp() override {
        // The base comes first: it sets up the hub, the volume facts and the settings that the
        // adoption works with.
        NativeStorageControllerTest::SetUp();
        library_->writeLegacyBackup(old, 6, wallClock);
    }
};

TEST_F(LegacyAdoptionByHandTest, AnAdoptionIsFollowedToItsReportAndASecondOneMeanwhileIsIgnored) {
    auto controller = makeRefreshedController();
    EXPECT_FALSE(controller->isImportedLegacy(old));
    std::vector<std::pair<int64_t, int64_t>> seen;
    QObject::connect(controller.get(), &NativeStorageController::legacyImportChanged, [&] {
        // The state can be cleared, so it is checked before its figures are read.
        if (controller->legacyImport()) seen.emplace_back(controller->legacyImport()->done, controller->legacyImport()->total);
    });
    int failures = 0;
    controller->importLegacyBackup(old, [&](const QString&) { ++failures; });
    // The state is visible as soon as the call returns, with zero of zero done, before the worker
    // has reported.
    ASSERT_TRUE(controller->legacyImport());
    EXPECT_EQ(*controller->legacyImport(),
              (NativeStorageController::LegacyImportState{"Old Backup", 0, 0, true, std::nullopt, std::nullopt}));
    // The drive is no older backup, so adopting it would fail and call back. The count of failures
    // staying at zero below shows that this request was dropped and not queued for later.
    controller->importLegacyBackup(drive, [&](const QString&) { ++failures; });
    EXPECT_EQ(controller->legacyImport()->folder, "Old Backup") << "the second request changes nothing";

    ASSERT_TRUE(processUntil([&] { return !controller->legacyImport()->running; }));
    const NativeStorageController::LegacyImportState done = *controller->legacyImport();
    ASSERT_TRUE(done.report) << done.error.value_or("");
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.report->importedAssets, 6);
    EXPECT_EQ(done.done, 6);
    EXPECT_EQ(done.total, 6);
    // More than two reports means at least one came between the first and the last.
    EXPECT_GT(seen.size(), 2u) << "progress arrives month by month";
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(controller->isImportedLegacy(old));
    // The adopted folder is named after its volume and joins the statuses.
    ASSERT_TRUE(processUntil([&] { return controller->status(done.report->destinationID).has_value(); }));
    EXPECT_EQ(controller->status(done.report->destinationID)->location.name, "Archive \u00B7 Old Backup");
}

TEST_F(LegacyAdoptionByHandTest, AFailedAdoptionReadsAsAFailureAndReachesTheCallbackOnce) {
    auto controller = makeRefreshedController();
    std::vector<QString> failures;
    controller->importLegacyBackup(drive, [&](const QString& sentence) { failures.push_back(sentence); });
    ASSERT_TRUE(processUntil([&] { return !failures.empty(); }));
    const QString expected = QString::fromStdString(
        NativeStorageError::describe(NativeStorageError(NativeStorageError::Code::notLegacyBackup)));
    // Comparing the whole list checks the sentence and also that the callback ran exactly once.
    ASSERT_EQ(failures, std::vector<QString>{expected});
    ASSERT_TRUE(controller->legacyImport());
    EXPECT_FALSE(controller->legacyImport()->running);
    EXPECT_FALSE(controller->legacyImport()->report);
    EXPECT_EQ(controller->legacyImport()->error, expected.toStdString());

    // Cleared while it runs: the outcome is not recorded, the refresh and
    // the failure callback still happen.
    QSignalSpy refreshed(controller.get(), &NativeStorageController::refreshed);
    failures.clear();
    controller->importLegacyBackup(drive, [&](const QString& sentence) { failures.push_back(sentence); });
    // No events are processed since the request, so the outcome can't have been recorded yet and
    // the state is cleared while the adoption runs.
    controller->setLegacyImport(std::nullopt);
    // Both effects are waited for together, so the test does not depend on which of them comes
    // first.
    ASSERT_TRUE(processUntil([&] { return !failures.empty() && refreshed.count() > 0; }));
    EXPECT_FALSE(controller->legacyImport());
    EXPECT_EQ(failures, std::vector<QString>{expected});
}

TEST_F(LegacyAdoptionByHandTest, AControllerGoneBeforeTheAdoptionEndsIsNotReached) {
    // Declared outside the block, so the callback's reference would still be valid if it were
    // called after the controller has gone.
    bool called = false;
    {
        auto controller = makeController();
        controller->importLegacyBackup(old, [&](const QString&) { called = true; });
    }
    // Gives a result that was already posted its chance to arrive, so the check below covers a
    // late delivery too.
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

} // namespace
} // namespace pelorin
