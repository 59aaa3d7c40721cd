/*
 * Runs the folder-backed photo library against real files in a temporary folder. Most tests take a
 * sample tree written afresh for them, open a library on it, change files or call the library, and
 * compare the items, the files on disk and the SQLite index. The index and other state live inside
 * the library folder, so opening a second library on the same root stands for the next start of
 * the program. A scripted clock makes modification dates exact, and wrapped file systems and facts
 * readers bring in failed calls, crashes, stops and delays.
 */
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include "LibraryFixture.h"
#include "MediaFixtures.h"
#include "FaultInjectingFileSystem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unistd.h>

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using photos::FetchOptions;
using photos::MediaType;
using photos::PhotoAsset;
using photos::PhotoLibraryError;
namespace RT = photos::ResourceType;

// The first sample photo says 10:00 at +02:00, which is this moment. Other expected dates are
// written as distances from it: the sidecar's 2 May 09:00 UTC is kMay1 + 86400 + 3600, one day and
// one hour later.
constexpr double kMay1 = 1714550400; // 2024-05-01 08:00:00 UTC

// Default options leave out hidden items and the burst frames that do not stand for their burst.
// Tests that count or look up items need these options, or the hidden Fav.JPG and two of the three
// burst frames would be missing.
FetchOptions everything() {
    FetchOptions o;
    o.includeHiddenAssets = true;
    o.includeAllBurstAssets = true;
    return o;
}

/// The sample library of the pairing rules, one item per case.
class SampleLibrary : public ::testing::Test {
protected:
    // The expectations of the tests are tied to this tree: names, sizes, dates and counts are
    // repeated there as literals. Adding a file here changes item counts, and adding one to a
    // batch that is deleted changes the number of moves the fault test steps through.
    void SetUp() override {
        using test::PhotoMetadata;
        PhotoMetadata first;
        first.dateTimeOriginal = "2024:05:01 10:00:00";
        first.offsetTimeOriginal = "+02:00";
        first.gps = {{47.5, -122.25}};
        first.title = "Beach day";
        first.caption = "Waves at noon";
        // Two plain keywords and one with a bar. The barred one is read as an album path, folder
        // "Family" and album "Trip 2024", the same album library.json names below, so both sources
        // must meet in one album and the path must not show up among the keywords.
        first.keywords = {"beach", "Alps", "Family|Trip 2024"};
        first.people = {"Ann", "Bob"};
        test::writeJPEG(root() / "2024/IMG_0001.JPG", first);

        // The still is written without metadata, so the date and title expected of this item can
        // come only from the sidecar written below.
        test::writeHEIC(root() / "2024/IMG_0002.HEIC");
        // Plain text is enough here: the file becomes the motion part of the live photo because it
        // shares the base name IMG_0002 with the still, not because of what it contains.
        test::writeFile(root() / "2024/IMG_0002.MOV", "live motion");
        PhotoMetadata sidecar;
        sidecar.dateTimeOriginal = "2024:05:02 09:00:00";
        sidecar.offsetTimeOriginal = "Z";
        sidecar.title = "Sidecar title";
        test::writeXMPSidecar(root() / "2024/IMG_0002.xmp", sidecar);

        // No offset is given, and the tests expect such a time to be taken as UTC: 3 May 08:00 is
        // kMay1 + 2 * 86400.
        test::writeJPEG(root() / "2024/IMG_0003.JPG", {.dateTimeOriginal = "2024:05:03 08:00:00"});
        // The E after IMG_ makes this the edited rendering of IMG_0003.JPG, and the AAE file below
        // is its recipe. Together the three files form one adjusted item.
        test::writeJPEG(root() / "2024/IMG_E0003.JPG");
        test::writeFile(root() / "2024/IMG_0003.AAE", "<plist/>");

        test::writeJPEG(root() / "2024/DSC_0004.JPG", {.dateTimeOriginal = "2024:05:04 08:00:00"});
        // The lower-case name checks that pairing ignores case: this raw file joins DSC_0004.JPG
        // as its alternate photo. Its nine bytes of text are the file size a test expects later.
        test::writeFile(root() / "2024/dsc_0004.nef", "raw bytes");

        // Unlike the other MOV file this has to be a real movie, since its duration, date and
        // location are read from it. If it cannot be written, the setup stops here.
        ASSERT_TRUE(test::writeQuickTimeMovie(root() / "2024/Clip.MOV"));
        // It has no capture date, so it must come out as an item with no creation date. It is the
        // one match for the "date is nil" fetch.
        test::writeJPEG(root() / "misc/Undated.JPG");
        test::writeJPEG(root() / "misc/Fav.JPG", {.dateTimeOriginal = "2024:05:05 08:00:00"});
        // The frames are one second apart, 08:00:01 to 08:00:03. What makes them a burst is the
        // entry in library.json below, where the second frame is the user's pick.
        for (int i = 1; i <= 3; ++i)
            test::writeJPEG(root() / ("burst/B_000" + std::to_string(i) + ".JPG"),
                            {.dateTimeOriginal = "2024:05:06 08:00:0" + std::to_string(i)});
        // A file in this folder plays an original that is not on the computer: it is listed as an
        // ordinary item, but its bytes are handed out only when the request allows network access.
        test::writeJPEG(root() / ".pelorin-photo-library/cloud/Cloud.JPG", {.dateTimeOriginal = "2024:05:07 08:00:00"});
        test::writeFile(root() / "misc/notes.txt", "not a photo");
        // Paths in this file are relative to the library root. It carries what the photos
        // themselves do not say: flags, burst membership with the pick, and albums with the
        // folders they lie in. Rewriting it with fewer entries takes the dropped flags away at the
        // next scan.
        test::writeFile(root() / "library.json", R"({
          "items": {"misc/Fav.JPG": {"favorite": true, "hidden": true}},
          "bursts": [{"id": "BURST-1", "files": ["burst/B_0001.JPG", "burst/B_0002.JPG", "burst/B_0003.JPG"],
                      "userPicks": ["burst/B_0002.JPG"]}],
          "albums": [{"title": "Trip 2024", "folders": ["Family"], "files": ["2024/Clip.MOV"]},
                     {"title": "Favourites", "files": ["misc/Fav.JPG"]}]
        })");
    }

    const fs::path& root() const { return dir_.path(); }

    // Opens a library on the fixture's folder with the shared clock and identifier source. State
    // from an earlier open is still on disk, so a second call continues from it. With default
    // options the library scans while opening, and deletes go ahead without a confirmation.
    std::unique_ptr<FolderPhotoLibrary> open(FolderPhotoLibrary::Options options = {}) {
        return std::make_unique<FolderPhotoLibrary>(test::systemFiles(), root(), clock_, identifiers_, std::move(options));
    }

    // The scripted clock's time as seconds since 1970. It moves only when a test advances it, so a
    // modification date given by a scan can be compared with it exactly.
    double now() const { return Date::now(clock_).secondsSince1970; }

    /// The library's index, opened for reading as another program would.
    SQLiteDatabase readIndex() const {
        // The file is opened read-only and is not created when absent, so a test that looks before
        // the library has written its index fails instead of reading an empty database.
        return SQLiteDatabase(root() / ".pelorin-photo-library/Photos.sqlite",
                              SQLiteDatabase::Options{.readOnly = true, .create = false});
    }

    /// Items by the file name of their first resource.
    static std::map<std::string, PhotoAsset> byFirstName(FolderPhotoLibrary& lib) {
        // Names serve as keys because identifiers are random. Two items whose first files share a
        // name would fall together into one entry, so this suits only trees where those names
        // differ, as they do in the sample.
        std::map<std::string, PhotoAsset> out;
        for (const auto& a : lib.fetchAssets(everything())) out[lib.resources(a.localIdentifier).at(0).originalFilename] = a;
        return out;
    }

    // The order matters to callers: they compare the whole list, in which the original comes first
    // and later entries are picked by position, such as index 2 for the recipe or sidecar.
    static std::vector<int> types(FolderPhotoLibrary& lib, const std::string& id) {
        std::vector<int> out;
        for (const auto& r : lib.resources(id)) out.push_back(r.type);
        return out;
    }

    test::TempDir dir_;
    ScriptedWallClock clock_{std::chrono::sys_seconds(std::chrono::seconds(1'900'000'000))};
    RandomIdentifierSource identifiers_;
};

// Checks the first scan from end to end: a table of expected items, then details a table cannot
// hold, then bursts, albums and fetch predicates. The later parts use the items looked up at the
// start.
TEST_F(SampleLibrary, PairsFilesIntoItems) {
    auto lib = open();
    auto items = byFirstName(*lib);
    struct Expect {
        std::string name;
        MediaType type;
        uint64_t subtypes;
        std::vector<int> resources;
        std::optional<double> created;
        bool adjusted;
    };
    // IMG_0002 and IMG_0003 show the difference between the two kinds of adjustment data. Both
    // list such a resource, but a sidecar leaves the item unadjusted while the AAE recipe and its
    // edited rendering make it adjusted.
    const std::vector<Expect> table{
        {"IMG_0001.JPG", MediaType::image, 0, {RT::photo}, kMay1, false},
        {"IMG_0002.HEIC", MediaType::image, photos::MediaSubtype::photoLive,
         {RT::photo, RT::pairedVideo, RT::adjustmentData}, kMay1 + 86400 + 3600, false},
        {"IMG_0003.JPG", MediaType::image, 0, {RT::photo, RT::fullSizePhoto, RT::adjustmentData}, kMay1 + 2 * 86400, true},
        {"DSC_0004.JPG", MediaType::image, 0, {RT::photo, RT::alternatePhoto}, kMay1 + 3 * 86400, false},
        {"Clip.MOV", MediaType::video, 0, {RT::video}, 1689319800, false},
        {"Undated.JPG", MediaType::image, 0, {RT::photo}, std::nullopt, false},
        {"Fav.JPG", MediaType::image, 0, {RT::photo}, kMay1 + 4 * 86400, false},
        {"Cloud.JPG", MediaType::image, 0, {RT::photo}, kMay1 + 6 * 86400, false},
    };
    for (const auto& e : table) {
        // Checking presence first keeps the lookup below from inserting an empty item under a
        // missing name, which would also spoil the size check after the loop.
        ASSERT_TRUE(items.contains(e.name)) << e.name;
        const auto& a = items[e.name];
        EXPECT_EQ(a.mediaType, e.type) << e.name;
        EXPECT_EQ(a.mediaSubtypes, e.subtypes) << e.name;
        EXPECT_EQ(types(*lib, a.localIdentifier), e.resources) << e.name;
        EXPECT_EQ(a.creationDate, e.created) << e.name;
        EXPECT_EQ(a.hasAdjustments, e.adjusted) << e.name;
        // An identifier is a 36-character UUID followed by the 7 characters of "/L0/001". Other
        // tests cut off the first 36 characters to find an item's folder in the trash or among the
        // restored items.
        EXPECT_EQ(a.localIdentifier.size(), 36u + 7u) << e.name;
        EXPECT_TRUE(a.localIdentifier.ends_with("/L0/001")) << e.name;
    }
    // Eight rows of the table and three burst frames make 11 items. The text file adds none, nor
    // do the sidecar, the recipe, the edit, the raw file and the motion file, which belong to
    // other items.
    EXPECT_EQ(items.size(), table.size() + 3) << "three burst frames";

    const auto& first = items["IMG_0001.JPG"];
    EXPECT_EQ(first.pixelWidth, 16);
    EXPECT_EQ(first.pixelHeight, 12);
    ASSERT_TRUE(first.location);
    EXPECT_NEAR(first.location->latitude, 47.5, 1e-4);
    EXPECT_NEAR(first.location->longitude, -122.25, 1e-4);
    const auto& clip = items["Clip.MOV"];
    EXPECT_NEAR(clip.duration, 0.3, 0.05);
    ASSERT_TRUE(clip.location);
    EXPECT_NEAR(clip.location->latitude, 48.8583, 1e-6);
    EXPECT_NEAR(clip.location->longitude, 2.2945, 1e-6);
    EXPECT_EQ(first.duration, 0) << "stills have no duration";
    EXPECT_TRUE(items["Fav.JPG"].isFavorite);
    EXPECT_TRUE(items["Fav.JPG"].isHidden);

    // The user's sidecar is a file of its item, served like every other.
    const auto live = lib->resources(items["IMG_0002.HEIC"].localIdentifier);
    EXPECT_EQ(live[2].originalFilename, "IMG_0002.xmp");
    EXPECT_EQ(live[2].uniformTypeIdentifier, "com.adobe.xmp");
    EXPECT_EQ(live[2].fileSize, static_cast<int64_t>(fs::file_size(root() / "2024/IMG_0002.xmp")));
    test::TempDir copied;
    lib->writeData(live[2], copied.path() / "copy.xmp", {});
    EXPECT_EQ(test::readFile(copied.path() / "copy.xmp"), test::readFile(root() / "2024/IMG_0002.xmp"));

    const auto res = lib->resources(items["DSC_0004.JPG"].localIdentifier);
    EXPECT_EQ(res[0].uniformTypeIdentifier, "public.jpeg");
    EXPECT_EQ(res[1].originalFilename, "dsc_0004.nef");
    EXPECT_EQ(res[1].uniformTypeIdentifier, "com.nikon.raw-image");
    EXPECT_EQ(res[1].fileSize, 9);

    // Burst: the user pick stands for the burst; a plain fetch shows only it.
    EXPECT_TRUE(items["B_0002.JPG"].representsBurst);
    EXPECT_FALSE(items["B_0001.JPG"].representsBurst);
    EXPECT_EQ(items["B_0001.JPG"].burstIdentifier, "BURST-1");
    EXPECT_EQ(lib->fetchBurstAssets("BURST-1", {}).size(), 3u);
    const auto plain = lib->fetchAssets(FetchOptions{});
    // Of the 11 items 8 remain: frames 1 and 3 give way to the picked frame 2, and Fav.JPG is
    // hidden.
    EXPECT_EQ(plain.size(), items.size() - 3) << "two burst frames and the hidden favourite left out";

    // Albums: from library.json and from the "Family|Trip 2024" keyword, one album.
    const auto top = lib->fetchTopLevelUserCollections();
    // Two entries lie at the top: the folder "Family" and the album "Favourites". "Trip 2024" is
    // reached only through its folder, though the flat list of albums below counts it too.
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].kind, photos::PhotoCollection::Kind::folder);
    EXPECT_EQ(top[0].localizedTitle, "Family");
    const auto inFamily = lib->fetchCollectionsInFolder(top[0].localIdentifier);
    ASSERT_EQ(inFamily.size(), 1u);
    EXPECT_EQ(inFamily[0].localizedTitle, "Trip 2024");
    EXPECT_EQ(lib->fetchAlbums().size(), 2u);
    // The two members come from different sources: Clip.MOV is listed in library.json, and
    // IMG_0001.JPG names the album in its keyword.
    EXPECT_EQ(lib->fetchAssetsInCollection(inFamily[0].localIdentifier, everything()).size(), 2u);
    EXPECT_EQ(lib->fetchAssetsInCollection(top[1].localIdentifier, {}).size(), 0u) << "hidden by default";
    EXPECT_EQ(lib->fetchAssetsInCollection(top[1].localIdentifier, everything()).size(), 1u);

    // Fetch predicates over the real library.
    auto undated = everything();
    undated.predicate = photos::CreationDatePredicate::isNil();
    ASSERT_EQ(lib->fetchAssets(undated).size(), 1u);
    EXPECT_EQ(lib->fetchAssets(undated)[0], items["Undated.JPG"]);
    auto may2 = everything();
    // The bounds are the exact dates of IMG_0002 and IMG_0003. One match means that a range takes
    // in just one of its two ends, so neighbouring ranges do not count an item twice.
    may2.predicate = photos::CreationDatePredicate::range(kMay1 + 86400 + 3600, kMay1 + 2 * 86400);
    ASSERT_EQ(lib->fetchAssets(may2).size(), 1u);
    EXPECT_EQ(lib->fetchAssets(MediaType::video, everything()).size(), 1u);
}

// Follows the same items through a reopen, a rename, a new file and an edit. The clock moves
// before each new scan, so an item that was wrongly treated as changed would show a new
// modification date.
TEST_F(SampleLibrary, IdentifiersSurviveRescansRenamesAndNewFiles) {
    std::map<std::string, PhotoAsset> before;
    {
        auto lib = open();
        before = byFirstName(*lib);
    }
    clock_.advance(std::chrono::seconds(1000));
    auto lib = open(); // a new process: identifiers come from the index
    EXPECT_EQ(byFirstName(*lib), before);

    // The renamed file keeps its contents, and the library has to recognise it under the new name:
    // same identifier, same modification date. The new photo written next must not be taken for
    // it.
    fs::rename(root() / "2024/IMG_0001.JPG", root() / "2024/Renamed.JPG");
    test::writeJPEG(root() / "2024/New.JPG");
    clock_.advance(std::chrono::seconds(1000));
    lib->rescan();
    auto after = byFirstName(*lib);
    EXPECT_EQ(after["Renamed.JPG"].localIdentifier, before["IMG_0001.JPG"].localIdentifier);
    EXPECT_EQ(after["Renamed.JPG"].modificationDate, before["IMG_0001.JPG"].modificationDate);
    EXPECT_FALSE(after.contains("IMG_0001.JPG"));
    ASSERT_TRUE(after.contains("New.JPG"));
    // Whole items are compared, not just identifiers, so a scan that altered the date, flags or
    // any other compared field of an untouched item fails here.
    for (const auto& [name, asset] : before) {
        if (name == "IMG_0001.JPG") continue;
        EXPECT_EQ(after[name], asset) << name;
    }

    // Changing one file bumps only its own item's modification date.
    test::writeFile(root() / "2024/IMG_0003.AAE", "<plist>changed</plist>");
    clock_.advance(std::chrono::seconds(1000));
    lib->rescan();
    auto changed = byFirstName(*lib);
    for (const auto& [name, asset] : after) {
        if (name == "IMG_0003.JPG") {
            // The modification date is the library clock's time at the scan that noticed the
            // change, not the time stamp of the file.
            EXPECT_EQ(changed[name].modificationDate, now());
            EXPECT_EQ(changed[name].localIdentifier, asset.localIdentifier);
        } else {
            EXPECT_EQ(changed[name], asset) << name;
        }
    }
}

TEST_F(SampleLibrary, WritesResourcesWithoutOverwriting) {
    // The hook below captures this counter by reference, so a test step can order failures after
    // the library is open. With 1, the next asked download fails and lowers it to 0; the one after
    // finds 0 and succeeds. From then on it runs below zero, which also means no failure.
    int failures = 0;
    FolderPhotoLibrary::Options options;
    options.cloudDelay = std::chrono::milliseconds(50);
    options.cloudFailure = [&](const photos::PhotoAssetResource&) -> std::optional<PhotoLibraryError> {
        if (failures-- > 0) return PhotoLibraryError(PhotoLibraryError::Code::networkError, "offline");
        return std::nullopt;
    };
    auto lib = open(options);
    auto items = byFirstName(*lib);
    // Index 2 is the AAE recipe, after the original and the edited rendering. It is a local file,
    // while the resource on the next line lies in the cloud folder, so the two take the different
    // paths compared below.
    const auto local = lib->resources(items["IMG_0003.JPG"].localIdentifier).at(2);
    const auto cloud = lib->resources(items["Cloud.JPG"].localIdentifier).at(0);
    test::TempDir out;

    std::vector<double> progress;
    lib->writeData(local, out.path() / "a.aae", {.progress = [&](double f) { progress.push_back(f); }});
    EXPECT_EQ(test::readFile(out.path() / "a.aae"), "<plist/>");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);

    test::writeFile(out.path() / "taken", "keep me");
    // Runs a call that must throw a library error with the given code. Returning normally is a
    // failure of its own, and an exception of another type is not caught here.
    const auto expectCode = [](auto&& call, PhotoLibraryError::Code code) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const PhotoLibraryError& e) {
            EXPECT_EQ(e.code(), code) << e.what();
        }
    };
    // An existing destination is refused and its contents stay, so a caller can never lose a file
    // by exporting over it.
    expectCode([&] { lib->writeData(local, out.path() / "taken", {}); }, PhotoLibraryError::Code::fileExists);
    EXPECT_EQ(test::readFile(out.path() / "taken"), "keep me");

    // Cloud-only: network required, delay honoured, injected failure leaves no file.
    expectCode([&] { lib->writeData(cloud, out.path() / "c1.jpg", {}); }, PhotoLibraryError::Code::networkAccessRequired);
    EXPECT_FALSE(fs::exists(out.path() / "c1.jpg"));
    failures = 1;
    expectCode([&] { lib->writeData(cloud, out.path() / "c2.jpg", {.networkAccessAllowed = true}); },
               PhotoLibraryError::Code::networkError);
    EXPECT_FALSE(fs::exists(out.path() / "c2.jpg"));
    // A steady clock measures the delay, as it cannot jump back. The bound is only a lower one, 50
    // ms as set in the options, so a slow machine does not break the check.
    const auto start = std::chrono::steady_clock::now();
    lib->writeData(cloud, out.path() / "c3.jpg", {.networkAccessAllowed = true});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(test::readFile(out.path() / "c3.jpg"), test::readFile(root() / ".pelorin-photo-library/cloud/Cloud.JPG"));

    // A stop during the download cancels it.
    std::stop_source stop;
    // The stop is requested before the call begins, so the outcome does not hang on timing: the
    // write ends as cancelled and leaves no file behind.
    stop.request_stop();
    expectCode([&] { lib->writeData(cloud, out.path() / "c4.jpg", {.networkAccessAllowed = true}, stop.get_token()); },
               PhotoLibraryError::Code::userCancelled);
    EXPECT_FALSE(fs::exists(out.path() / "c4.jpg"));

    // Reading without network: local data arrives, cloud data fails.
    std::string bytes;
    // Data may arrive in several pieces, so they are appended. The callback's result steers the
    // transfer: true asks for more, and false ends it with a userCancelled error, as a check below
    // shows.
    lib->requestData(local, {}, [&](std::span<const uint8_t> piece) {
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    EXPECT_EQ(bytes, "<plist/>");
    expectCode([&] { lib->requestData(cloud, {}, [](auto) { return true; }); },
               PhotoLibraryError::Code::networkAccessRequired);
    expectCode([&] { lib->requestData(local, {}, [](auto) { return false; }); }, PhotoLibraryError::Code::userCancelled);

    auto renamed = local;
    // Only the case of the name differs from the real IMG_0003.AAE. Pairing ignores case, but a
    // resource handed back to the library must match exactly, and otherwise it is not found.
    renamed.originalFilename = "img_0003.aae";
    expectCode([&] { lib->writeData(renamed, out.path() / "x", {}); }, PhotoLibraryError::Code::notFound);
    EXPECT_FALSE(fs::exists(out.path() / "x"));
}

// A photo saved again in place after the library read it (same size, only
// its bytes and time differ): a move refuses it until the library has read
// the item again, and reading again shows the edit.
TEST_F(SampleLibrary, AFileThatGrewSinceTheLibraryReadItIsDeliveredWhole) {
    // Reads are sized by the size the library last read; the bytes handed
    // on must still be the file as it is now, to its last byte.
    auto lib = open({});
    const auto items = byFirstName(*lib);
    const auto photo = lib->resources(items.at("IMG_0003.JPG").localIdentifier).at(0);
    const fs::path file = root() / "2024/IMG_0003.JPG";
    std::string grown = test::readFile(file);
    // The added 3000 bytes follow a pattern that steps by 7 and wraps around, so misplaced or
    // repeated pieces would be noticed as well as missing ones. No rescan follows: the library
    // still holds the old, smaller size when it is asked for the data.
    for (int i = 0; i < 3000; ++i) grown.push_back(static_cast<char>(i * 7));
    test::writeFile(file, grown);

    std::string delivered;
    lib->requestData(photo, {}, [&](std::span<const uint8_t> bytes) {
        delivered.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    });
    EXPECT_EQ(delivered.size(), grown.size());
    EXPECT_TRUE(delivered == grown);
    test::TempDir out;
    lib->writeData(photo, out.path() / "copy.jpg", {});
    EXPECT_TRUE(test::readFile(out.path() / "copy.jpg") == grown);
}

// An item whose file differs from what the library last read must not be deleted, since the user's
// newest edit has not been seen yet. The whole batch is refused, and it goes through once
// refreshItems has read the edited item.
TEST_F(SampleLibrary, AnEditSinceTheLastReadingIsReadBeforeItCanLeave) {
    auto lib = open({});
    const auto items = byFirstName(*lib);
    const std::string edited = items.at("IMG_0003.JPG").localIdentifier;
    const std::string other = items.at("Clip.MOV").localIdentifier;
    const auto modified = [&] { return lib->fetchAssets({edited}, everything()).at(0).modificationDate; };
    const auto before = modified();
    const fs::path file = root() / "2024/IMG_0003.JPG";
    {
        // Opening for both reading and writing keeps the existing bytes, so one byte in the middle
        // is replaced and the size stays. The stream closes with this block, before the file time
        // is set, because a later flush would replace that time.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
        f.put('\x5a');
    }
    // Five seconds forward makes the new time differ even on a file system that stores times
    // coarsely. As the size is unchanged, the time is what marks the file as edited without
    // reading it.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
    clock_.advance(std::chrono::seconds(60));
    try {
        // The unchanged clip is put first in the batch, so a library that moved items one by one
        // would already have taken it before it reached the edited photo.
        lib->deleteAssets({other, edited});
        ADD_FAILURE() << "an item changed since the library read it left";
    } catch (const PhotoLibraryError& e) {
        EXPECT_EQ(e.code(), PhotoLibraryError::Code::changeFailed);
    }
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(root() / "2024/Clip.MOV"));

    lib->refreshItems({other});
    EXPECT_EQ(modified(), before); // only the items asked about are looked at
    lib->refreshItems({edited});
    EXPECT_NE(modified(), before);
    lib->deleteAssets({other, edited});
    EXPECT_FALSE(fs::exists(file));
}

// Takes one live photo through a declined delete, a failed one, a successful one and a restore,
// then a reopen and a copied folder. The steps build on each other: the files moved to the trash
// are the source of the restore.
TEST_F(SampleLibrary, DeletesAllOrNothingAndRestores) {
    bool accept = false;
    std::vector<std::vector<std::string>> asked;
    FolderPhotoLibrary::Options options;
    // The library asks this hook before deleting. Returning false makes deleteAssets throw. Both
    // variables are captured by reference, so the answer can be changed while the library stays
    // open.
    options.confirmDelete = [&](const std::vector<std::string>& ids) {
        asked.push_back(ids);
        return accept;
    };
    auto lib = open(options);
    auto items = byFirstName(*lib);
    const std::string live = items["IMG_0002.HEIC"].localIdentifier;
    const std::string edited = items["IMG_0003.JPG"].localIdentifier;
    const std::string clip = items["Clip.MOV"].localIdentifier;
    const auto count = [&] { return lib->fetchAssets(everything()).size(); };
    const size_t total = count();

    // Declined: nothing changes.
    EXPECT_THROW(lib->deleteAssets({live, edited}), PhotoLibraryError);
    EXPECT_EQ(count(), total);
    EXPECT_TRUE(fs::exists(root() / "2024/IMG_0002.MOV"));

    // One file of the batch is gone since the library read it: every file
    // stays where it was.
    accept = true;
    // The library is not told and does not scan, so it still expects three files for this item.
    // The live photo comes first in the batch and would already be moved if the check were made
    // item by item.
    fs::remove(root() / "2024/IMG_0003.AAE");
    try {
        lib->deleteAssets({live, edited});
        FAIL();
    } catch (const PhotoLibraryError& e) {
        EXPECT_EQ(e.code(), PhotoLibraryError::Code::changeFailed);
    }
    for (const char* f : {"IMG_0002.HEIC", "IMG_0002.MOV", "IMG_0002.xmp", "IMG_0003.JPG", "IMG_E0003.JPG"})
        EXPECT_TRUE(fs::exists(root() / "2024" / f)) << f;
    EXPECT_EQ(count(), total);
    const fs::path nothingMoved = root() / ".pelorin-photo-library/Recently Deleted";
    EXPECT_TRUE(!fs::exists(nothingMoved) || fs::is_empty(nothingMoved));

    // A successful batch moves every file with a record of where it was.
    const std::string liveUUID = live.substr(0, 36);
    // The edited photo is left out, as its recipe is still gone. The trash keeps one folder per
    // item, named by the UUID, with an item.json that notes the paths the files came from.
    lib->deleteAssets({live, clip});
    EXPECT_EQ(count(), total - 2);
    const fs::path trash = root() / ".pelorin-photo-library/Recently Deleted" / liveUUID;
    EXPECT_TRUE(fs::exists(trash / "IMG_0002.HEIC"));
    EXPECT_TRUE(fs::exists(trash / "IMG_0002.MOV"));
    EXPECT_NE(test::readFile(trash / "item.json").find("2024/IMG_0002.MOV"), std::string::npos);
    EXPECT_FALSE(fs::exists(root() / "2024/IMG_0002.HEIC"));

    // Restore the live photo from the moved files.
    const auto albums = lib->fetchAlbums();
    photos::AssetCreationRequest request;
    request.resources = {
        {RT::photo, trash / "IMG_0002.HEIC", "IMG_0002.HEIC", "public.heic"},
        {RT::pairedVideo, trash / "IMG_0002.MOV", "IMG_0002.MOV", "com.apple.quicktime-movie"},
        {RT::adjustmentData, trash / "IMG_0002.xmp", "IMG_0002.xmp", "com.adobe.xmp"},
    };
    request.creationDate = 1600000000;
    request.location = photos::PhotoLocation{.latitude = 10, .longitude = 20, .altitude = 30, .verticalAccuracy = 0};
    request.isFavorite = true;
    request.isHidden = true;
    // The second identifier belongs to no album. It must not make the creation fail: the item is
    // still made and joins the album that does exist.
    request.albumIdentifiers = {albums.at(0).localIdentifier, "GONE/L0/040"};
    const std::string restored = lib->createAsset(request);
    // Creating an asset gives a new identifier, even from the files of a deleted item. Keeping the
    // old one is what putBack is for.
    EXPECT_NE(restored, live);
    EXPECT_TRUE(fs::exists(trash / "IMG_0002.HEIC")) << "the library copies, never moves";

    const auto found = lib->fetchAssets({restored}, everything());
    ASSERT_EQ(found.size(), 1u);
    const auto& a = found[0];
    EXPECT_EQ(a.mediaSubtypes, photos::MediaSubtype::photoLive);
    EXPECT_EQ(types(*lib, restored), (std::vector<int>{RT::photo, RT::pairedVideo, RT::adjustmentData}));
    EXPECT_EQ(lib->resources(restored)[0].originalFilename, "IMG_0002.HEIC");
    // The sidecar comes back as a sidecar, so it describes the item again.
    EXPECT_EQ(lib->resources(restored)[2].originalFilename, "IMG_0002.xmp");
    EXPECT_EQ(lib->resources(restored)[2].uniformTypeIdentifier, "com.adobe.xmp");
    // On disk the sidecar is called IMG_0001.xmp inside the restored item's own folder, while the
    // resource still reports its original name IMG_0002.xmp. Code that looks for the file must not
    // build its path from the original name.
    EXPECT_EQ(test::readFile(root() / ".pelorin-photo-library/Restored" / restored.substr(0, 36) / "IMG_0001.xmp"),
              test::readFile(trash / "IMG_0002.xmp"));
    EXPECT_EQ(a.creationDate, 1600000000);
    ASSERT_TRUE(a.location);
    EXPECT_EQ(a.location->latitude, 10);
    EXPECT_EQ(a.location->altitude, 30);
    EXPECT_TRUE(a.isFavorite);
    EXPECT_TRUE(a.isHidden);
    const auto members = lib->fetchAssetsInCollection(albums.at(0).localIdentifier, everything());
    EXPECT_TRUE(std::any_of(members.begin(), members.end(), [&](const PhotoAsset& m) { return m.localIdentifier == restored; }));

    // It survives a reopen with the same identifier.
    lib.reset();
    auto again = open();
    EXPECT_EQ(again->fetchAssets({restored}, everything()), found);

    // A copy of the restored folder names the same identifier: the item it
    // was given to keeps it, and the copy is an item of its own.
    const size_t withRestored = again->fetchAssets(everything()).size();
    const fs::path restoredFolder = root() / ".pelorin-photo-library/Restored" / restored.substr(0, 36);
    // The copy carries the same recorded identifier as the folder it was made from. The scan must
    // give one of them a new identifier, or two items would answer to the same one.
    fs::copy(restoredFolder, restoredFolder.string() + " copy");
    again->rescan();
    const auto everyItem = again->fetchAssets(everything());
    EXPECT_EQ(everyItem.size(), withRestored + 1);
    std::set<std::string> identifiers;
    for (const auto& item : everyItem) identifiers.insert(item.localIdentifier);
    EXPECT_EQ(identifiers.size(), everyItem.size());
    EXPECT_EQ(again->fetchAssets({restored}, everything()), found);

    // What pairing cannot express is refused.
    EXPECT_FALSE(again->supportsAssetResourceTypes({RT::video, RT::pairedVideo}));
    EXPECT_FALSE(again->supportsAssetResourceTypes({RT::photo, RT::fullSizePairedVideo}));
    EXPECT_TRUE(again->supportsAssetResourceTypes({RT::photo, RT::pairedVideo, RT::alternatePhoto, RT::fullSizePhoto, RT::adjustmentData}));
    EXPECT_TRUE(again->supportsAssetResourceTypes({RT::video, RT::fullSizeVideo, RT::adjustmentData}));
}

// Tries each kind of fault at each of the seven moves, all on the same open library. A failed
// attempt must leave files, trash and item list as they were, as the next attempt starts from
// them.
TEST_F(SampleLibrary, ADeleteWhoseNthMoveFailsMovesNothing) {
    // Every file of the library with its bytes, outside the state folder.
    const auto userFiles = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root()))
            if (e.is_regular_file() && e.path().string().find(".pelorin-photo-library") == std::string::npos)
                out[fs::relative(e.path(), root()).string()] = test::readFile(e.path());
        return out;
    };
    const auto before = userFiles();
    test::FaultInjectingFileSystem faulty(test::systemFiles());
    FolderPhotoLibrary::Options options;
    options.confirmDelete = [](const std::vector<std::string>&) { return true; };
    // The library works through the wrapper, so faults set on it later reach the library's own
    // calls. With no fault set, calls go on to the real file system.
    FolderPhotoLibrary lib(faulty, root(), clock_, identifiers_, options);
    auto items = byFirstName(lib);
    const std::vector<std::string> batch = {items["IMG_0002.HEIC"].localIdentifier,
                                            items["IMG_0003.JPG"].localIdentifier,
                                            items["Clip.MOV"].localIdentifier};
    const size_t total = lib.fetchAssets(everything()).size();
    // This has to equal the number of files in the batch. If it is too small, the last moves are
    // never made to fail; if it is too large, the fault does not strike and the batch is deleted,
    // which the loop reports.
    const size_t moves = 3 + 3 + 1; // HEIC, MOV, xmp; JPG, edited JPG, AAE; MOV
    const fs::path trash = root() / ".pelorin-photo-library/Recently Deleted";
    // Each move failing in turn moves nothing. Where the file system does not
    // know the no-replace flag (NFS), each move is a link and a removal, and
    // either failing moves nothing too.
    using Call = test::FaultInjectingFileSystem::Call;
    const struct {
        Call failing;
        int error;
        bool onShare;
    } faults[] = {{Call::rename, EXDEV, false}, {Call::rename, EIO, false}, {Call::rename, ENOSPC, false},
                  {Call::link, EIO, true},      {Call::remove, EIO, true}};
    for (const auto& fault : faults) {
        // For the rows marked as a share the no-replace rename is refused, so the library falls
        // back to linking the new name and removing the old one. That is why link and remove are
        // the failing calls there.
        faulty.refuseNoReplace(fault.onShare);
        for (size_t n = 1; n <= moves; ++n) {
            const std::string label = std::string(test::FaultInjectingFileSystem::name(fault.failing)) + " " +
                                      std::to_string(n) + " failing with " + std::to_string(fault.error) +
                                      (fault.onShare ? " on a share" : "");
            faulty.failCall(fault.failing, static_cast<int>(n), fault.error);
            try {
                lib.deleteAssets(batch);
                ADD_FAILURE() << label << ": deleted";
            } catch (const PhotoLibraryError& e) {
                EXPECT_EQ(e.code(), PhotoLibraryError::Code::changeFailed) << label;
                // The system's own error number has to survive the undoing of earlier moves, so
                // that the caller learns the real cause, such as a full disk, and not the result
                // of the clean-up.
                EXPECT_EQ(e.posixErrno(), fault.error) << label;
            }
            EXPECT_EQ(userFiles(), before) << label;
            EXPECT_TRUE(fs::is_empty(trash)) << label;
            EXPECT_EQ(lib.fetchAssets(everything()).size(), total) << label;
        }
    }
    // With no fault the same batch goes whole, on the share too.
    lib.deleteAssets(batch);
    EXPECT_EQ(lib.fetchAssets(everything()).size(), total - 3);
    EXPECT_TRUE(fs::exists(trash / batch[0].substr(0, 36) / "IMG_0002.HEIC"));
}

/// The real facts reader, held at its first file until the test lets it go.
class GatedFactsReader final : public MediaFactsReader {
public:
    explicit GatedFactsReader(std::shared_future<void> gate) : gate_(std::move(gate)) {}
    MediaFacts read(const fs::path& file) const override {
        // Counted before the wait, so the test can tell that a scan has reached a file while that
        // read is still held. The counter is atomic because scan threads raise it while the test
        // polls it, and mutable because read is const.
        ++calls;
        gate_.wait();
        return real_->read(file);
    }
    mutable std::atomic<int> calls{0};

private:
    std::shared_future<void> gate_;
    std::shared_ptr<const MediaFactsReader> real_ = makeDefaultMediaFactsReader(TimeZone::utc());
};

// With scanOnOpen off, opening returns at once and the first rescan has to fill the library. Until
// then a fetch blocks instead of reporting an empty library, which a caller could mistake for
// every photo being gone.
TEST_F(SampleLibrary, OpenedWithoutAScanItsReadersWaitForTheFirstOne) {
    std::promise<void> release;
    auto reader = std::make_shared<GatedFactsReader>(release.get_future().share());
    FolderPhotoLibrary::Options options;
    options.factsReader = reader;
    options.scanOnOpen = false;
    auto lib = open(options);
    EXPECT_EQ(reader->calls, 0) << "opening reads no file";
    EXPECT_EQ(lib->authorizationStatus(), photos::AuthorizationStatus::authorized) << "answered without the scan";

    std::thread scan([&] { lib->rescan(); });
    auto fetched = std::async(std::launch::async, [&] { return lib->fetchAssets(everything()).size(); });
    // Waits up to about ten seconds for the scan to arrive at the gate, looking once a
    // millisecond, so that the check below runs while a scan is truly under way.
    for (int i = 0; i < 10'000 && reader->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(reader->calls, 0) << "the scan is reading";
    EXPECT_EQ(fetched.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "a reader does not see the library before its first scan";
    // The gate opens for good here, and it must open before the join: the scan thread is waiting
    // on it and could not end otherwise.
    release.set_value();
    scan.join();
    const size_t seen = fetched.get();
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(seen, lib->fetchAssets(everything()).size());
}

TEST_F(SampleLibrary, AStoppedRescanLeavesTheLibraryAsItWas) {
    // A reader that asks for the stop (a program quitting) while it reads the
    // first new file.
    struct StoppingReader final : MediaFactsReader {
        std::stop_source* stop = nullptr;
        std::shared_ptr<const MediaFactsReader> real = makeDefaultMediaFactsReader(TimeZone::utc());
        mutable std::atomic<int> calls{0};
        MediaFacts read(const fs::path& file) const override {
            // While no stop source is set, the left side is false and nothing is counted, so the
            // scan made by opening the library does not touch the counter. Later the first read
            // asks for the stop and still returns its facts.
            if (stop && calls++ == 0) stop->request_stop();
            return real->read(file);
        }
    };
    auto reader = std::make_shared<StoppingReader>();
    FolderPhotoLibrary::Options options;
    options.factsReader = reader;
    // One worker makes the count exact. With several, other threads could already be reading a
    // file when the stop is asked for.
    options.scanWorkers = 1;
    auto lib = open(options);
    const size_t before = lib->fetchAssets(everything()).size();
    for (int i = 0; i < 5; ++i) test::writeJPEG(root() / ("new/IMG_" + std::to_string(100 + i) + ".JPG"));

    std::stop_source stop;
    reader->stop = &stop;
    EXPECT_THROW(lib->rescan(stop.get_token()), CancellationError);
    EXPECT_EQ(reader->calls, 1) << "no file read after the stop";
    EXPECT_EQ(lib->fetchAssets(everything()).size(), before);

    // The stopped scan must not have noted the five new files as known, or this one would miss
    // them. Clearing the pointer also keeps the reader from asking for another stop.
    reader->stop = nullptr;
    lib->rescan();
    EXPECT_EQ(lib->fetchAssets(everything()).size(), before + 5);
}

// Builds the same tree with one worker and with four and compares a text description of each item.
// A difference would mean that the result depends on which thread finished first.
TEST(FolderLibraryWorkers, ALargeLibraryBuildsTheSameItemsOnOneThreadOrMany) {
    // Enough items for several threads to share them; live photos and edits
    // among them, so pairing and sidecars count too.
    struct NamedDates final : MediaFactsReader {
        MediaFacts read(const fs::path& file) const override {
            MediaFacts f;
            // The last four characters are the number in both forms, so an original and its edit
            // get the same date. IMG_E1234 gives 1234 and a date 1234 minutes after kMay1. The
            // date depends on nothing but the name, whatever thread reads it.
            const std::string stem = file.stem().string();  // IMG_1234, IMG_E1234
            f.creationDate = Date(kMay1 + std::stoi(stem.substr(stem.size() - 4)) * 60.0);
            f.pixelWidth = 640;
            f.pixelHeight = 480;
            return f;
        }
    };
    test::TempDir dir;
    for (int i = 0; i < 2100; ++i) {
        // Starting at 1000 keeps the numbers at four digits up to 3099, as the reader above
        // expects. They are not repeated between the seven folders, so a file name alone can
        // identify an item.
        const std::string n = std::to_string(1000 + i);
        const fs::path folder = dir.path() / ("month" + std::to_string(i % 7));
        test::writeFile(folder / ("IMG_" + n + ".JPG"), "photo " + n);
        if (i % 10 == 0) test::writeFile(folder / ("IMG_" + n + ".MOV"), "motion " + n);
        if (i % 13 == 0) {
            test::writeFile(folder / ("IMG_E" + n + ".JPG"), "edited " + n);
            test::writeFile(folder / ("IMG_" + n + ".AAE"), "<plist/>");
        }
    }
    ScriptedWallClock clock{std::chrono::sys_seconds(std::chrono::seconds(1'900'000'000))};
    RandomIdentifierSource identifiers;
    const auto itemsBuiltWith = [&](unsigned workers) {
        // Removes the index of the build before, so that each build reads and pairs all the files
        // itself instead of taking over finished items.
        fs::remove_all(dir.path() / FolderPhotoLibrary::stateFolderName);
        FolderPhotoLibrary::Options options;
        options.factsReader = std::make_shared<NamedDates>();
        options.scanWorkers = workers;
        FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers, options);
        std::map<std::string, std::string> items;
        for (const PhotoAsset& a : lib.fetchAssets(everything())) {
            // The description leaves out the identifier, which is random and differs between
            // builds. The modification date can stay in because the scripted clock stands still.
            std::string text = std::to_string(static_cast<int>(a.mediaType)) + " " +
                               std::to_string(a.mediaSubtypes) + " " + std::to_string(a.creationDate.value_or(0)) +
                               " " + std::to_string(a.modificationDate.value_or(0)) + " " +
                               std::to_string(a.hasAdjustments);
            const auto resources = lib.resources(a.localIdentifier);
            for (const auto& r : resources) text += " " + std::to_string(r.type) + ":" + r.originalFilename;
            items[resources.at(0).originalFilename] = text;
        }
        return items;
    };
    const std::map<std::string, std::string> alone = itemsBuiltWith(1);
    EXPECT_EQ(alone.size(), 2100u);
    EXPECT_EQ(itemsBuiltWith(4), alone);
}

// With no state file access is granted. The file's status decides from then on, and
// requestAuthorization moves an undetermined state to the answer given in requestAnswer, which
// lasts: asking again gives the same result.
TEST_F(SampleLibrary, AuthorizationFromStateFile) {
    auto lib = open();
    EXPECT_EQ(lib->authorizationStatus(), photos::AuthorizationStatus::authorized);
    test::writeFile(root() / ".pelorin-photo-library/authorization.json", R"({"status": 0, "requestAnswer": 4})");
    EXPECT_EQ(lib->authorizationStatus(), photos::AuthorizationStatus::notDetermined);
    EXPECT_TRUE(lib->fetchAssets(everything()).empty());
    EXPECT_EQ(lib->requestAuthorization(), photos::AuthorizationStatus::limited);
    EXPECT_EQ(lib->authorizationStatus(), photos::AuthorizationStatus::limited);
    EXPECT_EQ(lib->requestAuthorization(), photos::AuthorizationStatus::limited);
    // Limited access still lists items but does not allow deleting them.
    EXPECT_THROW(lib->deleteAssets({lib->fetchAssets(everything()).at(0).localIdentifier}), PhotoLibraryError);
    // A file that cannot be parsed counts as denied. Falling back to the answer for a missing file
    // would turn damage into a grant.
    test::writeFile(root() / ".pelorin-photo-library/authorization.json", "not json");
    EXPECT_EQ(lib->authorizationStatus(), photos::AuthorizationStatus::denied);
}


TEST_F(SampleLibrary, EveryGrantOrRevokeOfTheStateFileCountsFromTheNextCheck) {
    using S = photos::AuthorizationStatus;
    auto lib = open();
    const auto file = root() / ".pelorin-photo-library/authorization.json";
    // In place, the same length, as quickly as a program can: a rewrite may
    // keep the file's size and times.
    const auto overwrite = [&](const std::string& text) {
        // Opened for reading and writing, so the file is neither cut nor replaced. Texts of the
        // same length swap one status for another with the same size and the same file identity,
        // leaving little for a cached answer to go by.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(out.is_open());
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    };
    const auto replace = [&](const std::string& text) {
        test::writeFile(root() / ".pelorin-photo-library/next.json", text);
        // The rename puts a different file under the same name in one step, so the library never
        // meets a half-written one.
        std::filesystem::rename(root() / ".pelorin-photo-library/next.json", file);
    };
    struct Step {
        const char* name;
        std::function<void()> change;
        S expected;
    };
    // The order matters, as each step changes what the one before left. The damaged text trades
    // the colon for a space and keeps its 13 characters. Cutting the longer text to 12 leaves an
    // object without its closing brace. The last step removes the folder, so a new round starts
    // with no file.
    const std::vector<Step> steps = {
        {"granted", [&] { test::writeFile(file, R"({"status": 3})"); }, S::authorized},
        {"revoked in place", [&] { overwrite(R"({"status": 2})"); }, S::denied},
        {"granted in place", [&] { overwrite(R"({"status": 3})"); }, S::authorized},
        {"limited in place", [&] { overwrite(R"({"status": 4})"); }, S::limited},
        {"revoked by a new file", [&] { replace(R"({"status": 2})"); }, S::denied},
        {"granted by a new file", [&] { replace(R"({"status": 3})"); }, S::authorized},
        {"damaged in place", [&] { overwrite(R"({"status"  3})"); }, S::denied},
        {"mended in place", [&] { overwrite(R"({"status": 3})"); }, S::authorized},
        {"grown", [&] { test::writeFile(file, R"({"status": 3, "requestAnswer": 3})"); }, S::authorized},
        {"cut short", [&] { std::filesystem::resize_file(file, 12); }, S::denied},
        {"removed", [&] { std::filesystem::remove(file); }, S::authorized},
        {"revoked again", [&] { test::writeFile(file, R"({"status": 2})"); }, S::denied},
        {"a folder in its place",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_directory(file);
         },
         S::denied},
        {"the folder gone", [&] { std::filesystem::remove(file); }, S::authorized},
    };
    for (int round = 0; round < 3; ++round)
        for (const Step& step : steps) {
            step.change();
            EXPECT_EQ(lib->authorizationStatus(), step.expected) << step.name << ", round " << round;
            // The second question comes with nothing changed in between, so an answer the library
            // has remembered must agree with the one it has just read.
            EXPECT_EQ(lib->authorizationStatus(), step.expected) << step.name << " asked again, round " << round;
            EXPECT_EQ(lib->fetchAssets(everything()).empty(), step.expected == S::denied) << step.name;
        }
}

// The index answers the photo-database reader's own statements, unchanged.
TEST_F(SampleLibrary, IndexAnswersThePhotoDatabaseQueries) {
    auto lib = open();
    auto items = byFirstName(*lib);
    lib.reset();
    SQLiteDatabase db(root() / ".pelorin-photo-library/Photos.sqlite",
                      SQLiteDatabase::Options{.readOnly = true, .create = false, .untrustedFile = true, .busyTimeoutMs = 5000});

    // The backslash makes the underscore literal; unescaped, it would match any single character.
    // The reader finds the keyword join table by this pattern, so exactly one table may fit.
    auto joins = db.prepare(R"(SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'Z\_%KEYWORDS' ESCAPE '\')");
    std::vector<std::string> joinTables;
    while (joins.step()) joinTables.push_back(joins.text(0));
    EXPECT_EQ(joinTables, std::vector<std::string>{"Z_1KEYWORDS"});

    // The index stores the bare UUID, so the "/L0/001" ending is cut off. The query compares with
    // upper-case text, so identifiers have to be in upper case to be found.
    const auto uuidOf = [&](const std::string& name) { return items.at(name).localIdentifier.substr(0, 36); };
    const std::string wanted = "[\"" + uuidOf("IMG_0001.JPG") + "\",\"" + uuidOf("IMG_0002.HEIC") + "\",\"" +
                               uuidOf("Clip.MOV") + "\"]";
    auto main = db.prepare(
        "SELECT a.Z_PK AS assetPK, UPPER(a.ZUUID) AS uuid, a.ZMODIFICATIONDATE AS modified,\n"
        "       aa.Z_PK AS attrPK, aa.ZTITLE AS title, aa.ZTIMEZONENAME AS tzName, aa.ZTIMEZONEOFFSET AS tzOffset, "
        "d.ZLONGDESCRIPTION AS caption\nFROM ZASSET a\nLEFT JOIN ZADDITIONALASSETATTRIBUTES aa ON aa.ZASSET = a.Z_PK\n"
        "LEFT JOIN ZASSETDESCRIPTION d ON d.ZASSETATTRIBUTES = aa.Z_PK\n"
        "WHERE UPPER(a.ZUUID) IN (SELECT value FROM json_each(?))");
    main.bindAll(wanted);
    struct Row {
        int64_t assetPK, attrPK;
        double modified;
        std::optional<std::string> title, tzName, caption;
        std::optional<int64_t> tzOffset;
    };
    std::map<std::string, Row> rows;
    while (main.step()) {
        // The joins to attributes and description would repeat an asset if either table held two
        // rows for it, and a plain map insert would hide that.
        ASSERT_FALSE(rows.contains(main.text(1))) << "one row per item";
        rows[main.text(1)] = Row{main.int64(0), main.int64(3), main.real(2), main.optionalText(4),
                                 main.optionalText(5), main.optionalText(7),
                                 main.isNull(6) ? std::nullopt : std::optional<int64_t>(main.int64(6))};
    }
    ASSERT_EQ(rows.size(), 3u);
    const Row& first = rows[uuidOf("IMG_0001.JPG")];
    EXPECT_EQ(first.title, "Beach day");
    EXPECT_EQ(first.caption, "Waves at noon");
    EXPECT_EQ(first.tzName, "GMT+0200");
    // The photo's offset of +02:00 is 2 * 3600 = 7200 seconds. The sidecar's "Z" gives 0, which is
    // a known offset and not the same as the missing zone of the movie.
    EXPECT_EQ(first.tzOffset, 7200);
    // The index counts seconds from a later starting point than the library does. Adding 978307200
    // turns its value into seconds since 1970, and the small tolerance allows for rounding on the
    // way.
    EXPECT_NEAR(first.modified + 978307200, *items["IMG_0001.JPG"].modificationDate, 1e-6);
    EXPECT_EQ(rows[uuidOf("IMG_0002.HEIC")].title, "Sidecar title");
    EXPECT_EQ(rows[uuidOf("IMG_0002.HEIC")].tzOffset, 0);
    EXPECT_EQ(rows[uuidOf("Clip.MOV")].title, std::nullopt);
    EXPECT_EQ(rows[uuidOf("Clip.MOV")].tzName, std::nullopt);

    auto keywords = db.prepare(
        "SELECT j.Z_1ASSETATTRIBUTES AS attr, k.ZTITLE AS keyword FROM Z_1KEYWORDS j\n"
        "JOIN ZKEYWORD k ON k.Z_PK = j.Z_38KEYWORDS\nWHERE j.Z_1ASSETATTRIBUTES IN (SELECT value FROM json_each(?))");
    // The clip is asked about as well, although it has no keywords: any row that belongs to it
    // would fail the check in the loop.
    keywords.bindAll("[" + std::to_string(first.attrPK) + "," + std::to_string(rows[uuidOf("Clip.MOV")].attrPK) + "]");
    // A multiset keeps repeated words, so a keyword that was stored twice makes the comparison
    // fail.
    std::multiset<std::string> words;
    while (keywords.step()) {
        EXPECT_EQ(keywords.int64(0), first.attrPK);
        words.insert(keywords.text(1));
    }
    EXPECT_EQ(words, (std::multiset<std::string>{"Alps", "beach"})) << "album paths are not keywords";

    auto people = db.prepare(
        "SELECT f.ZASSETFORFACE AS asset, p.ZFULLNAME, p.ZDISPLAYNAME FROM ZDETECTEDFACE f\n"
        "JOIN ZPERSON p ON p.Z_PK = f.ZPERSONFORFACE\nWHERE f.ZASSETFORFACE IN (SELECT value FROM json_each(?))");
    people.bindAll("[" + std::to_string(first.assetPK) + "]");
    std::multiset<std::string> names;
    while (people.step()) names.insert(people.text(1));
    EXPECT_EQ(names, (std::multiset<std::string>{"Ann", "Bob"}));
}

TEST_F(SampleLibrary, IndexFollowsChangesAndDeletes) {
    auto lib = open();
    auto items = byFirstName(*lib);
    // Opens the index anew for each question, so it sees what the library has written to disk by
    // then and holds no connection open during the next scan.
    const auto count = [&](const std::string& sql, std::optional<double> argument = std::nullopt) {
        SQLiteDatabase db = readIndex();
        auto st = db.prepare(sql);
        if (argument) st.bind(1, *argument);
        st.step();
        return st.int64(0);
    };
    const int64_t assets = count("SELECT COUNT(*) FROM ZASSET");
    EXPECT_EQ(assets, static_cast<int64_t>(items.size()));

    // A new caption in the sidecar reaches the index on the next scan.
    test::writeXMPSidecar(root() / "2024/IMG_0002.xmp", {.dateTimeOriginal = "2024:05:02 09:00:00", .caption = "Now with a caption"});
    clock_.advance(std::chrono::seconds(500));
    lib->rescan();
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZASSETDESCRIPTION WHERE ZLONGDESCRIPTION = 'Now with a caption'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZADDITIONALASSETATTRIBUTES WHERE ZTITLE = 'Sidecar title'"), 0);
    // Exactly one row bears the time of this scan, so the other items were not dated anew. The
    // subtraction brings the clock's time to the index's starting point.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZASSET WHERE ZMODIFICATIONDATE = ?", now() - 978307200), 1);

    // A flag changed in library.json alone: the item follows, its date stays.
    test::writeFile(root() / "library.json", R"({"items": {"misc/Undated.JPG": {"favorite": true}}})");
    lib->rescan();
    auto flagged = byFirstName(*lib);
    EXPECT_TRUE(flagged["Undated.JPG"].isFavorite);
    EXPECT_EQ(flagged["Undated.JPG"].modificationDate, items["Undated.JPG"].modificationDate);
    EXPECT_FALSE(flagged["Fav.JPG"].isHidden);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZASSET WHERE ZFAVORITE = 1"), 1);

    lib->deleteAssets({items["IMG_0001.JPG"].localIdentifier});
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZASSET"), assets - 1);
    // IMG_0001.JPG is the only sample with people and keywords, so its removal must leave both
    // tables empty. Rows left behind would point to an asset that is gone.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ZDETECTEDFACE"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Z_1KEYWORDS"), 0);
}

// What a scan learnt of each file is what the next scan starts from: facts
// read once are not lost when another file changes, and a file that went away
// stays away.
TEST_F(SampleLibrary, EachScanStartsFromWhatTheLastOneFound) {
    auto lib = open();
    const auto captions = [&](const std::string& caption) {
        SQLiteDatabase db = readIndex();
        auto st = db.prepare("SELECT COUNT(*) FROM ZASSETDESCRIPTION WHERE ZLONGDESCRIPTION = ?");
        st.bind(1, caption);
        st.step();
        return st.int64(0);
    };

    test::writeXMPSidecar(root() / "2024/IMG_0002.xmp", {.dateTimeOriginal = "2024:05:02 09:00:00", .caption = "Read once"});
    clock_.advance(std::chrono::seconds(500));
    lib->rescan();
    // This changes a different item from the one with the caption. The second scan has no reason
    // to read the sidecar again, so the caption must come from what the first scan stored.
    test::writeFile(root() / "2024/IMG_0003.AAE", "<plist>changed</plist>");
    clock_.advance(std::chrono::seconds(500));
    lib->rescan();
    EXPECT_EQ(captions("Read once"), 1);

    const size_t count = byFirstName(*lib).size();
    fs::remove(root() / "misc/Undated.JPG");
    // One scan drops the photo, and the next, caused by another file, must not bring it back from
    // older stored facts.
    lib->rescan();
    test::writeFile(root() / "2024/IMG_0003.AAE", "<plist>changed again</plist>");
    clock_.advance(std::chrono::seconds(500));
    lib->rescan();
    EXPECT_EQ(byFirstName(*lib).size(), count - 1);
    EXPECT_EQ(captions("Read once"), 1);
}

// An unchanged library opens to the items its index holds; what changed while
// it was closed, library.json alone included, reaches the index on opening.
TEST_F(SampleLibrary, WhatChangedWhileClosedReachesTheIndexOnOpening) {
    // Lists the favourites straight from the index file, sorted and joined by commas. It tells
    // whether a change reached the disk and not just the open library's memory.
    const auto favourites = [&] {
        SQLiteDatabase db = readIndex();
        auto st = db.prepare("SELECT group_concat(ZFILENAME) FROM (SELECT ZFILENAME FROM ZASSET WHERE ZFAVORITE = 1 "
                             "ORDER BY ZFILENAME)");
        st.step();
        return st.text(0);
    };
    std::map<std::string, PhotoAsset> before;
    {
        auto lib = open();
        before = byFirstName(*lib);
    }
    EXPECT_EQ(favourites(), "Fav.JPG");

    // Time passes but no file changes. If opening dated the items anew, they would no longer equal
    // those of the first opening.
    clock_.advance(std::chrono::seconds(1000));
    {
        auto lib = open();
        EXPECT_EQ(byFirstName(*lib), before);
    }
    EXPECT_EQ(favourites(), "Fav.JPG");

    test::writeFile(root() / "library.json", R"({"items": {"misc/Undated.JPG": {"favorite": true}}})");
    {
        auto lib = open();
        EXPECT_TRUE(byFirstName(*lib)["Undated.JPG"].isFavorite);
    }
    EXPECT_EQ(favourites(), "Undated.JPG");

    // The same once more, now that the index was written from this library.json.
    {
        auto lib = open();
        EXPECT_TRUE(byFirstName(*lib)["Undated.JPG"].isFavorite);
        EXPECT_FALSE(byFirstName(*lib)["Fav.JPG"].isFavorite);
    }
    EXPECT_EQ(favourites(), "Undated.JPG");
}

// Readers keep working on a consistent view while scans and changes run.
TEST_F(SampleLibrary, ReadersRunAlongsideScansAndChanges) {
    auto lib = open();
    const auto items = byFirstName(*lib);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::vector<std::jthread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!done) {
                for (const auto& a : lib->fetchAssets(everything())) {
                    const auto resources = lib->resources(a.localIdentifier);
                    // An item may be deleted between the fetch and this question, so an empty
                    // answer is allowed here.
                    if (!resources.empty()) {
                        EXPECT_EQ(resources[0].assetLocalIdentifier, a.localIdentifier);
                    }
                }
                ++reads;
            }
        });
    for (int i = 0; i < 5; ++i) {
        test::writeFile(root() / ("more/IMG_" + std::to_string(i) + ".JPG"), test::readFile(root() / "misc/Undated.JPG"));
        lib->rescan();
    }
    lib->deleteAssets({items.at("Fav.JPG").localIdentifier});
    while (reads < 3) std::this_thread::yield();
    // The flag has to be set before the vector is cleared: destroying the threads joins them, and
    // they loop until they see it.
    done = true;
    readers.clear();
    // Five photos were added and the favourite was deleted. The added ones have the same bytes as
    // Undated.JPG and still count as items of their own, since that file is also still there.
    EXPECT_EQ(lib->fetchAssets(everything()).size(), items.size() + 5 - 1);
}


// Files that carry their date in different places, scanned for real and
// read back from the index by a second opening.
TEST(FolderLibraryDates, CaptureDateSourcesTable) {
    test::TempDir dir;
    struct Case {
        const char* name;
        test::PhotoMetadata embedded;
        std::optional<test::PhotoMetadata> sidecar;
        std::optional<double> created;
    };
    const test::PhotoMetadata sidecarDate{.dateTimeOriginal = "2022:01:01 10:00:00", .offsetTimeOriginal = "Z"};
    // The rows set the order of the sources: the embedded original date wins over the sidecar, and
    // the sidecar wins over the main date. So the second row yields the sidecar's 2022 and the
    // third the photo's 2020. With no date at all the item stays undated.
    const std::vector<Case> cases{
        {"MainOnly", {.mainDateTime = "2023:01:01 10:00:00"}, std::nullopt, 1672567200},
        {"MainAndSidecar", {.mainDateTime = "2023:01:01 10:00:00"}, sidecarDate, 1641031200},
        {"OriginalAndSidecar", {.dateTimeOriginal = "2020:01:01 10:00:00"}, sidecarDate, 1577872800},
        {"Nothing", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path photo = dir.path() / (std::string(c.name) + ".JPG");
        test::writeJPEG(photo, c.embedded);
        // A file time that would pass for a date if anything fell back to it.
        fs::last_write_time(photo, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
        if (c.sidecar) test::writeXMPSidecar(dir.path() / (std::string(c.name) + ".xmp"), *c.sidecar);
    }
    const SystemWallClock clock;
    RandomIdentifierSource identifiers;
    // The library of the first round is closed at the end of the loop body, so the second one
    // opens on the index it left. A date that was lost or altered in storage shows up there, as
    // does a missing date stored as some number.
    for (const char* opening : {"first scan", "from the index"}) {
        FolderPhotoLibrary lib(test::systemFiles(), dir.path(), clock, identifiers);
        std::map<std::string, std::optional<double>> created;
        for (const auto& a : lib.fetchAssets(everything()))
            created[lib.resources(a.localIdentifier).at(0).originalFilename] = a.creationDate;
        for (const auto& c : cases) EXPECT_EQ(created.at(std::string(c.name) + ".JPG"), c.created) << c.name << ", " << opening;
    }
}

TEST_F(SampleLibrary, UnreadableFolderKeepsItsItems) {
    // The superuser can read the folder whatever its permissions say, so the case could not be set
    // up.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    auto lib = open();
    const auto before = byFirstName(*lib);
    fs::permissions(root() / "burst", fs::perms::none);
    lib->rescan();
    // Access is given back so that the temporary folder can be removed. No scan follows, so the
    // comparison below still looks at what the library made of the unreadable folder: its three
    // burst frames are kept, not taken for deleted.
    fs::permissions(root() / "burst", fs::perms::owner_all);
    EXPECT_EQ(byFirstName(*lib), before);
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

TEST_F(SampleLibrary, AnItemPutBackKeepsItsIdentifierAndOneMovedBackByHandIsNew) {
    auto lib = open({});
    auto items = byFirstName(*lib);
    const std::string live = items["IMG_0002.HEIC"].localIdentifier;
    const std::string clip = items["Clip.MOV"].localIdentifier;
    const size_t total = lib->fetchAssets(everything()).size();
    lib->deleteAssets({live, clip});
    ASSERT_EQ(lib->fetchAssets(everything()).size(), total - 2);

    lib->putBack(live);
    EXPECT_EQ(lib->fetchAssets({live}, everything()).size(), 1u);
    EXPECT_TRUE(fs::exists(root() / "2024/IMG_0002.MOV"));
    EXPECT_FALSE(fs::exists(root() / ".pelorin-photo-library/Recently Deleted" / live.substr(0, 36)));
    // The item has left the trash, so there is nothing to put back a second time.
    EXPECT_THROW(lib->putBack(live), PhotoLibraryError);
    // Deleted again, it goes to a folder of its own.
    lib->deleteAssets({live});
    lib->putBack(live);
    EXPECT_EQ(lib->fetchAssets({live}, everything()).size(), 1u);

    // Files moved back by hand are a new item.
    const fs::path trash = root() / ".pelorin-photo-library/Recently Deleted" / clip.substr(0, 36);
    // item.json stays behind, so only the movie returns to its folder. Its old identifier remains
    // with the trash record, and the scan gives the file a new one.
    for (const auto& e : fs::directory_iterator(trash))
        if (e.path().filename() != "item.json") fs::rename(e.path(), root() / "2024" / e.path().filename());
    lib->rescan();
    EXPECT_TRUE(lib->fetchAssets({clip}, everything()).empty());
    // Two items left, one was put back and one returned as a new item, so the count is the
    // starting one again.
    EXPECT_EQ(lib->fetchAssets(everything()).size(), total);
}

// Repeats one delete and cuts it off at file system call 1, 2, 3 and so on until it runs through.
// After each crash a normal library opens the same folder and must find the batch either untouched
// or entirely moved.
TEST_F(SampleLibrary, AMoveCutOffByACrashIsWholeOrUndoneWhenTheLibraryOpens) {
    // Every user file with its size, outside the state folder.
    const auto userFiles = [&] {
        std::map<std::string, uintmax_t> out;
        for (const auto& e : fs::recursive_directory_iterator(root()))
            if (e.is_regular_file() && e.path().string().find(".pelorin-photo-library") == std::string::npos)
                out[fs::relative(e.path(), root()).string()] = e.file_size();
        return out;
    };
    const auto before = userFiles();
    std::vector<std::string> batch, ids;
    {
        auto lib = open({});
        auto items = byFirstName(*lib);
        batch = {items["IMG_0002.HEIC"].localIdentifier, items["IMG_0003.JPG"].localIdentifier};
        for (const auto& a : lib->fetchAssets(everything())) ids.push_back(a.localIdentifier);
    }
    const auto idsNow = [&](photos::PhotoLibrary& lib) {
        std::vector<std::string> now;
        for (const auto& a : lib.fetchAssets(everything())) now.push_back(a.localIdentifier);
        return now;
    };
    const fs::path trash = root() / ".pelorin-photo-library/Recently Deleted";
    bool completed = false;
    int committed = 0;
    for (int n = 1; !completed && n < 400; ++n) {
        test::FaultInjectingFileSystem faulty(test::systemFiles());
        {
            FolderPhotoLibrary lib(faulty, root(), clock_, identifiers_, {});
            // Set after the library has opened, so the opening scan cannot trigger the crash and
            // the first possible crash point lies in the delete itself.
            faulty.crashAtCall(n);
            try {
                lib.deleteAssets(batch);
                completed = true;
            } catch (const test::SimulatedCrash&) {
            }
        }
        if (completed) break;
        // The next start finds the move whole or not at all.
        auto reopened = open({});
        // The note of a running delete must be gone once the library is open, whichever way it was
        // settled, or a later start would act on it again.
        EXPECT_FALSE(fs::exists(root() / ".pelorin-photo-library/delete-in-progress.json")) << n;
        const auto now = idsNow(*reopened);
        // The lists are compared as they come, so the order of the items has to survive too. An
        // equal list means the delete was undone, and then the files must be back and the trash
        // empty.
        if (now == ids) {
            EXPECT_EQ(userFiles(), before) << "crash at call " << n;
            EXPECT_TRUE(!fs::exists(trash) || fs::is_empty(trash)) << "crash at call " << n;
            continue;
        }
        ++committed;
        auto expected = ids;
        std::erase_if(expected, [&](const std::string& id) { return id == batch[0] || id == batch[1]; });
        EXPECT_EQ(now, expected) << "crash at call " << n;
        // Puts the batch back so that the next round starts from the same tree. It also shows that
        // a move finished after a crash left complete records in the trash.
        for (const auto& id : batch) reopened->putBack(id);
        EXPECT_EQ(idsNow(*reopened), ids) << "crash at call " << n;
        EXPECT_EQ(userFiles(), before) << "crash at call " << n;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(committed, 0); // a crash after the move's last step keeps the move
    auto after = open({});
    // The round that ran through left the loop before anything was put back, so the two items are
    // still in the trash.
    EXPECT_EQ(after->fetchAssets(everything()).size(), ids.size() - 2);
}


// Does the same with creating an item. A creation key lets a caller that crashed ask again without
// making a second item: the library looks for the key first and returns the item it already made.
TEST_F(SampleLibrary, ACreateCutOffByACrashIsWholeOrAbsentAndItsKeyFindsIt) {
    // Files to restore from, outside the library.
    test::TempDir outside;
    test::PhotoMetadata m;
    m.dateTimeOriginal = "2024:05:01 10:00:00";
    test::writeJPEG(outside.path() / "IMG_0900.JPG", m);
    std::string album;
    size_t base = 0;
    {
        auto lib = open({});
        album = lib->fetchAlbums().at(0).localIdentifier;
        base = lib->fetchAssets(everything()).size();
    }
    photos::AssetCreationRequest request;
    request.resources = {{RT::photo, outside.path() / "IMG_0900.JPG", "IMG_0900.JPG", "public.jpeg"}};
    // Differs from the date inside the photo, 1 May 2024, so the checks can tell that the
    // requested date is the one that counts.
    request.creationDate = 1600000000;
    request.location = photos::PhotoLocation{.latitude = 10, .longitude = 20, .altitude = 0, .verticalAccuracy = -1};
    request.isFavorite = true;
    request.albumIdentifiers = {album};
    request.creationKey = "RUN/ITEM-1";

    // The one item of a key, whole: its file, date, place, flag and album.
    const auto expectOneWholeItem = [&](FolderPhotoLibrary& lib, const std::string& at) {
        std::vector<PhotoAsset> made;
        for (const auto& a : lib.fetchAssets(everything()))
            if (lib.resources(a.localIdentifier).at(0).originalFilename == "IMG_0900.JPG") made.push_back(a);
        ASSERT_EQ(made.size(), 1u) << at;
        EXPECT_EQ(lib.fetchAssets(everything()).size(), base + 1) << at;
        EXPECT_EQ(made[0].creationDate, 1600000000) << at;
        EXPECT_TRUE(made[0].location && made[0].location->latitude == 10) << at;
        EXPECT_TRUE(made[0].isFavorite) << at;
        const auto members = lib.fetchAssetsInCollection(album, everything());
        EXPECT_TRUE(std::any_of(members.begin(), members.end(),
                                [&](const PhotoAsset& a) { return a.localIdentifier == made[0].localIdentifier; }))
            << at;
        EXPECT_EQ(lib.createdAsset("RUN/ITEM-1"), made[0].localIdentifier) << at;
    };

    bool completed = false;
    int kept = 0;
    for (int n = 1; !completed && n < 400; ++n) {
        const std::string at = "crash at call " + std::to_string(n);
        test::FaultInjectingFileSystem faulty(test::systemFiles());
        {
            // The library lives in this inner block, so it is gone before the folder is opened
            // again, as it would be after a real crash.
            FolderPhotoLibrary lib(faulty, root(), clock_, identifiers_, {});
            faulty.crashAtCall(n);
            try {
                lib.createAsset(request);
                completed = true;
            } catch (const test::SimulatedCrash&) {
            }
        }
        auto reopened = open({});
        const size_t now = reopened->fetchAssets(everything()).size();
        // Nothing half made: no item, or the whole one its key finds.
        if (now == base) {
            // When the item is absent its key must be absent too, or the repeated request below
            // would be answered with an item that does not exist.
            EXPECT_FALSE(reopened->createdAsset("RUN/ITEM-1")) << at;
        } else {
            ++kept;
            expectOneWholeItem(*reopened, at);
        }
        // Asked again, the library makes the item only if it has none for the key.
        const std::string id = reopened->createAsset(request);
        expectOneWholeItem(*reopened, at);
        EXPECT_EQ(reopened->createAsset(request), id) << at;
        expectOneWholeItem(*reopened, at);
        // Back to the start for the next crash point.
        const fs::path restored = root() / ".pelorin-photo-library/Restored";
        // Removing the folder of restored items and scanning takes away the item and its key
        // together. The next round depends on that, as it expects to find no item for the key when
        // its crash came early.
        fs::remove_all(restored);
        reopened->rescan();
        ASSERT_EQ(reopened->fetchAssets(everything()).size(), base) << at;
    }
    EXPECT_TRUE(completed);
    // At least one round must have found the finished item, among them the one that ran through
    // without a crash.
    EXPECT_GT(kept, 0);
}

} // namespace
} // namespace pelorin
