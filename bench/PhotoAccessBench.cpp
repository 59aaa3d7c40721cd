// Downloading 256 MiB of library files into staging with their digests,
// beside two floors over the same files: BM_CopyFloor copies them the way the
// library writes them (read, write, sync); BM_CopyAndDigestFloor does the
// same and hashes each file with SHA-256 in the same pass, the work a
// download must do. The download adds a partial name, a digest computed
// beside the writes and a no-replace move; it should keep at least 0.8 of the
// plain copy's throughput. "vs_copy_floor" and "vs_copy_digest_floor" are its
// throughput over each floor's (taken from their runs in this process: run
// the three together, floors first).
//
// The library's files are synced when they are made, so no benchmark pays
// for writing back what the set-up left in the page cache.
//
// A details batch: 400 items read from a 200,000-item photo database (the
// folder library's index layout) should take under 100 ms.

#include "FolderPhotoLibrary/Index/LibraryIndex.h"
#include "FolderPhotoLibrary/Library/FolderFiles.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <span>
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
        const FileDescriptor folder = files.openFolder(root);
        for (int i = 0; i < kFiles; ++i) {
            for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
                const uint64_t v = random();
                std::memcpy(bytes.data() + j, &v, 8);
            }
            // Synced: the first benchmark to run would otherwise share the
            // disk with the write-back of all 256 MiB.
            writeNewFile(files, folder.get(), "IMG_" + std::to_string(1000 + i) + ".jpg", bytes);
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

std::atomic<double> copyFloorBytesPerSecond{0};
std::atomic<double> copyDigestFloorBytesPerSecond{0};

/// Times `copy` (a fresh staging folder each iteration, made and removed
/// outside the timing); gives the bytes per second.
double timedCopies(benchmark::State& state, const std::function<void(const fs::path& staging)>& copy) {
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path staging = freshStaging();
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        copy(staging);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(staging);
        state.ResumeTiming();
    }
    const auto bytes = static_cast<int64_t>(state.iterations()) * kFiles * static_cast<int64_t>(kFileBytes);
    state.SetBytesProcessed(bytes);
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

/// Copies every library file into `staging` (read, write, sync), hashing its
/// bytes in the same pass when `digest` is set.
void copyEveryFile(const DownloadLibrary& lib, const fs::path& staging, bool digest) {
    const FileDescriptor to = files.openFolder(staging);
    const FileDescriptor from = files.openFolder(lib.root);
    std::vector<uint8_t> buffer(1 << 20);
    int n = 0;
    for (const auto& r : lib.resources) {
        const FileDescriptor in = files.openBeneath(from.get(), r.originalFilename, O_RDONLY);
        const FileDescriptor out = files.createExclusive(to.get(), "copy-" + std::to_string(n++), 0644);
        crypto::Sha256 hasher;
        for (;;) {
            const std::size_t read = files.read(in, buffer);
            if (read == 0) break;
            const std::span<const uint8_t> piece(buffer.data(), read);
            files.write(out, piece);
            if (digest) hasher.update(piece);
            if (read < buffer.size()) break;
        }
        files.sync(out);
        if (digest) benchmark::DoNotOptimize(hasher.finishHex());
    }
}

void BM_CopyFloor(benchmark::State& state) {
    DownloadLibrary& lib = downloadLibrary();
    copyFloorBytesPerSecond = timedCopies(state, [&](const fs::path& staging) { copyEveryFile(lib, staging, false); });
}
BENCHMARK(BM_CopyFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAndDigestFloor(benchmark::State& state) {
    DownloadLibrary& lib = downloadLibrary();
    copyDigestFloorBytesPerSecond =
        timedCopies(state, [&](const fs::path& staging) { copyEveryFile(lib, staging, true); });
}
BENCHMARK(BM_CopyAndDigestFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DownloadAndDigest(benchmark::State& state) {
    DownloadLibrary& lib = downloadLibrary();
    PhotoKitSource source(*lib.library, files, identifiers);
    const double bytesPerSecond = timedCopies(state, [&](const fs::path& staging) {
        int n = 0;
        for (const auto& r : lib.resources) {
            const fs::path destination = staging / ("resource-" + std::to_string(n++) + ".jpg");
            const FileDigest digest = source.download(r.assetLocalIdentifier, r.originalFilename,
                                                      PhotoKitSource::role(r.type), r.type, destination, {});
            benchmark::DoNotOptimize(digest);
        }
    });
    if (copyFloorBytesPerSecond > 0) state.counters["vs_copy_floor"] = bytesPerSecond / copyFloorBytesPerSecond;
    if (copyDigestFloorBytesPerSecond > 0)
        state.counters["vs_copy_digest_floor"] = bytesPerSecond / copyDigestFloorBytesPerSecond;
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
    std::size_t captured = 0;
    for (auto _ : state) {
        // A reader of its own each time: one that read these items before
        // answers them from memory.
        state.PauseTiming();
        PhotosDatabaseDetailsReader reader(database.file);
        if (reader.schemaProblem()) state.SkipWithError(reader.schemaProblem()->c_str());
        state.ResumeTiming();
        const auto answer = reader.details(database.batch);
        captured = 0;
        for (const auto& [id, d] : answer) captured += d.isCaptured();
    }
    if (captured != database.batch.size()) state.SkipWithError("not every item was captured");
    state.counters["items"] = static_cast<double>(database.batch.size());
}
BENCHMARK(BM_DetailsBatch)->Unit(benchmark::kMillisecond);

/// A month's items asked about together (the match scan), then each alone as
/// it is copied (the look-up before its download), from one copy.
void BM_DetailsMonthThenEachItem(benchmark::State& state) {
    static DetailsDatabase database;
    std::vector<PhotosDetailsRequest> month;
    for (int i = 0; i < 1667; ++i) {
        char uuid[40];
        std::snprintf(uuid, sizeof uuid, "%08X-0000-4000-8000-%012X", i * 97, i * 97 * 7);
        month.push_back({std::string(uuid) + "/L0/001", Date(1'600'000'000.0 + i * 97)});
    }
    std::size_t captured = 0;
    for (auto _ : state) {
        PhotosDatabaseDetailsReader reader(database.file);
        captured = 0;
        for (const auto& [id, d] : reader.details(month)) captured += d.isCaptured();
        for (const auto& item : month) captured += reader.details({item}).at(item.id).isCaptured();
    }
    if (captured != 2 * month.size()) state.SkipWithError("not every item was captured");
    state.counters["items"] = static_cast<double>(month.size());
}
BENCHMARK(BM_DetailsMonthThenEachItem)->Unit(benchmark::kMillisecond);

} // namespace
