// The central state in native storage mode: onboarding state (also when the
// registry has not been or cannot be read), the first destination, the
// authorization read, the timers, a real backup started, paused and resumed
// through the model, and the cleanup controller it builds.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <fstream>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using photos::AuthorizationStatus;

// Each test makes its models as locals, so they are gone before `app` is. That order matters,
// because fakes owned by a model refer back to `app`: an export engine, for one, writes to the log
// there as it is destroyed.
class AppNativeTest : public ::testing::Test {
protected:
    test::TestApp app;

    // Call this before the model is made. The settings file lies in a nested folder that does not
    // exist at first, and opening a stream would not create it.
    void writeSettings(const nlohmann::json& content) {
        fs::create_directories(app.settingsFile.parent_path());
        std::ofstream(app.settingsFile) << content.dump();
    }
    /// A model whose first refresh has arrived.
    std::unique_ptr<AppModel> launched() {
        auto model = app.launch();
        // Runs the event loop until the refresh is in. It is an EXPECT because the fatal ASSERT
        // form can only be used in functions that return void.
        EXPECT_TRUE(test::processUntil([&] { return model->storage()->statusesKnown(); }));
        return model;
    }
};

// Walks through the conditions one by one on a single model: photo access first, then the unknown
// registry, an adoption, and at last a real destination.
TEST_F(AppNativeTest, OnboardingNeedsPhotoAccessAndADestinationOrAnAdoption) {
    auto model = app.launch();
    EXPECT_FALSE(model->isOnboarded()) << "no photo access";
    model->setPhotosAuthorized(true);
    // Before the first refresh the registry is unknown: an onboarded user is
    // not sent back to onboarding meanwhile.
    ASSERT_FALSE(model->storage()->statusesKnown());
    EXPECT_TRUE(model->isOnboarded());

    ASSERT_TRUE(test::processUntil([&] { return model->storage()->statusesKnown(); }));
    EXPECT_FALSE(model->isOnboarded()) << "nothing registered";

    // An adoption that is no longer running does not count.
    NativeStorageController::LegacyImportState ended;
    // Only the folder is filled in and `running` keeps its initial value, so this stands for an
    // adoption that has ended.
    ended.folder = "Old";
    model->storage()->setLegacyImport(ended);
    EXPECT_FALSE(model->isOnboarded());
    ended.running = true;
    model->storage()->setLegacyImport(ended);
    EXPECT_TRUE(model->isOnboarded());
    model->storage()->setLegacyImport(std::nullopt);

    QSignalSpy section(model.get(), &AppModel::sectionChanged);
    model->setSection(AppModel::Section::settings);
    // Registers the folder and switches to the backup section at once; the new destination shows
    // in the statuses only after a later refresh.
    model->addFirstDestination(app.drive);
    EXPECT_EQ(model->section(), AppModel::Section::backup);
    ASSERT_TRUE(test::processUntil([&] { return !model->storage()->statuses().empty(); }));
    // Made of the volume's name, "Archive" as TestApp scripts it, a middle dot and the folder's
    // own name.
    EXPECT_EQ(model->storage()->statuses()[0].location.name, "Archive \u00B7 Photo Drive") << "the suggested name";
    EXPECT_TRUE(model->isOnboarded());
}

// An empty list of destinations means two things: none registered, or the registry could not be
// read. Only the first may send the user back to onboarding.
TEST_F(AppNativeTest, ARegistryThatCannotBeReadIsNotNeverOnboarded) {
    auto model = launched();
    model->setPhotosAuthorized(true);
    model->addFirstDestination(app.drive);
    ASSERT_TRUE(test::processUntil([&] { return !model->storage()->statuses().empty(); }));

    // The destination was read successfully before this. Without its table the next refresh fails,
    // which has to turn "known" back to false.
    model->storage()->hub().catalog().db().write(
        [](SQLiteDatabase& db) { db.execute("DROP TABLE storageLocation"); });
    // Created before the tick, so the change cannot be missed however early it arrives.
    QSignalSpy known(model->storage(), &NativeStorageController::statusesKnownChanged);
    model->storageTick();
    ASSERT_TRUE(test::processUntil([&] { return known.count() > 0; }));
    EXPECT_FALSE(model->storage()->statusesKnown());
    EXPECT_TRUE(model->storage()->statuses().empty());
    EXPECT_TRUE(model->isOnboarded());
}

TEST_F(AppNativeTest, AFolderTheHubRefusesLeavesEverythingAsItWas) {
    auto model = launched();
    model->setSection(AppModel::Section::settings);
    // The refreshes the start-up asked for (the first one, the library's
    // first scan, the analysis) have all arrived once a while passes without one.
    QSignalSpy settled(model->storage(), &NativeStorageController::refreshed);
    // Asks for one more refresh so that there is at least one signal to wait for, even if those of
    // the launch came before the spy.
    model->storageTick();
    ASSERT_TRUE(test::processUntil([&] { return settled.count() > 0; }));
    // Starting at -1 makes the loop run at least once. With one refresh seen it waits 300 ms; if a
    // second arrived meanwhile it waits again, and it ends after a wait that brought none.
    for (qsizetype seen = -1; seen != settled.count();) {
        seen = settled.count();
        QTest::qWait(300);
    }
    // Counts from zero after the quiet period, so any refresh it sees comes from the refused calls
    // below.
    QSignalSpy refreshed(model->storage(), &NativeStorageController::refreshed);
    // Two refusals: a folder that does not exist, and the hub's own directory. The exception
    // reaches the caller, and the section must not have been switched by then.
    EXPECT_THROW(model->addFirstDestination(app.home / "missing"), NativeStorageError);
    EXPECT_THROW(model->addFirstDestination(model->nativeHubDirectory()), NativeStorageError);
    // Delivers whatever the refused calls may have queued; without it the count of zero would
    // prove nothing.
    test::drainEvents();
    EXPECT_EQ(model->section(), AppModel::Section::settings);
    EXPECT_EQ(refreshed.count(), 0) << "no refresh after a refusal";
}

TEST_F(AppNativeTest, OnlyFullPhotoAccessIsTakenAndNothingAsks) {
    const struct {
        AuthorizationStatus status;
        bool authorized;
    } cases[] = {
        {AuthorizationStatus::authorized, true},     {AuthorizationStatus::limited, false},
        {AuthorizationStatus::notDetermined, false}, {AuthorizationStatus::denied, false},
        {AuthorizationStatus::restricted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // The library would answer a request with full access. Had the model asked, the status
        // would no longer be the one set here, which the snapshot further down checks.
        app.photos.edit([&](auto& state) {
            state.status = c.status;
            state.requestAnswer = AuthorizationStatus::authorized;
        });
        auto model = app.makeModel();
        QSignalSpy changed(model.get(), &AppModel::photosAuthorizedChanged);
        model->requestPhotosAccessIfAlreadyGranted();
        // No events have been processed since the call, so even a quick worker cannot have changed
        // the value yet.
        EXPECT_FALSE(model->photosAuthorized()) << "read on a worker, set from a later event";
        if (c.authorized) {
            ASSERT_TRUE(test::processUntil([&] { return changed.count() > 0; }));
        } else {
            // When access is not full there is no signal to wait for, so the worker gets 50 ms and
            // its result, if any, is then delivered.
            QThread::msleep(50);
            test::drainEvents();
        }
        EXPECT_EQ(model->photosAuthorized(), c.authorized);
        EXPECT_EQ(app.photos.snapshot().status, c.status) << "no prompt";

        // Access already taken is never taken back.
        model->setPhotosAuthorized(true);
        // The library now denies access while the model already has it; asking again must leave
        // the model's value true.
        app.photos.edit([](auto& state) { state.status = AuthorizationStatus::denied; });
        model->requestPhotosAccessIfAlreadyGranted();
        QThread::msleep(50);
        test::drainEvents();
        EXPECT_TRUE(model->photosAuthorized());
    }
}

TEST_F(AppNativeTest, TheStorageTickRefreshesAndTheHourlyTickLeavesNativeModeAlone) {
    auto model = launched();
    // The launch may still have a refresh in flight, so the count of refreshes
    // proves nothing; a reading changed before the tick must show after it.
    constexpr std::int64_t changedFree = 123'456'789;
    // TestApp watches this folder as the disk "This Mac", so the new figure can only show up in
    // macDisks through a reading taken after this line.
    app.space->set(app.home, ScriptedVolumeSpace::Volume::free(changedFree));
    model->storageTick();
    ASSERT_TRUE(test::processUntil([&] {
        const auto& disks = model->storage()->macDisks();
        return std::any_of(disks.begin(), disks.end(),
                           [&](const VolumeReading& r) { return r.freeBytes == changedFree; });
    }));

    model->setPhotosAuthorized(true);
    // With photo access given, this tick still starts no run and makes no folder-copy engine, and
    // the model has no timer for it.
    model->autoBackupTick();
    test::drainEvents();
    EXPECT_FALSE(model->storage()->isRunning());
    EXPECT_TRUE(app.made.engines.empty());
    EXPECT_EQ(model->autoBackupTimer(), nullptr);
}

TEST_F(AppNativeTest, TheRefreshNeverWaitsForTheCatalogOnTheWindowsThread) {
    auto model = launched();
    // Gives the refresh something to find. It has to come before the catalog is held, since it
    // uses the same catalog.
    model->catalog()->addDevice("PHONE-1", "Anna's iPhone", {1, 2, 3}, app.wallClock);

    // A long catalog operation (a backup's import, say) holds the catalog's
    // queue until the refresh has returned, or gives up after 20 s.
    std::promise<void> holding;
    // Written on one thread and read on the other while both run, hence atomic.
    std::atomic<bool> refreshReturned{false};
    std::atomic<bool> gaveUp{false};
    // The callback runs while the catalog is busy with this read, so the catalog stays taken for
    // as long as the callback does not return.
    std::thread busy([&] {
        model->catalog()->readStoredCopies(UUID{}, UUID{}, 1, [&](Catalog::StoredCopies&) {
            holding.set_value();
            // If refresh() did wait for the catalog, each side would wait for the other. The time
            // limit turns that deadlock into a failed check.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!refreshReturned) {
                if (std::chrono::steady_clock::now() > giveUp) {
                    gaveUp = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    });
    // Returns once the callback is running; a refresh started earlier could finish before the
    // catalog was held and prove nothing.
    holding.get_future().wait();
    model->refresh();
    refreshReturned = true;
    // The thread uses locals of this test by reference, so it must end before they do. After the
    // join gaveUp has its final value.
    busy.join();
    EXPECT_FALSE(gaveUp) << "the refresh waited for the catalog on the window's thread";

    // The figures arrive once the catalog is free.
    ASSERT_TRUE(test::processUntil([&] { return model->pairedDevices().size() == 1; }));
    EXPECT_EQ(model->pairedDevices()[0].name, "Anna's iPhone");
    ASSERT_TRUE(model->stats());
}

// Both actions belong to folder-copy mode. The lists of fakes would show an engine or an analysis
// made by mistake.
TEST_F(AppNativeTest, FolderCopyActionsDoNothingInNativeMode) {
    auto model = launched();
    model->retryFailed();
    model->analyzeNow();
    test::drainEvents();
    EXPECT_TRUE(app.made.engines.empty() && app.made.analyses.empty());
}

TEST_F(AppNativeTest, TheCleanupIsOfferedOnlyWhenOptedIn) {
    const struct {
        const char* what;
        nlohmann::json settings;
        bool available;
    } cases[] = {
        {"neither key", nlohmann::json::object(), false},
        {"enabled", {{"enableICloudCleanup", true}}, true},
        {"enabled and disabled", {{"enableICloudCleanup", true}, {"disableICloudCleanup", true}}, false},
        {"disabled", {{"disableICloudCleanup", true}}, false},
        {"enabled as text", {{"enableICloudCleanup", "true"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(c.settings);
        // These are plain pointers to controllers that went away with the previous case's model.
        // Clearing them makes index 0 this launch's controller.
        app.made.cleanups.clear();
        auto model = app.launch();
        ASSERT_EQ(app.made.cleanups.size(), 1u);
        // Refers into the controller owned by the model, so it is valid only while `model` lives.
        const CleanupController::Setup& setup = app.made.cleanups[0]->setup;
        EXPECT_EQ(model->cleanup(), app.made.cleanups[0]);
        EXPECT_EQ(model->cleanup()->isAvailable(), c.available);
        EXPECT_EQ(setup.available, c.available);
        // The target and the restorer are left null when cleanup is not offered, so the controller
        // has nothing to delete or restore with, whatever its flag says.
        EXPECT_EQ(setup.target != nullptr, c.available);
        EXPECT_EQ(setup.restorer != nullptr, c.available);
        // Compares addresses: the cleanup must work on the same hub object as the storage
        // controller, not on a second one.
        EXPECT_EQ(&setup.hub, &model->storage()->hub());
        EXPECT_EQ(setup.devices, app.space);
        EXPECT_FALSE(setup.isFixture);
        ASSERT_TRUE(setup.beginSession);
        model->setSourcePhotosLibraryPath(QString::fromStdString((app.home / "Photos Library").string()));
        // Run once with a library path set and once without; either way it must come back without
        // throwing.
        setup.beginSession();
        model->setSourcePhotosLibraryPath(std::nullopt);
        setup.beginSession();
    }
}

// As the cases have it, the setting or the launch option can turn cleanup on, a stored disable
// overrides both, and the real-library flag overrides the setting.
TEST(CleanupGateTest, OptInRules) {
    test::TempDir dir;
    const struct {
        const char* what;
        std::optional<bool> enable;
        std::optional<bool> disable;
        bool realLibraryQA;
        bool launchOptIn;
        bool enabled;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, false, false, false},
        {"setting", true, std::nullopt, false, false, true},
        {"launch", std::nullopt, std::nullopt, false, true, true},
        {"setting, disabled", true, true, false, false, false},
        {"launch, disabled", std::nullopt, true, false, true, false},
        {"setting, real library", true, std::nullopt, true, false, false},
        {"setting off", false, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case has a folder named after it, so no key stored by one case is seen by the
        // next.
        SettingsStore store(test::systemFiles(), test::systemIdentifiers(), dir.path() / c.what / "s.json");
        // An empty optional leaves the key out of the store, which is a different case from
        // storing false.
        if (c.enable) store.setBoolean("enableICloudCleanup", *c.enable);
        if (c.disable) store.setBoolean("disableICloudCleanup", *c.disable);
        EXPECT_EQ(ICloudCleanupGate::isEnabled(store, c.realLibraryQA, c.launchOptIn), c.enabled);
    }
}

// ---- a real backup through the model -------------------------------------------

class AppBackupTest : public AppNativeTest {
protected:
    static constexpr double kJanuary = 1'704'067'200; // 2024-01-01 UTC
    static constexpr int kItems = 12;

    /// Real photos, drawn once: the archive reads what it stores.
    static void SetUpTestSuite() {
        // Removed when this function returns, so the drawn files are copied into memory for all
        // tests of the suite.
        test::TempDir folder;
        FixturePhotoSource drawn(test::systemFiles(), test::systemIdentifiers(), test::libraryID, folder.path(), kItems,
                                 0, 0);
        photos_ = new std::vector<std::string>;
        // The order in which a directory is walked is not fixed, so which picture becomes which
        // item may vary between runs. Nothing here relies on it.
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            photos_->emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    static void TearDownTestSuite() { delete photos_; }
    static std::vector<std::string>* photos_;

    void SetUp() override {
        // SetUp takes one picture per item by index, so fewer than 12 would read past the end.
        ASSERT_GE(photos_->size(), std::size_t(kItems));
        // Read one after another, 12 items take at least 240 ms, which leaves time to pause in the
        // middle of the run.
        app.photos.delay = std::chrono::milliseconds(20);
        for (int i = 0; i < kItems; ++i) {
            photos::PhotoAsset asset;
            asset.localIdentifier = "ITEM-" + std::to_string(i) + "/L0/001";
            asset.mediaType = photos::MediaType::image;
            // Four days apart: item 0 is on 1 January, item 7 on 29 January, item 8 on 2 February
            // and item 11 on 14 February.
            asset.creationDate = kJanuary + 86'400.0 * 4 * i; // January and February
            asset.modificationDate = asset.creationDate;
            photos::FakePhotoLibrary::Resource jpeg;
            jpeg.resource.type = photos::ResourceType::photo;
            jpeg.resource.originalFilename = "IMG_" + std::to_string(i) + ".JPG";
            jpeg.resource.uniformTypeIdentifier = "public.jpeg";
            jpeg.bytes = (*photos_)[static_cast<std::size_t>(i)];
            app.photos.addItem(asset, {jpeg});
        }
    }

    /// A plan of the whole library onto the drive, stored in the hub.
    void storePlan(AppModel& model) {
        // Works on the hub directly, in the order it needs: the destination gives the ID for the
        // preflight, and the preflight is what the plan is made from.
        StorageHub& hub = model.storage()->hub();
        const UUID drive = hub.addDestination(app.drive, "Photo Drive").root.identity.destinationID;
        PhotoKitBackupSource source(app.photos,
                                    {test::systemFiles(), test::systemIdentifiers(), app.wallClock, *app.space},
                                    hub.sourceLibraryID(), std::nullopt);
        const BackupPreflight preflight =
            hub.preflight(drive, BackupSelection::all(), source, 0, Calendar::gregorianUTC(), "en", {});
        hub.createPlan(preflight, "Everything", true, BackupOrder::oldestFirst, false, app.wallClock);
        // The plan went into the hub without passing through the model, so the controller's list
        // shows it only after a refresh.
        model.refresh();
        ASSERT_TRUE(test::processUntil([&] { return !model.storage()->plans().empty(); }));
    }
};

std::vector<std::string>* AppBackupTest::photos_ = nullptr;

TEST_F(AppBackupTest, ABackupStartsPausesAndResumesThroughTheModel) {
    auto model = launched();
    // A failed ASSERT inside the helper leaves only the helper. This wrapper ends the test too, so
    // plans()[0] is not read from an empty list.
    ASSERT_NO_FATAL_FAILURE(storePlan(*model));
    NativeStorageController& storage = *model->storage();

    // Every report is applied on the model's thread.
    bool offThread = false;
    // Connected without a receiver object, the lambda runs directly on whichever thread emits the
    // signal. That is what makes the thread check mean something.
    QObject::connect(&storage, &NativeStorageController::progressChanged, [&] {
        if (QThread::currentThread() != model->thread()) offThread = true;


    });

    model->startBackup();
    // Waits until 2 of the 12 are done, so the pause meets a run that is under way.
    ASSERT_TRUE(test::processUntil([&] { return storage.progress().resourcesDone >= 2; }));
    EXPECT_TRUE(storage.isRunning());
    model->startBackup(); // ignored while the run is active
    model->pauseBackup();
    ASSERT_TRUE(test::processUntil([&] { return !storage.isRunning(); }));
    // Waited for apart from the end of the run, so the test does not depend on both showing in the
    // same event.
    ASSERT_TRUE(test::processUntil([&] { return storage.plans()[0].state == BackupPlan::State::paused; }));
    EXPECT_LT(storage.progress().resourcesDone, kItems) << "paused in the middle";

    // Resuming is the same call as starting: the paused plan is taken up again and runs to
    // completion.
    model->startBackup();
    // Asks for both at once, since a plan that was only paused is not running either. If time runs
    // out, the phase text tells where the run stood.
    ASSERT_TRUE(test::processUntil(
        [&] { return !storage.isRunning() && storage.plans()[0].state == BackupPlan::State::complete; }))
        << storage.progress().phase.text;
    EXPECT_FALSE(offThread);
    EXPECT_FALSE(storage.lastError());
    model->refresh();
    // The statistics arrive after the refresh has returned. All 12 must be counted, those stored
    // before the pause and those after it, each once.
    ASSERT_TRUE(test::processUntil([&] { return model->stats() && model->stats()->photos == kItems; }));
}

} // namespace
} // namespace pelorin
