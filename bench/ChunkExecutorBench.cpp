// The receipt loop of a chunk run: the time from the verify step's return to
// the metadata capture, per item, for a month of 100, 1,000 and 3,000 items
// run by the executor on a catalog file. Each receipt is one catalog write;
// its cost must stay flat as the month grows.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Records/ExportJob.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace pelorin;

// Runs a whole chunk through the executor but reports only the stretch between two of its steps.
// The verify step starts a clock as it returns and the metadata step stops it on entry, so what is
// timed is the executor's own work in between. The steps replace real scanning and copying with
// records kept in the catalog, and share the catalog and the two timing variables by reference.
// Each iteration runs a new chunk over the same members.
AssetRecord receiptLoopMember(int i) {
    AssetRecord a;
    a.id = "item-" + std::to_string(100000 + i);
    a.kind = MediaKind::photo;
    a.creationDate = Date(1709300000.0 + i);
    a.modificationDate = a.creationDate;
    a.photoKitMetadata = MetadataValue::object({{"mediaSubtypes", MetadataValue::integer(0)}});
    ResourceFile original;
    original.originalFilename = "IMG_" + std::to_string(i) + ".HEIC";
    original.uti = "public.heic";
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    return a;
}

// Takes the record by value, so the caller's record stays as planned. The copy gains what an
// export adds: path, size, digest and embedded metadata.
AssetRecord receiptLoopCopy(AssetRecord a) {
    for (auto& r : a.resources) {
        r.relativePath = "Library/2024/2024-03-01/" + r.originalFilename;
        r.byteSize = 2'000'000;
        r.sha256 = std::string(64, 'a');
        r.embeddedMetadata = MetadataValue::object(
            {{"Make", MetadataValue::string("Apple")}, {"Model", MetadataValue::string("iPhone 15 Pro")}});
    }
    return a;
}

void BM_ReceiptLoop(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    std::vector<AssetRecord> assets;
    for (int i = 0; i < members; ++i) assets.push_back(receiptLoopMember(i));

    const std::filesystem::path folder = bench::freshFolder("pelorin-receipts");
    PosixFileSystem files;
    RandomIdentifierSource ids;
    SystemWallClock clock;
    const UUID library = UUID::newFrom(ids);
    const UUID destination = UUID::newFrom(ids);
    {
        // The inner block closes the catalog and the executor before the folder is removed below.
        Catalog catalog(files, folder / "archive.sqlite");
        ChunkExecutor executor(catalog, clock);
        using Clock = std::chrono::steady_clock;
        Clock::time_point loopStart;
        ChunkRunSteps steps;
        steps.scan = [&] { return assets; };
        steps.exportItems = [&](const std::set<std::string>& wanted, auto&&) {
            std::vector<AssetRecord> copies;
            // The lookup is dereferenced unchecked, so every wanted id must already be in the
            // catalog when this step runs.
            for (const std::string& id : wanted) copies.push_back(receiptLoopCopy(*catalog.asset(id)));
            catalog.upsert(copies);
            for (const std::string& id : wanted)
                catalog.save(ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt});
        };
        steps.verify = [&](const std::set<std::string>& wanted) {
            std::vector<AssetRecord> out;
            for (const std::string& id : wanted) out.push_back(*catalog.asset(id));
            // Read last, so that loading the records above is not counted.
            loopStart = Clock::now();
            return out;
        };
        double loopSeconds = 0;
        steps.captureMetadata = [&] {
            loopSeconds = std::chrono::duration<double>(Clock::now() - loopStart).count();
            return std::string("metadata/2024-03.json");
        };
        steps.publishCompletion = [](const BackupChunk&, const std::string&) {};

        for (auto _ : state) {
            BackupChunk chunk(library, destination, "March", BackupSelection::all(), assets, Date(1712000000), ids);
            // The executor is given only the chunk's id, so the chunk has to be stored before the
            // run.
            catalog.saveChunk(chunk);
            executor.run({chunk.id(), library, destination, false}, steps);
            // Replaces the library's own measurement, and works only together with UseManualTime
            // in the registration.
            state.SetIterationTime(loopSeconds);
        }
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(state.iterations() * members);
    // A rate that is inverted gives seconds per receipt: 3 iterations of 3,000 members are 9,000
    // receipts, so 0.9 seconds in total would show as 100 microseconds each.
    state.counters["per_receipt"] = benchmark::Counter(
        static_cast<double>(state.iterations() * members), benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_ReceiptLoop)->Arg(100)->Arg(1000)->Arg(3000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
