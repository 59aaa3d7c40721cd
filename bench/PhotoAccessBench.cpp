// Downloading 256 MiB of library files into staging with their digests,
// beside the floor of copying the same files the way the library writes them
// (read, write, sync). The download adds a partial name, a digest computed
// beside the writes and a no-replace move; it should keep at least 0.8 of the
// floor's throughput.
//
// A details batch: 400 items read from a 200,000-item photo database (the
// folder library's index layout) should take under 100 ms.

#include "FolderPhotoLibrary/Index/LibraryIndex.h"
#include "FolderPhotoLibrary/Library/FolderFiles.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

PosixFileSystem files;
RandomIdentifierSource identifiers;
SystemWallClock wallClock;

constexpr int kFiles = 32;
constexpr std::size_t kFileBytes = 8 * 1024 * 1024; // 32 × 8 MiB = 256 MiB

class NoFacts final : public MediaFactsReader {
public:
    MediaFacts read(const fs::path&) const override { return {}; }
};

/// A folder library of kFiles incompressible "JPEGs", made once per process.
struct DownloadLibrary {
    fs::path root;
    std::unique_ptr<FolderPhotoLibrary> library;
    std::vector<photos::PhotoAssetResource> resources;

    DownloadLibrary() {
        char pattern[] = "/tmp/pelorin-bench-download-XXXXXX";
        root = ::mkdtemp(pattern);
        std::mt19937_64 random(7);
        std::string bytes(kFileBytes, '\0');
        for (int i = 0; i < kFiles; ++i) {
            for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
                const uint64_t v = random();
                std::memcpy(bytes.data() + j, &v, 8);
            }
            std::ofstream(root / ("IMG_" + std::to_string(1000 + i) + ".jpg"), std::ios::binary) << bytes;
        }
        FolderPhotoLibrary::Options options;
        options.factsReader = std::make_shared<NoFacts>();
        library = std::make_unique<FolderPhotoLibrary>(files, root, wallClock, identifiers, options);
        photos::FetchOptions all;
        all.includeHiddenAssets = true;
        for (const auto& asset : library->fetchAssets(all))
            for (const auto& r : library->resources(asset.localIdentifier)) resources.push_back(r);
    }
    ~DownloadLibrary() { fs::remove_all(root); }
};

DownloadLibrary& downloadLibrary() {
    static DownloadLibrary library;
    return library;
}

fs::path freshStaging() {
    char pattern[] = "/tmp/pelorin-bench-staging-XXXXXX";
    return ::mkdtemp(pattern);
}

void BM_CopyFloor(benchmark::State& state) {
    DownloadLibrary& lib = downloadLibrary();
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = freshStaging();
        state.ResumeTiming();
        const FileDescriptor to = files.openFolder(staging);
        const FileDescriptor from = files.openFolder(lib.root);
        int n = 0;
        for (const auto& r : lib.resources) {
            const FileDescriptor in = files.openBeneath(from.get(), r.originalFilename, O_RDONLY);
            const FileDescriptor out = files.createExclusive(to.get(), "copy-" + std::to_string(n++), 0644);
            copyAll(files, in, out, {});
            files.sync(out);
        }
        state.PauseTiming();
        fs::remove_all(staging);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadAndDigest(benchmark::State& state) {
    DownloadLibrary& lib = downloadLibrary();
    PhotoKitSource source(*lib.library, files, identifiers);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = freshStaging();
        state.ResumeTiming();
        int n = 0;
        for (const auto& r : lib.resources) {
            const fs::path destination = staging / ("resource-" + std::to_string(n++) + ".jpg");
            const FileDigest digest = source.download(r.assetLocalIdentifier, r.originalFilename,
                                                      PhotoKitSource::role(r.type), r.type, destination, {});
            benchmark::DoNotOptimize(digest);
        }
        state.PauseTiming();
        fs::remove_all(staging);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes));
}
BENCHMARK(BM_DownloadAndDigest)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A 200,000-item database in the folder library's index layout, made once.
struct DetailsDatabase {
    fs::path folder;
    fs::path file;
    std::vector<PhotosDetailsRequest> batch;

    DetailsDatabase() {
        char pattern[] = "/tmp/pelorin-bench-details-XXXXXX";
        folder = ::mkdtemp(pattern);
        file = folder / "Photos.sqlite";
        LibraryIndex index(file);
        LibraryIndex::Changes changes;
        constexpr int kItems = 200'000;
        for (int i = 0; i < kItems; ++i) {
            char uuid[40];
            std::snprintf(uuid, sizeof uuid, "%08X-0000-4000-8000-%012X", i, i * 7);
            IndexedItem item{"key-" + std::to_string(i), 1'600'000'000.0 + i, "sig", "fp"};
            IndexRow row;
            row.uuid = uuid;
            row.modificationDate = item.modificationDate;
            row.creationDate = 1'600'000'000.0 + i;
            row.directory = "d";
            row.filename = "IMG_" + std::to_string(i) + ".jpg";
            row.title = "Title " + std::to_string(i);
            row.caption = "Caption " + std::to_string(i);
            row.timeZoneOffsetSeconds = 3600;
            row.keywords = {"k" + std::to_string(i % 500), "k" + std::to_string(i % 37), "travel"};
            row.people = {"Person " + std::to_string(i % 300)};
            changes.upsertItems.emplace_back(item, row);
            if (i % 500 == 0)
                batch.push_back({std::string(uuid) + "/L0/001", Date(row.modificationDate)});
        }
        index.apply(changes);
    }
    ~DetailsDatabase() { fs::remove_all(folder); }
};

void BM_DetailsBatch(benchmark::State& state) {
    static DetailsDatabase database;
    PhotosDatabaseDetailsReader reader(database.file);
    if (reader.schemaProblem()) state.SkipWithError(reader.schemaProblem()->c_str());
    std::size_t captured = 0;
    for (auto _ : state) {
        const auto answer = reader.details(database.batch);
        captured = 0;
        for (const auto& [id, d] : answer) captured += d.isCaptured();
    }
    if (captured != database.batch.size()) state.SkipWithError("not every item was captured");
    state.counters["items"] = static_cast<double>(database.batch.size());
}
BENCHMARK(BM_DetailsBatch)->Unit(benchmark::kMillisecond);

} // namespace
