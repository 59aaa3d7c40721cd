// The program's start-up as the entry point runs it: which launch arguments
// select the throw-away settings, where a test launch keeps its files, the
// failure to isolate its settings, and the single-instance refusal.

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppLaunch.h"

#include "App/Services/AppFolders.h"
#include "DriveContents.h"
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "LaunchTestSupport.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "QtTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

// Starts the program through AppLaunch on folders the fixture supplies, and checks which settings,
// app folder and photo library a launch works with. The arguments decide first: a user launch
// takes the user's settings and app folder, a test launch makes private ones under the temporary
// folder or stops with an error. Further tests change photo files, rescan and run backups, in
// folder-copy mode when no hub can be made and in drive-backup mode otherwise. Scans and backups
// run in the background, so their results are awaited through the event loop.
TEST(LaunchArgumentsTest, OnlyAWholeArgumentCounts) {
    // The comparison is exact and case-sensitive: a longer word, an added =x, a single dash or
    // capitals do not select the throw-away settings. What follows a matching argument does not
    // matter, and an empty list must be accepted.
    const struct {
        std::vector<std::string> arguments;
        bool throwAway;
    } cases[] = {
        {{"pelorin"}, false},
        {{"pelorin", "--photos-smoke-test"}, true},
        {{"pelorin", "--photos-smoke-test", "/tmp/out"}, true},
        {{"pelorin", "--metadata-setup-preview"}, true},
        {{"pelorin", "--ai-studio-preview", "/tmp/ai.png"}, true},
        {{"pelorin", "--photos-smoke-test=x"}, false},
        {{"pelorin", "--photos-smoke-testing"}, false},
        {{"pelorin", "-photos-smoke-test"}, false},
        {{"pelorin", "--PHOTOS-SMOKE-TEST"}, false},
        {{"--photos-smoke-test"}, false}, // the program's own name is not an argument
        {{}, false},
    };
    for (const auto& c : cases) {
        // The joined arguments name the failing row in the test's output.
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(LaunchArguments::selectsThrowAwaySettings(c.arguments), c.throwAway);
    }
}

using AppLaunchTest = test::LaunchTest;

TEST_F(AppLaunchTest, AUserLaunchUsesTheUsersFoldersAndSettings) {
    // The folder must exist first, because the ofstream below creates the file but not its
    // parents.
    fs::create_directories(userSettings().parent_path());
    // Both values are the opposite of the defaults, which are on for autoBackup and off for
    // serveToPhone. Reading them back therefore proves that this file was used.
    std::ofstream(userSettings()) << nlohmann::json{{"autoBackup", false}, {"serveToPhone", true}}.dump();

    AppLaunch launch(options({"pelorin"}));
    EXPECT_FALSE(launch.isTestLaunch());
    EXPECT_EQ(launch.appFolder(), userAppFolder());
    EXPECT_EQ(launch.settings().file(), userSettings());
    EXPECT_EQ(launch.photoLibraryFolder(), photos);
    EXPECT_FALSE(launch.model().autoBackup());
    EXPECT_TRUE(launch.model().serveToPhone());
    ASSERT_NE(launch.model().storage(), nullptr);
    // The hub lies inside the app folder, and the launch itself creates it.
    EXPECT_EQ(launch.model().nativeHubDirectory(), userAppFolder() / "Library Hub");
    EXPECT_TRUE(fs::is_directory(userAppFolder() / "Library Hub"));
    EXPECT_EQ(launch.model().launchArguments(), std::vector<std::string>{"pelorin"});
}

TEST_F(AppLaunchTest, PhotosAddedWhileTheProgramRunsAreFoundByTheNextRescan) {
    fs::create_directories(photos / "2024");
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0001.JPG", 64, 48));
    AppLaunch launch(options({"pelorin"}));
    photos::PhotoLibrary& library = launch.model().environment().photoLibrary;
    // Asks the library anew at each call, so the same lambda shows the state before and after the
    // rescan.
    const auto count = [&] { return library.fetchAssets(photos::FetchOptions{}).size(); };
    EXPECT_EQ(count(), 1u);

    ASSERT_NE(launch.libraryRescanTimer(), nullptr);
    EXPECT_TRUE(launch.libraryRescanTimer()->isActive());
    EXPECT_EQ(launch.libraryRescanTimer()->interval(), AppLaunch::kLibraryRescanMilliseconds);

    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0002.JPG", 64, 48));
    // Called directly, so the test does not depend on the length of the interval. The rescan need
    // not be finished when the call returns, hence the wait below.
    launch.rescanPhotoLibrary(); // the timer's slot
    ASSERT_TRUE(test::processUntil([&] { return count() == 2; })) << "the new photo is seen without a restart";
}

/// Every regular file under `folder` with exactly `bytes`, by path relative to it.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& bytes) {
    std::vector<std::string> found;
    // The size is compared before the contents, so only files of the right length are read.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && entry.file_size() == bytes.size() && test::fileBytes(entry.path()) == bytes)
            found.push_back(fs::relative(entry.path(), folder).string());
    // Directory iteration has no defined order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(AppLaunchTest, APhotoRenamedInTheFolderIsKeptOnceUnderItsNewNameInTheFolderCopy) {
    // Folder-copy mode: no hub can be made in the app folder.
    fs::create_directories(userAppFolder());
    // A regular file takes the hub's name, so the hub folder cannot be created, storage() stays
    // null and the model works in folder-copy mode.
    std::ofstream(userAppFolder() / "Library Hub") << "not a folder";
    fs::create_directories(photos / "2024");
    // The two photos differ in size, 96 × 72 and 64 × 48, so their bytes differ and filesHolding
    // can tell their copies apart.
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0001.JPG", 96, 72));
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0002.JPG", 64, 48));
    // Read before the renaming. The contents stay the same under the new name, so these bytes find
    // the photo in the copy whatever it is called there.
    const std::string renamed = test::fileBytes(photos / "2024" / "IMG_0001.JPG");
    const std::string kept = test::fileBytes(photos / "2024" / "IMG_0002.JPG");
    const fs::path copy = dir.path() / "Photo Copy";

    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    ASSERT_EQ(model.storage(), nullptr);
    model.setPhotosAuthorized(true);
    model.openLibrary(copy);
    // Each run that ends is counted as the Backup page sees it end.
    int finished = 0;
    bool wasFinished = false;
    // Counts only the step into finished. The signal can come again while the phase stays
    // finished, and without wasFinished one run could count twice. A second run counts once the
    // phase has left finished in between.
    QObject::connect(&model, &AppModel::exportStatusChanged, [&] {
        const bool now = model.exportStatus().phase == ExportEngine::Status::Phase::finished;
        if (now && !wasFinished) ++finished;
        wasFinished = now;
    });
    model.startBackup();
    ASSERT_TRUE(test::processUntil([&] { return finished == 1; }));
    ASSERT_EQ(filesHolding(copy, renamed).size(), 1u);

    // The user renames the photo; the program notices at its next rescan,
    // and the next backup runs.
    fs::rename(photos / "2024" / "IMG_0001.JPG", photos / "2024" / "Harbour at dawn.JPG");
    launch.rescanPhotoLibrary();
    // Waits until the library itself reports the new name. A backup started earlier could still
    // work from the old listing and prove nothing about the renaming.
    ASSERT_TRUE(test::processUntil([&] {
        for (const photos::PhotoAsset& asset : model.environment().photoLibrary.fetchAssets(photos::FetchOptions{}))
            for (const photos::PhotoAssetResource& resource : model.environment().photoLibrary.resources(asset.localIdentifier))
                if (resource.originalFilename == "Harbour at dawn.JPG") return true;
        return false;
    }));
    model.startBackup();
    ASSERT_TRUE(test::processUntil([&] { return finished == 2; }));

    const std::vector<std::string> copies = filesHolding(copy, renamed);
    // Collects the paths for the failure message, which then shows under which names the photo was
    // kept.
    std::string listed;
    for (const std::string& one : copies) listed += " " + one;
    // Two copies would mean the old name was left beside the new one, none that the photo was lost
    // in the change.
    ASSERT_EQ(copies.size(), 1u) << "copies:" << listed;
    EXPECT_EQ(fs::path(copies[0]).filename(), "Harbour at dawn.JPG");
    EXPECT_EQ(filesHolding(copy, kept).size(), 1u) << "the other photo stays";
}

TEST_F(AppLaunchTest, WithTheDefaultsTheFirstBackupCarriesTheSidecarsTitleKeywordsPeopleAndTheSidecarItself) {
    // A new user's Pictures folder: a photo whose tool wrote its details
    // into a sidecar beside it. No settings file exists yet.
    fs::create_directories(photos / "2024");
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0001.JPG", 64, 48));
    const std::string sidecar =
        test::toolSidecar("2024-05-01T10:00:00+02:00", "Harbour at dawn", {"harbour", "boats"}, {"Ann Lee"});
    // Written in binary mode, with the photo's name and the ending xmp. The exact bytes matter
    // because the drive is searched for them at the end.
    std::ofstream(photos / "2024" / "IMG_0001.xmp", std::ios::binary) << sidecar;
    const fs::path drive = dir.path() / "Photo Drive";
    fs::create_directories(drive);

    AppLaunch launch(options({"pelorin"}));
    AppModel& model = launch.model();
    // Asserted after the launch: starting the program writes no settings file, so what follows
    // runs on the defaults.
    ASSERT_FALSE(fs::exists(userSettings())) << "nothing chosen by the user";
    ASSERT_NE(model.storage(), nullptr) << "drive-backup mode";
    NativeStorageController& storage = *model.storage();
    // The controller learns the state of its drives in the background; the first drive is added
    // only when that first answer is in.
    ASSERT_TRUE(test::processUntil([&] { return storage.statusesKnown(); }));

    // The first drive, and the whole library onto it as the New Backup
    // sheet stores it; the model then starts it.
    model.addFirstDestination(drive);
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 1; }));
    StorageHub& hub = storage.hub();
    // Checks the whole library against the drive added above, identified by its destination ID.
    // The plan is then made from this result.
    const BackupPreflight preflight = hub.preflight(storage.statuses()[0].location.root.identity.destinationID, BackupSelection::all(),
                                                    storage.source(), 0, Calendar::gregorianUTC(), "en", {});
    // The plan is written straight to the hub, past the controller. The refresh that follows is
    // what makes it appear in the controller's list.
    hub.createPlan(preflight, "Everything", true, BackupOrder::oldestFirst, false, storage.services().wallClock);
    model.refresh();
    ASSERT_TRUE(test::processUntil([&] { return storage.plans().size() == 1; }));
    model.startBackup();
    // Both conditions are needed: the controller is also not running before the backup starts, and
    // the plan's state shows that it went through to the end. On a timeout the phase and the last
    // error are printed.
    ASSERT_TRUE(test::processUntil(
        [&] { return !storage.isRunning() && storage.plans()[0].state == BackupPlan::State::complete; }))
        << storage.progress().phase.text << " " << storage.lastError().value_or(QString()).toStdString();

    const std::optional<nlohmann::json> record = test::driveRecord(drive, "IMG_0001.JPG");
    ASSERT_TRUE(record) << "the drive holds the item's record";
    // The title was handed only to the sidecar, so finding it in the record shows that the sidecar
    // was read.
    EXPECT_EQ(record->value("title", ""), "Harbour at dawn");
    EXPECT_EQ(record->value("caption", ""), "Harbour at dawn, as seen");
    // Compared in sorted order, since the sidecar lists harbour before boats and the record's
    // order is not part of the rule.
    EXPECT_EQ(test::sortedTexts((*record)["keywords"]), (std::vector<std::string>{"boats", "harbour"}));
    EXPECT_EQ(test::sortedTexts((*record)["people"]), std::vector<std::string>{"Ann Lee"});
    ASSERT_TRUE(record->contains("photosDetails"));
    EXPECT_EQ((*record)["photosDetails"]["status"], "captured");
    EXPECT_TRUE(test::driveHolds(drive, sidecar)) << "the user's own sidecar, byte for byte";
    // Stays false if the sidecar is missing from the resources, and also if it is listed without a
    // checksum; both cases fail the expectation below.
    bool listed = false;
    for (const nlohmann::json& resource : (*record)["resources"])
        if (resource.value("originalFilename", "") == "IMG_0001.xmp") listed = resource.contains("sha256");
    EXPECT_TRUE(listed) << "the sidecar is a proven file of the item";
}

TEST_F(AppLaunchTest, TheLaunchDoesNotWaitForThePhotoLibrarysFirstScan) {
    fs::create_directories(photos / "2024");
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0001.JPG", 64, 48));
    // The library's files are read only once the test lets them be, or after
    // 20 s if the launch itself waits for them.
    struct GatedReader final : MediaFactsReader {
        // A shared future can be waited on by any number of reads, and once the gate is open later
        // reads pass straight through.
        std::shared_future<void> gate;
        std::shared_ptr<const MediaFactsReader> real = makeDefaultMediaFactsReader(TimeZone::utc());
        // Blocks the scan at the first file it reads until the gate opens, then gives the real
        // reader's facts.
        MediaFacts read(const fs::path& file) const override {
            gate.wait();
            return real->read(file);
        }
    };
    std::promise<void> release;
    auto reader = std::make_shared<GatedReader>();
    reader->gate = release.get_future().share();
    std::atomic<bool> launched{false};
    std::atomic<bool> releasedByWatchdog{false};
    // Keeps a launch that waits for the scan from hanging the test for ever: such a launch could
    // not reach the release below, so another thread has to open the gate.
    std::thread watchdog([&] {
        // Polls 2,000 times at 10 ms, which is 20 s, and ends early once the launch has returned.
        for (int i = 0; i < 2000 && !launched; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!launched) {
            releasedByWatchdog = true;
            release.set_value();
        }
    });
    AppLaunch::Options withGate = options({"pelorin"});
    withGate.photoFactsReader = reader;
    AppLaunch launch(std::move(withGate));
    launched = true;
    // Joined before the flag is read, so the watchdog can no longer open the gate after the check.
    watchdog.join();
    // Must stay a fatal assertion ahead of the release below: if the watchdog has already set the
    // promise, setting it again would throw.
    ASSERT_FALSE(releasedByWatchdog) << "the launch waited for the photo library's scan";
    EXPECT_NE(launch.model().storage(), nullptr);

    release.set_value();
    photos::PhotoLibrary& library = launch.model().environment().photoLibrary;
    // Fetched right after the release without processing events: the call itself blocks until the
    // scan is done, so it sees the photo and not an empty library.
    EXPECT_EQ(library.fetchAssets(photos::FetchOptions{}).size(), 1u) << "a reader waits for the first scan";
}

TEST_F(AppLaunchTest, QuittingDuringTheFirstScanReleasesItsReadersAtOnce) {
    // 2,000 files read at 40 ms each: a first scan of many seconds.
    for (int i = 0; i < 2'000; ++i) std::ofstream(photos / ("IMG_" + std::to_string(i) + ".JPG")) << "x";
    // Never opens the file, so the one-byte contents do not matter. Read one after another, 2,000
    // files at 40 ms would take 80 s.
    struct SlowReader final : MediaFactsReader {
        MediaFacts read(const fs::path&) const override {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            return {};
        }
    };
    AppLaunch::Options slow = options({"pelorin"});
    slow.photoFactsReader = std::make_shared<SlowReader>();
    // Held by pointer so that the moment of destruction can be chosen and timed.
    auto launch = std::make_unique<AppLaunch>(std::move(slow));
    NativeStorageController* storage = launch->model().storage();
    ASSERT_NE(storage, nullptr);
    // The space check's probe reads the library on the controller's worker
    // and so waits for the first scan.
    storage->assessPhotosStorage();
    // Makes sure that the check is still under way; otherwise the quit below would have no waiting
    // reader to release.
    ASSERT_TRUE(storage->assessingPhotos());
    // Gives the worker time to reach its wait inside the library. In 200 ms a single reader gets
    // through about five of the 2,000 files, so the scan is far from done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto started = std::chrono::steady_clock::now();
    // Destroys the model and its controller too, so the storage pointer must not be used after
    // this. Waiting for the scan to end would go far beyond the two seconds allowed.
    launch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(AppLaunchTest, ATestLaunchUsesEmptySettingsAndAnAppFolderOfItsOwn) {
    fs::create_directories(userSettings().parent_path());
    std::ofstream(userSettings()) << nlohmann::json{{"autoBackup", false}, {"serveToPhone", true},
                                                    {"destination", "/somewhere"}}
                                         .dump();
    // The user's copy is running: a smoke test must neither wait for it nor
    // touch its hub.
    AppLaunch running(options({"pelorin"}));

    // Each argument starts a launch of its own while the user's copy is still running. A second
    // launch on the same app folder would be refused, so getting this far already shows a separate
    // one.
    for (const char* argument : {"--photos-smoke-test", "--metadata-setup-preview", "--ai-studio-preview"}) {
        SCOPED_TRACE(argument);
        AppLaunch launch(options({"pelorin", argument}));
        EXPECT_TRUE(launch.isTestLaunch());
        // The user's file says false here, so true can only come from settings that did not read
        // it.
        EXPECT_TRUE(launch.model().autoBackup()) << "every setting at its default";
        EXPECT_FALSE(launch.model().serveToPhone());
        // The settings file lies two levels down, in a private folder directly under the temporary
        // one. The app folder checked below sits beside it in that same folder.
        EXPECT_EQ(launch.settings().file().parent_path().parent_path(), temporary);
        EXPECT_TRUE(launch.settings().file().parent_path().filename().string().starts_with(
            "com.pelorinphotos.private-test."));
        EXPECT_EQ(launch.appFolder(), launch.settings().file().parent_path() / "Pelorin Photos");
        ASSERT_NE(launch.model().storage(), nullptr);
        EXPECT_NE(launch.model().storage()->hub().directory().parent_path(), userAppFolder());
    }
    // Read again from disk after the three launches have ended, so a write made while one of them
    // closed would show as well.
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(userSettings()))["autoBackup"], false)
        << "the user's settings are untouched";
}

TEST_F(AppLaunchTest, APreviewLeavesTheUsersPicturesFolderAsItFoundIt) {
    fs::create_directories(photos / "2024");
    ASSERT_TRUE(test::writeJpeg(photos / "2024" / "IMG_0001.JPG", 64, 48));
    // Lists the paths in sorted order, because directory iteration has no fixed order and two
    // listings must compare equal. A file that was added, removed or renamed shows up.
    const auto listing = [&] {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::recursive_directory_iterator(photos)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    const std::vector<fs::path> before = listing();

    for (const char* argument : {"--ai-studio-preview", "--metadata-setup-preview"}) {
        SCOPED_TRACE(argument);
        // The extra argument names an output file under the temporary folder, so even a picture
        // saved there would not appear in the listing.
        AppLaunch launch(options({"pelorin", argument, (temporary / "screen.png").string()}));
        // Reading the library waits for its first scan, and a rescan follows.
        launch.model().environment().photoLibrary.fetchAssets(photos::FetchOptions{});
        launch.rescanPhotoLibrary();
        test::drainEvents();
        // Fetches again after the rescan was asked for and the events were drained, so the listing
        // is compared with both the first scan and the rescan behind it.
        launch.model().environment().photoLibrary.fetchAssets(photos::FetchOptions{});
        EXPECT_EQ(listing(), before) << "a preview saves nothing into the user's folders";
    }
}

TEST_F(AppLaunchTest, ATestLaunchThatCannotIsolateItsSettingsStops) {
    // The temporary folder is a file, so no private settings folder can be
    // made; the launch must not fall back to the user's settings.
    fs::remove_all(temporary);
    std::ofstream(temporary) << "a file";
    // Written as try and catch so that the message can be compared too. An exception of another
    // type is not caught here and fails the test.
    try {
        AppLaunch launch(options({"pelorin", "--photos-smoke-test"}));
        FAIL() << "the launch went on";
    } catch (const PrivateSettingsError& error) {
        EXPECT_STREQ(error.what(), "Could not isolate private test preferences");
    }
    // The user's app folder was never created, so the launch stopped before it touched anything of
    // the user's.
    EXPECT_FALSE(fs::exists(userAppFolder()));
}

TEST_F(AppLaunchTest, ASecondLaunchOnTheSameAppFolderIsRefused) {
    // Stays alive through the second attempt; the refusal depends on a copy that is still running.
    AppLaunch first(options({"pelorin"}));
    try {
        AppLaunch second(options({"pelorin"}));
        FAIL() << "two copies run on one app folder";
    } catch (const AnotherInstanceError& error) {
        // The error carries the fixed sentence of its class, so its text can be shown to the user
        // as it is.
        EXPECT_STREQ(error.what(), AnotherInstanceError::kSentence);
    }
}

} // namespace
} // namespace pelorin
