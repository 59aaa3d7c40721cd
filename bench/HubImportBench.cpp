// Importing what the drives hold into a fresh hub catalog: 100 completed
// chunks of 1,000 items each (generated records, one stored file per item),
// as reconciling a large drive after a new hub was made does. Reported, no
// target.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kHubImportChunks = 100;
constexpr int kHubImportItems = 1000;

/// The file layer, identifiers and bookmarks a hub needs, a destination and a
/// fresh scratch folder, removed at the end.
struct HubImportSetup {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    const FolderBookmarks folders;
    const ArchiveRoot::Access access{files, identifiers, folders};
    const UUID destination = UUID::newFrom(identifiers);
    const fs::path scratch = bench::freshFolder("pelorin-bench-hub");
    ~HubImportSetup() {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

AssetRecord hubImportItem(int chunk, int i) {
    AssetRecord a;
    a.id = "chunk-" + std::to_string(100 + chunk) + "-item-" + std::to_string(10000 + i);
    a.kind = MediaKind::photo;
    a.creationDate = Date(1600000000.0 + chunk * 2'600'000.0 + i * 600.0);
    a.modificationDate = a.creationDate;
    a.pixelWidth = 4032;
    a.pixelHeight = 3024;
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_" + std::to_string(i) + ".HEIC";
    original.relativePath = "photos/" + a.id + ".heic";
    original.uti = "public.heic";
    original.byteSize = 2'500'000 + i;
    original.photoKitResourceType = 1;
    original.sha256 = std::string(64, 'a');
    a.resources.push_back(original);
    return a;
}

/// The completed chunks a drive would hold, made once per process and
/// identity.
const std::vector<BackupChunk>& hubImportChunks(const UUID& source, const UUID& destination) {
    static std::vector<BackupChunk> chunks;
    if (!chunks.empty() && chunks.front().sourceLibraryID() == source && chunks.front().destinationID() == destination)
        return chunks;
    chunks.clear();
    RandomIdentifierSource identifiers;
    for (int c = 0; c < kHubImportChunks; ++c) {
        std::vector<AssetRecord> members;
        for (int i = 0; i < kHubImportItems; ++i) members.push_back(hubImportItem(c, i));
        BackupChunk chunk(source, destination, "Month " + std::to_string(c), BackupSelection::all(), members,
                          Date(1700000000.0), identifiers);
        chunk.begin();
        for (AssetRecord member : members) {
            member.photoKitMetadata = MetadataValue::object({});
            for (auto& f : member.resources) f.embeddedMetadata = MetadataValue::string("verified");
            chunk.recordVerified(member);
        }
        chunk.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')),
                       Date(1700000100.0));
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

void BM_HubImport(benchmark::State& state) {
    HubImportSetup setup;
    const ArchiveRoot::Access& access = setup.access;
    const UUID& destination = setup.destination;
    const fs::path& scratch = setup.scratch;
    // The chunks must carry the hub's identity: every hub is opened on a copy
    // of one first, empty hub catalog.
    UUID source;
    { source = StorageHub(scratch / "template", access).sourceLibraryID(); }
    const std::vector<BackupChunk>& chunks = hubImportChunks(source, destination);

    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = scratch / ("hub-" + std::to_string(round++));
        fs::create_directories(folder);
        fs::copy_file(scratch / "template" / "hub.sqlite", folder / "hub.sqlite");
        auto hub = std::make_unique<StorageHub>(folder, access);
        if (hub->sourceLibraryID() != source) state.SkipWithError("the copied hub lost its identity");
        state.ResumeTiming();

        for (const BackupChunk& chunk : chunks) hub->importIntoHub(chunk);

        state.PauseTiming();
        benchmark::DoNotOptimize(hub->catalog().count());
        hub.reset();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["items"] = kHubImportChunks * kHubImportItems;
    state.counters["items/s"] = benchmark::Counter(double(kHubImportChunks) * kHubImportItems * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HubImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// The same chunks offered again to the hub that holds them, as the reconcile
/// of every launch does: each is only compared with the hub's copy.
void BM_HubImportAgain(benchmark::State& state) {
    HubImportSetup setup;
    {
        StorageHub hub(setup.scratch / "hub", setup.access);
        const std::vector<BackupChunk>& chunks = hubImportChunks(hub.sourceLibraryID(), setup.destination);
        for (const BackupChunk& chunk : chunks) hub.importIntoHub(chunk);
        for (auto _ : state)
            for (const BackupChunk& chunk : chunks) hub.importIntoHub(chunk);
    }
    state.counters["items"] = kHubImportChunks * kHubImportItems;
}
BENCHMARK(BM_HubImportAgain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
