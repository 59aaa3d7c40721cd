// Start-up of the central state in each storage mode, from a temporary app
// folder: a fresh folder, an existing hub, a hub that cannot be opened, an
// older folder backup adopted, and an adoption that fails.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

class AppStartupTest : public ::testing::Test {
protected:
    test::TestApp app;

    void writeSettings(const nlohmann::json& content) {
        // An output stream does not create folders, so the parent must exist first. The file has
        // to be written before the launch that is meant to read it.
        fs::create_directories(app.settingsFile.parent_path());
        std::ofstream(app.settingsFile) << content.dump();
    }
    /// A hub made by an earlier launch, with `drive` registered.
    UUID earlierHubWithDrive() {
        const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), app.folders};
        // Uses the path at which the model opens its own hub. The object is destroyed on return,
        // so the earlier hub is closed before any test launches.
        StorageHub hub(app.appFolder / "Library Hub", access, app.volumeInfo);
        hub.addDestination(app.drive, "Photo Drive");
        return hub.sourceLibraryID();
    }
};

TEST_F(AppStartupTest, AFreshAppFolderOpensNativeStorage) {
    // The model is made but not yet started, so that the spies are in place before start() emits
    // its signals; launching directly would lose them.
    auto model = app.makeModel();
    QSignalSpy storageChanged(model.get(), &AppModel::storageChanged);
    QSignalSpy cleanupChanged(model.get(), &AppModel::cleanupChanged);
    model->start();

    ASSERT_NE(model->storage(), nullptr);
    EXPECT_EQ(storageChanged.count(), 1);
    EXPECT_EQ(cleanupChanged.count(), 1);
    EXPECT_EQ(model->nativeHubDirectory(), app.appFolder / "Library Hub");
    EXPECT_TRUE(fs::is_directory(app.appFolder / "Library Hub" / "staging"));
    EXPECT_EQ(model->catalog(), model->storage()->hub().catalogHandle()) << "the screens browse the hub catalog";
    // The two modes exclude each other: with native storage open, everything belonging to an open
    // backup folder must be empty.
    EXPECT_FALSE(model->destination() || model->layout() || model->engine() || model->intelligence());
    EXPECT_FALSE(model->startupError());
    EXPECT_EQ(app.made.identityDirectory, app.appFolder / "Transport");
    ASSERT_NE(model->cleanup(), nullptr);
    EXPECT_FALSE(model->cleanup()->isAvailable()) << "not opted in";

    ASSERT_NE(model->storageTimer(), nullptr);
    EXPECT_TRUE(model->storageTimer()->isActive());
    EXPECT_EQ(model->storageTimer()->interval(), 8'000);
    // The automatic backup timer belongs to the folder copy mode. It is absent here and exists
    // after a fallback, where the test further down looks for it.
    EXPECT_EQ(model->autoBackupTimer(), nullptr);

    // The server setting is applied from a later event: off, so stopped.
    EXPECT_EQ(app.made.server->stops, 0);
    test::drainEvents();
    EXPECT_EQ(app.made.server->stops, 1);
    EXPECT_TRUE(app.made.server->starts.empty());
    // The hub folder has been created by now, yet the settings file has not: a user who changed
    // nothing gets no file of defaults.
    EXPECT_FALSE(fs::exists(app.settingsFile)) << "start-up writes no setting";

    QSignalSpy refreshed(model->storage(), &NativeStorageController::refreshed);
    ASSERT_TRUE(test::processUntil([&] { return refreshed.count() > 0; }));
    EXPECT_TRUE(model->storage()->statuses().empty());
    // An empty status list alone could mean that nothing has been loaded yet. This flag tells a
    // finished refresh that found no destinations from one still to come.
    EXPECT_TRUE(model->storage()->statusesKnown());
    ASSERT_TRUE(test::processUntil([&] { return model->stats().has_value(); }));
    EXPECT_EQ(model->stats()->photos, 0);
}

TEST_F(AppStartupTest, AnExistingHubKeepsItsLibraryAndDestinations) {
    // The hub is made before the launch and its library ID kept, so the test can tell an opened
    // hub from one made anew, which would carry another ID.
    const UUID library = earlierHubWithDrive();
    writeSettings({{"serveToPhone", true}});
    auto model = app.launch();

    ASSERT_NE(model->storage(), nullptr);
    EXPECT_EQ(model->storage()->hub().sourceLibraryID(), library);
    // Statuses come from a refresh that ends after the launch, so the test runs events until the
    // drive registered earlier appears.
    ASSERT_TRUE(test::processUntil([&] { return model->storage()->statuses().size() == 1; }));
    EXPECT_TRUE(model->storage()->statuses()[0].isOnline);

    // "serveToPhone" on: the native server over the hub.
    ASSERT_EQ(app.made.server->starts.size(), 1u);
    const auto& start = app.made.server->starts[0];
    // The remaining checks read through start.server, so its presence is asserted first.
    ASSERT_TRUE(start.native && start.server);
    EXPECT_EQ(start.server->layout.root(), model->storage()->hub().directory());
    // The server must share the catalog that the model browses, not open a second one over the
    // same folder.
    EXPECT_EQ(start.server->catalog, model->storage()->hub().catalogHandle());
    EXPECT_EQ(start.server->archiveSourceLibraryID, library);
    // The running server points at the host's own pairing state, which is where an invite opened
    // through the model is found.
    EXPECT_EQ(start.server->pairing, &app.made.server->pairing());
    EXPECT_EQ(start.serverID, model->serverID().toStdString());
    ASSERT_TRUE(start.server->storageSummaries);
    // The summaries are given as a function, so the server can ask for them when needed. The one
    // entry is the registered drive.
    EXPECT_EQ(start.server->storageSummaries().size(), 1u);
    EXPECT_TRUE(model->serverRunning());
}

TEST_F(AppStartupTest, AHubThatCannotBeOpenedLeavesFolderCopyModeWithNothingOpen) {
    // A file where the hub folder belongs, and an older backup named by the
    // "destination" setting, which must not be adopted without a hub.
    fs::create_directories(app.appFolder);
    std::ofstream(app.appFolder / "Library Hub") << "not a folder";
    const fs::path older = app.home / "Old Backup";
    FixturePhotoSource library(test::systemFiles(), test::systemIdentifiers(), test::libraryID,
                               app.home / "generated", 3, 0, 0);
    // The older backup is a real one, so the missing hub is what keeps it from being adopted and
    // not some fault in the folder.
    library.writeLegacyBackup(older, 3, app.wallClock);
    writeSettings({{"destination", older.string()}, {"serveToPhone", true}});

    auto model = app.launch();
    test::drainEvents();

    ASSERT_TRUE(model->startupError());
    EXPECT_TRUE(model->startupError()->startsWith("Couldn't open the Pelorin library index: "))
        << model->startupError()->toStdString();
    // The text must be longer than its fixed beginning, which proves that a cause follows the
    // colon without tying the test to its wording.
    EXPECT_GT(model->startupError()->size(), QString("Couldn't open the Pelorin library index: ").size());
    EXPECT_EQ(model->storage(), nullptr);
    EXPECT_EQ(model->cleanup(), nullptr);
    EXPECT_EQ(model->catalog(), nullptr);
    EXPECT_EQ(model->storageTimer(), nullptr);
    EXPECT_FALSE(model->destination());
    // The setting is on, yet neither a start nor a stop is recorded: with no folder open there is
    // nothing to serve.
    EXPECT_TRUE(app.made.server->starts.empty() && app.made.server->stops == 0) << "the server is left alone";
    EXPECT_FALSE(model->legacyFallbackMessage());
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

/// Start-up with an older folder backup named by the "destination" setting.
class LegacyStartupTest : public AppStartupTest {
protected:
    static void SetUpTestSuite() {
        // The folder and the photo source are made once and shared by the suite, while app is new
        // for every test. The folder comes first because the source works inside it.
        generatedFolder_ = new test::TempDir();
        generated_ = new FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), test::libraryID,
                                            generatedFolder_->path(), 4, 0, 0);
    }
    static void TearDownTestSuite() {
        // Deleted in the reverse order of creation, so the source is gone before the folder it was
        // given.
        delete generated_;
        delete generatedFolder_;
    }
    /// Writes the older backup at `folder` and names it in the settings.
    void olderBackupAt(const fs::path& folder) {
        generated_->writeLegacyBackup(folder, 4, app.wallClock);
        // This replaces the whole settings file, so a test that needs further keys must write them
        // together with the destination.
        writeSettings({{"destination", folder.string()}});
    }
    /// Registers the drive in the hub a launch will open, and stores a plan
    /// onto it when asked.
    void registeredDrive(bool withPlan) {
        const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), app.folders};
        StorageHub hub(app.appFolder / "Library Hub", access, app.volumeInfo);
        // The plan below names its target by this ID, so the drive has to be registered before a
        // plan can be made for it.
        const UUID drive = hub.addDestination(app.drive, "Photo Drive").root.identity.destinationID;
        // Leaves a hub with a destination but no plan. Whether a plan exists decides what a failed
        // adoption does, so the tests choose it through this argument.
        if (!withPlan) return;
        const BackupPlan plan("Everything", hub.sourceLibraryID(), drive, BackupSelection::all(), {}, false, 0,
                              BackupOrder::oldestFirst, Date(5'000), test::systemIdentifiers());
        hub.catalog().saveBackupPlan(plan);
    }
    static bool adoptionEnded(const AppModel& model) {
        // True only when storage is still open, an import has begun and it no longer runs. A
        // failed import has ended as well, so callers check its error separately. After a fallback
        // storage is null, and this would stay false.
        return model.storage() && model.storage()->legacyImport() && !model.storage()->legacyImport()->running;
    }

    static FixturePhotoSource* generated_;
    static test::TempDir* generatedFolder_;
};

FixturePhotoSource* LegacyStartupTest::generated_ = nullptr;
test::TempDir* LegacyStartupTest::generatedFolder_ = nullptr;

TEST_F(LegacyStartupTest, AnOlderBackupIsAdoptedOnceAndTheProgramStaysNative) {
    const fs::path older = app.home / "Old Backup";
    olderBackupAt(older);
    {
        // The inner block destroys this model before the next launch, so the two do not have the
        // same hub open at once.
        auto model = app.launch();
        ASSERT_NE(model->storage(), nullptr);
        model->setPhotosAuthorized(true);
        EXPECT_TRUE(model->isOnboarded()) << "an older backup being looked at counts as onboarded";
        ASSERT_TRUE(test::processUntil([&] { return model->storage()->legacyImport().has_value(); }));
        EXPECT_TRUE(model->isOnboarded()) << "an adoption in progress counts as onboarded";
        ASSERT_TRUE(test::processUntil([&] { return adoptionEnded(*model); }));
        // The error is dereferenced only when the check fails: the expectation's message is not
        // evaluated on success, when the optional is empty.
        EXPECT_FALSE(model->storage()->legacyImport()->error) << *model->storage()->legacyImport()->error;
        EXPECT_TRUE(model->storage()->isImportedLegacy(older));
        ASSERT_TRUE(test::processUntil([&] { return model->storage()->statuses().size() == 1; }));
        EXPECT_FALSE(model->legacyFallbackMessage());
    }
    // The next launch finds it adopted and leaves it alone.
    auto again = app.launch();
    ASSERT_NE(again->storage(), nullptr);
    // Waits until the look at the older backup is over. Without this the missing import below
    // could just mean that it had not begun yet.
    ASSERT_TRUE(test::processUntil([&] { return !again->storage()->legacyCheckPending(); }));
    EXPECT_FALSE(again->storage()->legacyImport());
    EXPECT_EQ(app.stores.back()->text("destination"), older.string()) << "the setting is never removed";
}

TEST_F(LegacyStartupTest, AFailedAdoptionOnAHubWithoutPlansFallsBackToTheFolderCopy) {
    // The older backup lies inside a registered destination, which the hub
    // refuses to adopt.
    registeredDrive(false);
    // Placing the backup on the registered drive is what makes the adoption fail in this test and
    // in the two after it.
    const fs::path older = app.drive / "Old Backup";
    olderBackupAt(older);
    auto model = app.launch();
    ASSERT_TRUE(model->cleanup());
    // Attached after the launch, so the signal for creating the cleanup controller is not counted
    // and the single one expected is its removal.
    QSignalSpy cleanupChanged(model.get(), &AppModel::cleanupChanged);

    ASSERT_TRUE(test::processUntil([&] { return model->legacyFallbackMessage().has_value(); }));
    const QString message = *model->legacyFallbackMessage();
    EXPECT_TRUE(message.startsWith("Your existing backup couldn't be adopted automatically (")) << message.toStdString();
    // Only the two ends of the message are pinned; the reason between the brackets comes from the
    // failed adoption.
    EXPECT_TRUE(message.endsWith("). It's still available here, unchanged.")) << message.toStdString();
    EXPECT_EQ(model->storage(), nullptr);
    EXPECT_EQ(model->cleanup(), nullptr) << "the cleanup controller goes with the storage controller";
    EXPECT_EQ(cleanupChanged.count(), 1);
    // From here the program is in folder copy mode: the older backup is the open library, with its
    // own catalog, one engine and the automatic backup timer.
    EXPECT_EQ(model->destination(), older);
    ASSERT_NE(model->catalog(), nullptr);
    EXPECT_EQ(model->layout()->root(), older);
    EXPECT_EQ(app.made.engines.size(), 1u);
    EXPECT_NE(model->autoBackupTimer(), nullptr);
    // The storage tick still fires and does nothing.
    model->storageTick();
    test::drainEvents();
}

TEST_F(LegacyStartupTest, AFailedAdoptionWithPlansStaysNative) {
    // The stored plan is the only difference in set-up from the fallback test above. With a plan
    // in the hub, dropping to the folder copy would take the user away from it, so storage stays
    // open.
    registeredDrive(true);
    const fs::path older = app.drive / "Old Backup";
    olderBackupAt(older);
    auto model = app.launch();

    ASSERT_TRUE(test::processUntil([&] { return adoptionEnded(*model); }));
    // Lets an event queued by the end of the adoption run before the checks, so that a late
    // fallback would be caught.
    test::drainEvents();
    ASSERT_NE(model->storage(), nullptr);
    EXPECT_TRUE(model->storage()->legacyImport()->error) << "the failure shows through the controller";
    EXPECT_FALSE(model->legacyFallbackMessage());
    EXPECT_NE(model->cleanup(), nullptr);
    EXPECT_FALSE(model->destination());
}

TEST_F(LegacyStartupTest, AFallbackWhoseOpeningFailsKeepsTheMessageWithNoFolderOpen) {
    registeredDrive(false);
    const fs::path older = app.drive / "Old Backup";
    olderBackupAt(older);
    // "Library" cannot be made: a file holds its name.
    fs::remove_all(older / "Library");
    // The file replaces the folder after the backup and the settings are written, so the
    // destination still names an existing folder and the failure comes only when the fallback
    // tries to open it.
    std::ofstream(older / "Library") << "in the way";
    auto model = app.launch();

    ASSERT_TRUE(test::processUntil([&] { return model->legacyFallbackMessage().has_value(); }));
    EXPECT_EQ(model->storage(), nullptr);
    EXPECT_EQ(model->catalog(), nullptr);
    // The folder that could not be opened must not remain as the destination. The message is then
    // all that is left, with neither a hub nor a folder open.
    EXPECT_FALSE(model->destination());
    EXPECT_TRUE(app.made.engines.empty());
}

} // namespace
} // namespace pelorin
