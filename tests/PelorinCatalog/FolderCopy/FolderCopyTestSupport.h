#pragma once
// A folder-copy engine over a scripted photo library, a temporary copy root
// and a photo database to snapshot, shared by the engine's suites.

#include "FakePhotoLibrary.h"
#include "MediaFixtures.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelorin::test {

namespace fs = std::filesystem;

inline std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Writes `bytes` to `file`, making its folders first.
inline void writeFileBytes(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// `bytes` made different by `n`: a JPEG gets it after its end marker, a
/// HEIC or QuickTime file in a top-level "free" box; readers skip both.
inline std::string markedCopy(const std::string& bytes, int n, bool boxed) {
    const std::string tag = "item " + std::to_string(n);
    if (!boxed) return bytes + tag;
    const std::uint32_t size = std::uint32_t(8 + tag.size());
    const char header[8] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size), 'f', 'r', 'e', 'e'};
    return bytes + std::string(header, 8) + tag;
}

/// A grid HEIC of `rgb` as a phone stores it (square tiles covering the
/// picture, the grid cutting the last row and column), at quality 60.
inline std::string gridHeicOf(const std::vector<std::uint8_t>& rgb, int width, int height, int tileSize = 512) {
    GridHeicLayout layout;
    layout.tileSize = tileSize;
    layout.quality = 60;
    layout.columns = (width + layout.tileSize - 1) / layout.tileSize;
    layout.rows = (height + layout.tileSize - 1) / layout.tileSize;
    layout.outputWidth = width;
    layout.outputHeight = height;
    const std::vector<std::uint8_t> bytes = makeGridHeic(rgb, width, height, layout);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

/// Members are public so that the fault table's steps can reach them.
template <class Base>
class FolderCopyFixture : public Base {
public:
    using Phase = ExportEngine::Status::Phase;

    TempDir dir;
    fs::path root = dir.path() / "copy";
    fs::path photoLibrary = dir.path() / "photos";
    photos::FakePhotoLibrary library;
    ScriptedWallClock clock;
    std::shared_ptr<Catalog> catalog;
    std::mutex reportsMutex;
    std::vector<ExportEngine::Status> reports;

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(photoLibrary / "database");
        SQLiteDatabase db(photoLibrary / "database" / "Photos.sqlite");
        db.execute("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZUUID TEXT); "
                   "INSERT INTO ZASSET VALUES (1, 'x')");
        catalog = std::make_shared<Catalog>(systemFiles(), root / ".pelorin" / "catalog.sqlite");
    }

    std::unique_ptr<FolderCopyEngine> makeEngine(FileSystem& files = systemFiles(), bool withLibrary = true,
                                                 AdaptiveConcurrency concurrency = {3, 1, 8}) {
        return std::make_unique<FolderCopyEngine>(ExportEngine::Configuration{
            .layout = LibraryLayout(root),
            .catalog = catalog,
            .library = library,
            .files = files,
            .identifiers = systemIdentifiers(),
            .clock = clock,
            .policy = {},
            .concurrency = concurrency,
            .metadataLibraryURL = withLibrary ? std::optional(photoLibrary) : std::nullopt,
            .onStatus =
                [this](const ExportEngine::Status& status) {
                    std::lock_guard lock(reportsMutex);
                    reports.push_back(status);
                },
        });
    }

    /// One whole run; the status it ended with.
    ExportEngine::Status runOnce(FolderCopyEngine& engine) {
        engine.start();
        engine.waitUntilIdle();
        return engine.status();
    }

    std::vector<Phase> phases() {
        std::lock_guard lock(reportsMutex);
        std::vector<Phase> out;
        for (const auto& r : reports)
            if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
        return out;
    }

    /// A small JPEG's bytes, distinct per `seed` size.
    std::string jpegBytes(int width = 64, int height = 48) {
        const fs::path file = dir.path() / ("media-" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
        if (!fs::exists(file)) {
            EXPECT_TRUE(writeJpeg(file, width, height));
        }
        return fileBytes(file);
    }

    std::string movieBytes() {
        const fs::path file = dir.path() / "media.mov";
        if (!fs::exists(file)) {
            EXPECT_TRUE(writeQuickTimeMovie(file));
        }
        return fileBytes(file);
    }

    /// An item of one resource (type 1 photo or 2 video), created at a fixed
    /// date.
    void addItem(const std::string& id, const std::string& filename, std::string bytes, int type = 1,
                 photos::MediaType mediaType = photos::MediaType::image) {
        photos::PhotoAsset asset;
        asset.localIdentifier = id;
        asset.mediaType = mediaType;
        asset.creationDate = 1'700'000'000;
        asset.pixelWidth = 64;
        asset.pixelHeight = 48;
        photos::PhotoAssetResource resource;
        resource.type = type;
        resource.originalFilename = filename;
        resource.uniformTypeIdentifier = type == 1 ? "public.jpeg" : "com.apple.quicktime-movie";
        resource.fileSize = static_cast<int64_t>(bytes.size());
        library.addItem(asset, {photos::FakePhotoLibrary::Resource{resource, std::move(bytes), false}});
    }

    AssetRecord stored(const std::string& id) {
        auto record = catalog->asset(id);
        EXPECT_TRUE(record) << id;
        return record.value_or(AssetRecord{});
    }

    fs::path storedFile(const std::string& id, size_t index = 0) {
        return root / stored(id).resources.at(index).relativePath.value_or("missing");
    }

    /// The item's job state as stored, or nothing.
    std::optional<std::string> stateOf(const std::string& id) {
        return catalog->db().read([&](SQLiteDatabase& db) -> std::optional<std::string> {
            auto s = db.prepare("SELECT state FROM exportJob WHERE assetID=?");
            s.bind(1, id);
            if (!s.step()) return std::nullopt;
            return s.text(0);
        });
    }
};

using FolderCopyTest = FolderCopyFixture<::testing::Test>;

} // namespace pelorin::test
