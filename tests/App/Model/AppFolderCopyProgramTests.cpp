// The folder-copy mode with the program's own services: a real engine and
// thumbnailer behind the model, driven as the Backup page drives them.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "FakePhotoLibrary.h"
#include "MediaFixtures.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "TestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

class AppFolderCopyProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(photoLibrary / "database");
        SQLiteDatabase db(photoLibrary / "database" / "Photos.sqlite");
        db.execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY)");
        ASSERT_TRUE(test::writeJpeg(dir.path() / "photo.jpg", 640, 480));
        std::ifstream in(dir.path() / "photo.jpg", std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        photos::PhotoAsset asset;
        asset.localIdentifier = "AAAA/L0/001";
        asset.mediaType = photos::MediaType::image;
        asset.creationDate = 1'700'000'000;
        photos::PhotoAssetResource resource;
        resource.type = photos::ResourceType::photo;
        resource.originalFilename = "IMG_0001.JPG";
        resource.uniformTypeIdentifier = "public.jpeg";
        library.addItem(asset, {photos::FakePhotoLibrary::Resource{resource, bytes, false}});

        store = std::make_unique<SettingsStore>(test::systemFiles(), test::systemIdentifiers(),
                                                dir.path() / "settings.json");
        model = std::make_unique<AppModel>(AppEnvironment{
            .files = test::systemFiles(),
            .settings = *store,
            .wallClock = wallClock,
            .bootClock = bootClock,
            .identifiers = test::systemIdentifiers(),
            .appFolder = dir.path() / "app",
            .folders = folders,
            .photoLibrary = library,
            .spaceProvider = std::make_shared<ScriptedVolumeSpace>(),
            .volumeInfo = std::make_shared<ScriptedVolumeInfo>(),
            .services = AppServices::placeholders(),
            .launchArguments = {"pelorin"},
            .watchedVolumes = std::nullopt,
        });
    }

    /// Runs the event loop until `done` holds (at most a minute).
    bool waitUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
    bool waitFor(ExportEngine::Status::Phase phase) {
        return waitUntil([&] { return model->exportStatus().phase == phase; });
    }

    test::TempDir dir;
    fs::path root = dir.path() / "copy";
    fs::path photoLibrary = dir.path() / "photos";
    photos::FakePhotoLibrary library;
    SystemWallClock wallClock;
    ScriptedBootClock bootClock;
    FolderBookmarks folders;
    std::unique_ptr<SettingsStore> store;
    std::unique_ptr<AppModel> model;
};

TEST_F(AppFolderCopyProgramTest, StartBackupCopiesTheLibraryAndTheStatisticsAndThumbnailsFollow) {
    model->setSourcePhotosLibraryPath(QString::fromStdString(photoLibrary.string()));
    model->openLibrary(root);
    EXPECT_EQ(model->exportStatus().phase, ExportEngine::Status::Phase::idle) << "opening starts nothing";
    model->startBackup();
    ASSERT_TRUE(waitFor(ExportEngine::Status::Phase::finished)) << model->exportStatus().failure;
    EXPECT_EQ(model->exportStatus().progress.verified, 1);
    EXPECT_EQ(model->exportStatus().progress.total, 1);
    // The after-backup step refreshes the statistics, last backup included.
    ASSERT_TRUE(waitUntil([&] { return model->stats() && model->stats()->lastBackup; }));
    EXPECT_EQ(model->stats()->photos, 1);

    const auto small = model->thumbnailURL("AAAA/L0/001", ThumbnailSize::small);
    ASSERT_TRUE(small);
    EXPECT_EQ(*small, root / ".pelorin" / "thumbnails" / "256" / "AAAA_L0_001.jpg");
    EXPECT_TRUE(fs::is_regular_file(*small));
    EXPECT_FALSE(model->thumbnailURL("unknown", ThumbnailSize::small));

    // "Check for New Photos" again: nothing to copy, finished again.
    model->pauseBackup();
    ASSERT_TRUE(waitFor(ExportEngine::Status::Phase::paused));
    model->startBackup();
    EXPECT_TRUE(waitFor(ExportEngine::Status::Phase::finished)) << model->exportStatus().failure;
}

} // namespace
