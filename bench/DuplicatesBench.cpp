// The Duplicates section's load over a library of 100,000 analysed items:
// every visible record read from the catalog, then the groups found
// (identical digests, and look-alike pictures within 4 bits). The figure is
// reported; the section runs it on the catalog worker, never on the window.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Organizing/DuplicateFinder.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>

namespace {

using namespace pelorin;

constexpr int kItems = 100'000;

pelorin::PosixFileSystem duplicateFiles;

Catalog& hashedLibrary() {
    static std::unique_ptr<Catalog> catalog = [] {
        auto c = std::make_unique<Catalog>(duplicateFiles,
                                           bench::scratchFolder("pelorin-duplicates-bench") / "library.sqlite");
        std::mt19937_64 random(34);
        std::uint64_t previous = 0;
        bench::storeInBatches(*c, kItems, [&](int i) {
            AssetRecord r;
            char id[32];
            std::snprintf(id, sizeof id, "asset-%07d", i);
            r.id = id;
            r.kind = MediaKind::photo;
            r.creationDate = Date(1'704'067'200.0 - i * 600.0);
            r.pixelWidth = 4032;
            r.pixelHeight = 3024;
            ResourceFile original;
            original.originalFilename = std::string(id) + ".JPG";
            original.relativePath = "2024/" + original.originalFilename;
            original.byteSize = 3'000'000;
            // One item in 50 is a byte copy of the one before; one in 40 a
            // near copy (two bits apart) of the picture before.
            char digest[65];
            std::snprintf(digest, sizeof digest, "%064x", i % 50 == 1 ? i - 1 : i);
            original.sha256 = digest;
            r.resources.push_back(original);
            const std::uint64_t hash = i % 40 == 1 ? previous ^ 0b101 : random();
            previous = hash;
            r.perceptualHash = hash;
            return r;
        });
        return c;
    }();
    return *catalog;
}

void BM_DuplicatesLoad(benchmark::State& state) {
    Catalog& catalog = hashedLibrary();
    std::size_t groups = 0;
    for (auto _ : state) {
        const std::vector<AssetRecord> items = catalog.allAssets(false);
        const std::vector<DuplicateGroup> found = DuplicateFinder::findGroups(items, 4);
        groups = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["groups"] = static_cast<double>(groups);
    state.counters["items"] = kItems;
}
BENCHMARK(BM_DuplicatesLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
