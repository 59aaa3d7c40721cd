// A real-size folder copy: a generated folder photo library of 3,000 items
// (JPEG and HEIC photos, phone videos, live photos, edited photos, hidden
// items and bursts, every id holding "/") copied into a fresh folder library
// in one run. The source library is generated once into the test cache
// folder and kept; the copy is made anew by every run.
//
// The month's size is its item count; each photo's pixel count is no part
// of it, so the photos are small (the HEIC ones still grids of several
// tiles) and the decode proof of 3,000 of them costs seconds, not minutes.
// It runs as a test of its own (label "long", a longer time limit).

#include "FolderCopyTestSupport.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pelorin::test {
namespace {

namespace fs = std::filesystem;

constexpr int kItems = 3000;
constexpr int kItemsPerFolder = 300;
/// Two by two tiles of a grid HEIC, the bottom row cut by the grid.
constexpr int kPhotoWidth = 1024;
constexpr int kPhotoHeight = 768;

/// What item `n` is. Of every ten: five JPEG photos, one HEIC photo, one
/// live photo (HEIC and MOV), one video, one edited photo (the original and
/// its "IMG_E" edit), and one JPEG that is hidden or part of a burst of five.
enum class Kind { jpeg, heic, live, video, edited, flagged };

Kind kindOf(int n) {
    switch (n % 10) {
    case 5: return Kind::heic;
    case 6: return Kind::live;
    case 7: return Kind::video;
    case 8: return Kind::edited;
    case 9: return Kind::flagged;
    default: return Kind::jpeg;
    }
}

std::string folderOf(int n) { return "2024-03-" + std::to_string(10 + n / kItemsPerFolder); }
std::string baseOf(int n) { return "IMG_" + std::to_string(1000 + n); }

/// A smooth picture that differs by `seed`, as RGB bytes, for the
/// HEIC photos.
std::vector<std::uint8_t> picture(int seed) {
    std::vector<std::uint8_t> rgb(std::size_t(kPhotoWidth) * kPhotoHeight * 3);
    for (int y = 0; y < kPhotoHeight; ++y)
        for (int x = 0; x < kPhotoWidth; ++x) {
            const std::size_t p = (std::size_t(y) * kPhotoWidth + std::size_t(x)) * 3;
            rgb[p] = std::uint8_t((x / 16 + seed * 37) & 0xFF);
            rgb[p + 1] = std::uint8_t((y / 12 + seed * 11) & 0xFF);
            rgb[p + 2] = std::uint8_t(((x + y) / 28 + seed * 5) & 0xFF);
        }
    return rgb;
}

std::string jpegBytes(int seed) {
    const auto bytes = GeneratedPhoto::jpegData(seed, kPhotoWidth, kPhotoHeight, GeneratedPhoto::writeQuality, std::nullopt);
    if (!bytes) throw std::runtime_error("no generated photo");
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

std::string heicBytes(int seed) { return gridHeicOf(picture(seed), kPhotoWidth, kPhotoHeight); }

/// The generated library, made on first use and kept; a marker says it is
/// complete. Every file has bytes of its own, so no two items share one.
const fs::path& generatedLibrary() {
    static const fs::path folder = [] {
        const fs::path f = fs::path(PELORIN_TEST_CACHE_DIR) / "folder-copy-3000-v2";
        if (fs::exists(f / ".complete")) return f;
        fs::remove_all(f);
        std::vector<std::string> jpegs, heics, movies;
        for (int seed = 0; seed < 4; ++seed) jpegs.push_back(jpegBytes(seed));
        for (int seed = 0; seed < 2; ++seed) heics.push_back(heicBytes(seed));
        for (int seed = 0; seed < 2; ++seed) {
            const fs::path movie = f / ("movie-" + std::to_string(seed) + ".tmp");
            fs::create_directories(f);
            GeneratedVideo::write(systemFiles(), systemIdentifiers(), seed, movie, 640, 360, 1.0, 30);
            movies.push_back(fileBytes(movie));
            fs::remove(movie);
        }
        nlohmann::json items = nlohmann::json::object(), bursts = nlohmann::json::array();
        nlohmann::json burst;
        for (int n = 0; n < kItems; ++n) {
            const fs::path base = f / folderOf(n) / baseOf(n);
            const std::string relative = folderOf(n) + "/" + baseOf(n);
            switch (kindOf(n)) {
            case Kind::jpeg: writeFileBytes(base.string() + ".JPG", markedCopy(jpegs[std::size_t(n) % 4], n, false)); break;
            case Kind::heic: writeFileBytes(base.string() + ".HEIC", markedCopy(heics[std::size_t(n) % 2], n, true)); break;
            case Kind::live:
                writeFileBytes(base.string() + ".HEIC", markedCopy(heics[std::size_t(n) % 2], n, true));
                writeFileBytes(base.string() + ".MOV", markedCopy(movies[std::size_t(n) % 2], n, true));
                break;
            case Kind::video: writeFileBytes(base.string() + ".MOV", markedCopy(movies[std::size_t(n) % 2], n, true)); break;
            case Kind::edited:
                writeFileBytes(base.string() + ".JPG", markedCopy(jpegs[std::size_t(n) % 4], n, false));
                writeFileBytes((f / folderOf(n) / ("IMG_E" + std::to_string(1000 + n))).string() + ".JPG",
                         markedCopy(jpegs[std::size_t(n + 1) % 4], n, false));
                break;
            case Kind::flagged:
                writeFileBytes(base.string() + ".JPG", markedCopy(jpegs[std::size_t(n) % 4], n, false));
                if (n % 20 == 9) {
                    items[relative + ".JPG"] = {{"hidden", true}};
                } else {
                    if (burst.is_null()) burst = {{"id", "BURST-" + std::to_string(n)}, {"files", nlohmann::json::array()}};
                    burst["files"].push_back(relative + ".JPG");
                    if (burst["files"].size() == 5) {
                        bursts.push_back(burst);
                        burst = nullptr;
                    }
                }
                break;
            }
        }
        if (!burst.is_null()) bursts.push_back(burst);
        writeFileBytes(f / "library.json", nlohmann::json{{"items", items}, {"bursts", bursts}}.dump());
        std::ofstream(f / ".complete") << "generated\n";
        return f;
    }();
    return folder;
}

/// Copies the generated library's files (not its index) into `to`, so the
/// run scans and indexes a library of its own.
void copyLibrary(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
        const std::string name = entry.path().filename().string();
        if (name == ".complete" || name == FolderPhotoLibrary::stateFolderName) continue;
        fs::copy(entry.path(), to / name, fs::copy_options::recursive);
    }
}

TEST(FolderCopyRealSize, AMonthOfThreeThousandItemsIsCopiedWhole) {
    const fs::path& source = generatedLibrary();
    TempDir dir;
    const fs::path libraryRoot = dir.path() / "photos";
    const fs::path root = dir.path() / "copy";
    fs::create_directories(libraryRoot);
    fs::create_directories(root / ".pelorin");
    copyLibrary(source, libraryRoot);

    SystemWallClock clock;
    FolderPhotoLibrary library(systemFiles(), libraryRoot, clock, systemIdentifiers());
    auto catalog = std::make_shared<Catalog>(systemFiles(), LibraryLayout(root).catalogURL());
    std::mutex reportsMutex;
    std::vector<ExportEngine::Status::Phase> phases;
    FolderCopyEngine engine(ExportEngine::Configuration{
        .layout = LibraryLayout(root),
        .catalog = catalog,
        .library = library,
        .files = systemFiles(),
        .identifiers = systemIdentifiers(),
        .clock = clock,
        .policy = {},
        .concurrency = {3, 1, 8},
        .metadataLibraryURL = libraryRoot,
        .onStatus =
            [&](const ExportEngine::Status& status) {
                std::lock_guard lock(reportsMutex);
                if (phases.empty() || phases.back() != status.phase) phases.push_back(status.phase);
            },
    });
    engine.start();
    engine.waitUntilIdle();
    const ExportEngine::Status status = engine.status();
    using Phase = ExportEngine::Status::Phase;
    ASSERT_EQ(status.phase, Phase::finished) << status.failure;
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::scanning, Phase::downloading, Phase::finished}));
    EXPECT_EQ(status.progress.total, kItems);
    EXPECT_EQ(status.progress.verified, kItems);
    EXPECT_EQ(status.progress.failed, 0);

    // Every source file by its name (names are unique across the library).
    std::map<std::string, fs::path> sources;
    for (const auto& entry : fs::recursive_directory_iterator(libraryRoot))
        if (entry.is_regular_file() && entry.path().filename().string().starts_with("IMG_"))
            sources[entry.path().filename().string()] = entry.path();

    const auto assets = library.fetchAssets(libraryItemQuery(std::nullopt));
    ASSERT_EQ(assets.size(), std::size_t(kItems));
    std::set<std::string> storedFiles;
    int live = 0, edited = 0, videos = 0, hidden = 0, inBursts = 0, heics = 0;
    for (const photos::PhotoAsset& asset : assets) {
        SCOPED_TRACE(asset.localIdentifier);
        ASSERT_NE(asset.localIdentifier.find('/'), std::string::npos);
        const auto record = catalog->asset(asset.localIdentifier);
        ASSERT_TRUE(record);
        const auto any = [&](auto test) {
            return std::any_of(record->resources.begin(), record->resources.end(), test);
        };
        const bool movie = any([](const ResourceFile& r) { return r.originalFilename.ends_with(".MOV"); });
        const bool heic = any([](const ResourceFile& r) { return r.originalFilename.ends_with(".HEIC"); });
        live += movie && heic;
        videos += movie && !heic;
        heics += heic;
        edited += any([](const ResourceFile& r) { return r.originalFilename.starts_with("IMG_E"); });
        hidden += record->isHidden;
        inBursts += record->burstIdentifier.has_value();
        for (const ResourceFile& file : record->resources) {
            ASSERT_TRUE(file.relativePath && file.sha256) << file.originalFilename;
            ASSERT_TRUE(sources.contains(file.originalFilename)) << file.originalFilename;
            const std::string expected = crypto::sha256HexOfFile(sources[file.originalFilename]);
            EXPECT_EQ(*file.sha256, expected) << file.originalFilename;
            EXPECT_EQ(crypto::sha256HexOfFile(root / *file.relativePath), expected) << *file.relativePath;
            EXPECT_TRUE(file.embeddedMetadata) << file.originalFilename;
            EXPECT_TRUE(storedFiles.insert(*file.relativePath).second) << "two resources share " << *file.relativePath;
        }
        const std::string primary = *record->primaryResource()->relativePath;
        const auto sidecar =
            JSONDecoder::pelorin().decode<AssetRecord>(fileBytes(root / LibraryLayout::sidecarPath(primary, "json")));
        EXPECT_EQ(sidecar, *record) << "the JSON sidecar is the catalog's record";
    }
    EXPECT_EQ(live, kItems / 10);
    EXPECT_EQ(edited, kItems / 10);
    EXPECT_EQ(videos, kItems / 10);
    EXPECT_EQ(heics, 2 * kItems / 10);
    EXPECT_EQ(hidden, kItems / 20);
    EXPECT_EQ(inBursts, kItems / 20);

    const auto snapshot = catalog->meta("photosMetadataSnapshot");
    ASSERT_TRUE(snapshot);
    struct stat st {};
    ASSERT_EQ(::stat((root / *snapshot).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SQLiteDatabase copy(root / *snapshot);
    auto check = copy.prepare("PRAGMA quick_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}

} // namespace
} // namespace pelorin::test
