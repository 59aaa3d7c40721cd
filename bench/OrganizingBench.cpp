// Duplicate grouping over a whole library: the block index against comparing
// every pair, on the same 100,000 hashes with planted near-copies.

#include "PelorinCore/Organizing/DuplicateFinder.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace pelorin {
namespace {

const std::vector<AssetRecord>& hashedLibrary() {
    static const std::vector<AssetRecord> items = [] {
        std::mt19937_64 random(100000);
        std::vector<AssetRecord> out;
        out.reserve(100000);
        for (int i = 0; i < 100000; ++i) {
            AssetRecord r;
            r.id = "item-" + std::to_string(i);
            uint64_t hash = random();
            if (i > 0 && random() % 10 == 0) {  // one in ten is a near-copy of an earlier item
                hash = *out[random() % out.size()].perceptualHash;
                for (uint64_t flips = random() % 5; flips > 0; --flips) hash ^= 1ull << (random() % 64);
            }
            r.perceptualHash = hash;
            out.push_back(std::move(r));
        }
        return out;
    }();
    return items;
}

void BM_FindGroups(benchmark::State& state) {
    const auto& items = hashedLibrary();
    for (auto _ : state) benchmark::DoNotOptimize(DuplicateFinder::findGroups(items, 4));
    state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_FindGroups)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindGroupsPairwise(benchmark::State& state) {
    const auto& items = hashedLibrary();
    for (auto _ : state) benchmark::DoNotOptimize(DuplicateFinder::findGroupsPairwise(items, 4));
    state.counters["items"] = static_cast<double>(items.size());
}
BENCHMARK(BM_FindGroupsPairwise)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
} // namespace pelorin
