// Catalog writes of a backup run at realistic sizes: reserving the archive
// paths of a 5,000-resource chunk (target: under 1 s), and merging one
// 500-record scan batch into a folder-copy catalog of 100,000 items (target:
// under 300 ms). Both use catalog files in a temporary folder.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Times two catalog writes of a backup run: reserving export paths for a freshly begun chunk and
// merging a rescanned batch into a filled catalog. Both build their items with scannedItem and
// work in a scratch folder that lasts for one benchmark call. Each iteration prepares its input
// with the timer paused, so only the single catalog call is measured. The catalog is kept across
// iterations and therefore carries what earlier rounds wrote.
pelorin::PosixFileSystem benchFiles;

using namespace pelorin;
namespace fs = std::filesystem;

// Ties the folder's life to a scope. Declare it before the catalog that lives in it: locals are
// destroyed in reverse order, so the catalog is gone before its files are removed.
class ScratchFolder {
public:
    ScratchFolder() {
        path_ = bench::freshFolder("pelorin-bench");
    }
    ~ScratchFolder() {
        // A destructor must not throw, so a failed removal is ignored through the error code.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Describes an item as a scan sees it, before export: no archive path and no digest are set. It
// has two resources, and the path benchmark relies on that for its total.
AssetRecord scannedItem(int i, bool favourite) {
    AssetRecord a;
    a.id = "item-" + std::to_string(1000000 + i);
    a.kind = MediaKind::photo;
    a.creationDate = Date(1600000000.0 + i * 600.0);
    a.modificationDate = a.creationDate;
    a.timeZoneIdentifier = "Europe/Berlin";
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    a.isFavorite = favourite;
    a.albums = {"Album " + std::to_string(i % 40)};
    ResourceFile original;
    original.originalFilename = "IMG_" + std::to_string(i) + ".HEIC";
    original.uti = "public.heic";
    original.byteSize = 2'500'000;
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    // Taken as a copy so that type and size carry over. The edited filename is the same for every
    // item, whereas the originals are numbered.
    ResourceFile edited = original;
    edited.role = ResourceRole::edited;
    edited.originalFilename = "FullSizeRender.jpeg";
    edited.photoKitResourceType = 7;
    a.resources.push_back(edited);
    return a;
}

void execute(Catalog& catalog, const std::string& sql, const std::vector<std::string>& args) {
    catalog.db().write([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        // SQLite numbers its parameters from 1, so the first argument belongs to the first
        // question mark.
        int i = 1;
        for (const auto& a : args) s.bind(i++, a);
        s.run();
    });
}

void BM_ReserveChunkPaths(benchmark::State& state) {
    ScratchFolder scratch;
    const fs::path folder = scratch.path() / "Destination";
    fs::create_directory(folder);
    RandomIdentifierSource ids;
    const ArchiveIdentity identity{UUID::newFrom(ids), UUID::newFrom(ids)};
    PosixFileSystem files;
    const FolderBookmarks folders;
    const ArchiveRoot::Access access{files, ids, folders};
    const ArchiveRoot root = ArchiveRoot::registerFolder(folder, identity, access);
    Catalog catalog(files, folder / ".pelorin" / "archive.sqlite");
    // The archive's identity and its storage location are entered by hand, with the same ids that
    // the root was registered with and the chunks are planned for.
    execute(catalog, "INSERT INTO archiveIdentity (id, record) VALUES (1, ?)", {JSONEncoder::pelorin().encode(identity)});
    execute(catalog, "INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)",
            {identity.destinationID.uuidString(), identity.sourceLibraryID.uuidString(),
             JSONEncoder::pelorin().encode(StorageLocation{"Drive", root})});
    std::vector<AssetRecord> members;
    // 2,500 members with two resources each make the 5,000 paths to reserve.
    for (int i = 0; i < 2500; ++i) members.push_back(scannedItem(i, false));  // two resources each

    size_t resources = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every round plans a new chunk, so the timed call is always the first reservation made
        // for it. The chunk is saved once as planned and once more after it has begun.
        BackupChunk chunk(identity.sourceLibraryID, identity.destinationID, "Month", BackupSelection::all(), members,
                          Date(1700000000), ids);
        catalog.saveChunk(chunk);
        chunk.begin();
        catalog.saveChunk(chunk);
        state.ResumeTiming();
        const auto paths = catalog.reserveChunkExportPaths(chunk.id(), root, {}, access);
        // Reset each round so that the counter shows the paths of one chunk and not a sum over all
        // rounds.
        resources = 0;
        for (const auto& [id, list] : paths) resources += list.size();
        benchmark::DoNotOptimize(resources);
    }
    state.counters["resources"] = static_cast<double>(resources);
}
BENCHMARK(BM_ReserveChunkPaths)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ScanMerge(benchmark::State& state) {
    ScratchFolder scratch;
    Catalog catalog(benchFiles, scratch.path() / "catalog.sqlite");
    constexpr int items = 100'000;
    constexpr int batchSize = 500;
    // Fills the catalog through the same merge call that is measured later, in 200 batches of 500.
    for (int start = 0; start < items; start += batchSize) {
        std::vector<AssetRecord> batch;
        for (int i = start; i < start + batchSize; ++i) batch.push_back(scannedItem(i, false));
        catalog.mergeScanBatch(batch);
    }
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Each round rescans a different stretch of the library; every item
        // in it changed (its title), so every job is reset.
        const int start = (round * 7919 * batchSize) % items / batchSize * batchSize;
        // The stretch starts at a multiple of 500: round 1 gives 3,959,500 % 100,000 = 59,500 and
        // round 2 gives 19,000. The last possible start is 99,500, so every id in the batch is
        // already stored.
        std::vector<AssetRecord> batch;
        for (int i = start; i < start + batchSize; ++i) {
            batch.push_back(scannedItem(i, i % 5 == 0));
            batch.back().title = "Rescan " + std::to_string(round);
        }
        ++round;
        state.ResumeTiming();
        catalog.mergeScanBatch(batch);
    }
    // The rescans reuse stored ids, so this should still read 100,000.
    state.counters["items"] = static_cast<double>(catalog.count());
}
// The start is computed in int, which holds the product up to round 542; ten iterations stay far
// below that.
BENCHMARK(BM_ScanMerge)->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
