// The folder-copy mode with the program's own services: a real engine and
// thumbnailer behind the model, driven as the Backup page drives them.

#include "App/Model/AppModel.h"

#include "AppModelTestSupport.h"
#include "FakePhotoLibrary.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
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

// Copies photos from a fake photo library into a temporary folder through AppModel and checks what
// the model reports afterwards. SetUp prepares a source folder, one photo, a settings store and a
// model; a test may add photos and build another model before it opens the library. Copying and
// analysis report through the Qt event loop, so a test calls an action and then processes events
// until the model's status shows the result.
class AppFolderCopyProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source folder gets a database whose ZASSET table has no rows. The photo to be copied
        // comes from the fake library, so nothing in this folder counts as an item.
        fs::create_directories(photoLibrary / "database");
        SQLiteDatabase db(photoLibrary / "database" / "Photos.sqlite");
        db.execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY)");
        ASSERT_TRUE(test::writeJpeg(dir.path() / "photo.jpg", 640, 480));
        std::ifstream in(dir.path() / "photo.jpg", std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        addPhoto("AAAA/L0/001", "IMG_0001.JPG", bytes, 1'700'000'000);
        store = std::make_unique<SettingsStore>(test::systemFiles(), test::systemIdentifiers(),
                                                dir.path() / "settings.json");
        makeModel(AppServices::placeholders());
    }

    // Adds one image with a single resource that holds the given bytes. The bytes are taken by
    // value and moved into the library, so a caller may pass a temporary.
    void addPhoto(const std::string& id, const std::string& name, std::string bytes, double created,
                  std::optional<photos::PhotoLocation> location = std::nullopt) {
        photos::PhotoAsset asset;
        asset.localIdentifier = id;
        asset.mediaType = photos::MediaType::image;
        asset.creationDate = created;
        asset.location = location;
        photos::PhotoAssetResource resource;
        resource.type = photos::ResourceType::photo;
        resource.originalFilename = name;
        resource.uniformTypeIdentifier = "public.jpeg";
        library.addItem(asset, {photos::FakePhotoLibrary::Resource{resource, std::move(bytes), false}});
    }

    void makeModel(AppServices services) {
        // The old model goes first: the assignment alone would build the new model while the old
        // one still lived, and both would use the same store and app folder.
        model.reset();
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
            .services = std::move(services),
            .launchArguments = {"pelorin"},
            .watchedVolumes = std::nullopt,
        });
    }

    /// Runs the event loop until `done` holds (at most a minute).
    bool waitUntil(const std::function<bool()>& done) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < 60'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The condition is asked once more after the loop, so one that came true in the last pass
        // still counts; after a timeout this gives false.
        return done();
    }
    // A phase the model already shows satisfies this at once, without processing any event. Before
    // waiting for the same phase twice, wait for another one in between.
    bool waitFor(ExportEngine::Status::Phase phase) {
        return waitUntil([&] { return model->exportStatus().phase == phase; });
    }

    // Declared before the paths below, whose initialisers call dir.path().
    test::TempDir dir;
    fs::path root = dir.path() / "copy";
    fs::path photoLibrary = dir.path() / "photos";
    photos::FakePhotoLibrary library;
    SystemWallClock wallClock;
    ScriptedBootClock bootClock;
    FolderBookmarks folders;
    std::unique_ptr<SettingsStore> store;
    // Declared last, so it is destroyed first, while the store, clocks, folders and library it was
    // given still exist.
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
    // Named for the item and the version of its picture it was made from.
    EXPECT_EQ(small->parent_path(), root / ".pelorin" / "thumbnails" / "256");
    // The slashes of the id become underscores, so AAAA/L0/001 gives AAAA_L0_001 and the name
    // stays a single path component. The part after the tilde is left open here.
    EXPECT_TRUE(small->filename().string().starts_with("AAAA_L0_001~")) << *small;
    EXPECT_TRUE(fs::is_regular_file(*small));
    EXPECT_FALSE(model->thumbnailURL("unknown", ThumbnailSize::small));

    // "Check for New Photos" again: nothing to copy, finished again.
    model->pauseBackup();
    // This wait takes the status off finished. Without it the last wait would succeed on the first
    // run's result, whether or not a second run took place.
    ASSERT_TRUE(waitFor(ExportEngine::Status::Phase::paused));
    model->startBackup();
    EXPECT_TRUE(waitFor(ExportEngine::Status::Phase::finished)) << model->exportStatus().failure;
}

TEST_F(AppFolderCopyProgramTest, TheAnalysisAfterACopyFillsSearchEventsAndPlaces) {
    const auto captioned =
        GeneratedPhoto::jpegData(4, 1600, 1200, 0.82, GeneratedCaption{"Harbour Lights", "Summer 2024"});
    ASSERT_TRUE(captioned);
    const photos::PhotoLocation paris{48.8566, 2.3522, 0, 10, -1};
    addPhoto("BBBB/L0/001", "IMG_0002.JPG", std::string(captioned->begin(), captioned->end()), 1'700'000'600, paris);
    const auto other = GeneratedPhoto::jpegData(1, 800, 600, 0.82, std::nullopt);
    addPhoto("CCCC/L0/001", "IMG_0003.JPG", std::string(other->begin(), other->end()), 1'700'001'200, paris);
    // Stored before the new model is made, so the setting is there from that model's first read.
    store->setBoolean("lookUpPlaces", true);
    // Only the maker of the analysis comes from the system's services; the others stay
    // placeholders. The model from SetUp was built without it and is therefore replaced.
    AppServices services = AppServices::placeholders();
    services.makeIntelligence = AppServices::system().makeIntelligence;
    makeModel(std::move(services));

    model->setSourcePhotosLibraryPath(QString::fromStdString(photoLibrary.string()));
    model->openLibrary(root);
    model->startBackup();
    ASSERT_TRUE(waitFor(ExportEngine::Status::Phase::finished)) << model->exportStatus().failure;
    // A finished copy starts the analysis by itself.
    ASSERT_TRUE(waitUntil([&] { return !model->aiStatus().running && model->aiStatus().analyzed == 3; }));
    EXPECT_EQ(model->aiStatus().lastError, std::nullopt);

    Catalog& catalog = *model->catalog();
    // The word occurs in no id or file name, only in the caption given to the second photo, and it
    // is searched in lower case although the caption has a capital.
    const auto found = catalog.keywordPage("harbour", std::nullopt, 10).items;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "BBBB/L0/001");
    ASSERT_EQ(catalog.events().size(), 1u);
    // The three creation times lie 600 apart, 1,200 in all, and form one event. The first photo
    // belongs to it although it has no location.
    EXPECT_EQ(catalog.events()[0].assetIDs.size(), 3u);
    const auto places = catalog.places();
    // Two photos share the same coordinates and the third has none, so a single place is expected.
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0].name, "Paris");

    // "Analyze now" with nothing new: a run that selects nothing.
    model->analyzeNow();
    // The total of 0 tells this run from the one before it; the running flag alone could be
    // satisfied before the new run has begun.
    ASSERT_TRUE(waitUntil([&] { return !model->aiStatus().running && model->aiStatus().total == 0; }));
}

} // namespace
