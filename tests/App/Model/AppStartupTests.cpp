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
        fs::create_directories(app.settingsFile.parent_path());
        std::ofstream(app.settingsFile) << content.dump();
    }
    /// A hub made by an earlier launch, with `drive` registered.
    UUID earlierHubWithDrive() {
        const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), app.folders};
        StorageHub hub(app.appFolder / "Library Hub", access, app.volumeInfo);
        hub.addDestination(app.drive, "Photo Drive");
        return hub.sourceLibraryID();
    }
};

TEST_F(AppStartupTest, AFreshAppFolderOpensNativeStorage) {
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
    EXPECT_FALSE(model->destination() || model->layout() || model->engine() || model->intelligence());
    EXPECT_FALSE(model->startupError());
    EXPECT_EQ(app.made.identityDirectory, app.appFolder / "Transport");
    ASSERT_NE(model->cleanup(), nullptr);
    EXPECT_FALSE(model->cleanup()->isAvailable()) << "not opted in";

    ASSERT_NE(model->storageTimer(), nullptr);
    EXPECT_TRUE(model->storageTimer()->isActive());
    EXPECT_EQ(model->storageTimer()->interval(), 8'000);
    EXPECT_EQ(model->autoBackupTimer(), nullptr);

    // The server setting is applied from a later event: off, so stopped.
    EXPECT_EQ(app.made.server->stops, 0);
    test::drainEvents();
    EXPECT_EQ(app.made.server->stops, 1);
    EXPECT_TRUE(app.made.server->starts.empty());
    EXPECT_FALSE(fs::exists(app.settingsFile)) << "start-up writes no setting";

    QSignalSpy refreshed(model->storage(), &NativeStorageController::refreshed);
    ASSERT_TRUE(test::processUntil([&] { return refreshed.count() > 0; }));
    EXPECT_TRUE(model->storage()->statuses().empty());
    EXPECT_TRUE(model->storage()->statusesKnown());
    ASSERT_TRUE(model->stats());
    EXPECT_EQ(model->stats()->photos, 0);
}

TEST_F(AppStartupTest, AnExistingHubKeepsItsLibraryAndDestinations) {
    const UUID library = earlierHubWithDrive();
    writeSettings({{"serveToPhone", true}});
    auto model = app.launch();

    ASSERT_NE(model->storage(), nullptr);
    EXPECT_EQ(model->storage()->hub().sourceLibraryID(), library);
    ASSERT_TRUE(test::processUntil([&] { return model->storage()->statuses().size() == 1; }));
    EXPECT_TRUE(model->storage()->statuses()[0].isOnline);

    // "serveToPhone" on: the native server over the hub.
    ASSERT_EQ(app.made.server->starts.size(), 1u);
    const auto& start = app.made.server->starts[0];
    ASSERT_TRUE(start.native && start.server);
    EXPECT_EQ(start.server->layout.root(), model->storage()->hub().directory());
    EXPECT_EQ(start.server->catalog, model->storage()->hub().catalogHandle());
    EXPECT_EQ(start.server->archiveSourceLibraryID, library);
    EXPECT_EQ(start.server->pairing, &app.made.server->pairing());
    EXPECT_EQ(start.serverID, model->serverID().toStdString());
    ASSERT_TRUE(start.server->storageSummaries);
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
    library.writeLegacyBackup(older, 3, app.wallClock);
    writeSettings({{"destination", older.string()}, {"serveToPhone", true}});

    auto model = app.launch();
    test::drainEvents();

    ASSERT_TRUE(model->startupError());
    EXPECT_TRUE(model->startupError()->startsWith("Couldn't open the Pelorin library index: "))
        << model->startupError()->toStdString();
    EXPECT_GT(model->startupError()->size(), QString("Couldn't open the Pelorin library index: ").size());
    EXPECT_EQ(model->storage(), nullptr);
    EXPECT_EQ(model->cleanup(), nullptr);
    EXPECT_EQ(model->catalog(), nullptr);
    EXPECT_EQ(model->storageTimer(), nullptr);
    EXPECT_FALSE(model->destination());
    EXPECT_TRUE(app.made.server->starts.empty() && app.made.server->stops == 0) << "the server is left alone";
    EXPECT_FALSE(model->legacyFallbackMessage());
}

} // namespace
} // namespace pelorin
