// The AI worker's queries over a library of 100,000 indexed items: a word
// search (labels, colours and places, ranked by words matched and then by
// likeness) and a similar-items look-up, each against a floor that only
// scores every descriptor by one dot product and keeps the best 100 (the
// least a ranking by likeness must do).

#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

namespace pelorin {
namespace {

constexpr int kItems = 100000;

std::vector<float> randomUnit(std::mt19937_64& random) {
    std::normal_distribution<float> normal;
    std::vector<float> vector(ImageDescriptor::kLength);
    float sum = 0;
    for (float& v : vector) {
        v = std::abs(normal(random));  // descriptors are histograms and low frequencies: mostly positive
        sum += v * v;
    }
    for (float& v : vector) v /= std::sqrt(sum);
    return vector;
}

VectorIndex& library() {
    static VectorIndex* index = [] {
        auto* made = new VectorIndex({});
        std::mt19937_64 random(35);
        const std::vector<std::string> labels{"photo", "outdoor", "sky", "people", "document", "text_heavy",
                                              "screenshot", "night", "blurry", "pet"};
        const std::vector<std::string> colours{"blue", "white", "green", "grey", "black", "yellow", "brown", "red"};
        const std::vector<std::string> places{"Paris", "Nice", "Oslo", "Lisbon", "Kyoto", "Denver", "Cape Town"};
        for (int i = 0; i < kItems; ++i) {
            IndexedItem item;
            item.id = "item-" + std::to_string(i);
            item.fingerprint = "f";
            item.date = 1.6e9 + 3600.0 * i;
            if (random() % 3 != 0) item.place = places[random() % places.size()];
            for (int l = 0; l < 3; ++l) item.labels.push_back(labels[random() % labels.size()]);
            for (int c = 0; c < 2; ++c) item.colours.push_back(colours[random() % colours.size()]);
            item.vector = randomUnit(random);
            made->put(std::move(item));
        }
        return made;
    }();
    return *index;
}

void BM_WorkerSearch(benchmark::State& state) {
    VectorIndex& index = library();
    const SearchQuery query{"blue sky in Paris"};
    std::size_t hits = 0;
    for (auto _ : state) {
        const auto found = index.search(query);
        hits = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["items"] = kItems;
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_WorkerSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkerSimilar(benchmark::State& state) {
    VectorIndex& index = library();
    for (auto _ : state) benchmark::DoNotOptimize(index.similar("item-4242", 100));
    state.counters["items"] = kItems;
}
BENCHMARK(BM_WorkerSimilar)->Unit(benchmark::kMillisecond)->UseRealTime();

/// Scores every descriptor against one and keeps the best 100.
void BM_WorkerRankingFloor(benchmark::State& state) {
    VectorIndex& index = library();
    std::vector<const IndexedItem*> rows;
    for (int i = 0; i < kItems; ++i) rows.push_back(index.find("item-" + std::to_string(i)));
    const std::vector<float> target = index.find("item-4242")->vector;
    std::vector<std::pair<float, int>> scored(rows.size());
    for (auto _ : state) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            scored[i] = {ImageDescriptor::similarity(rows[i]->vector, target), static_cast<int>(i)};
        std::partial_sort(scored.begin(), scored.begin() + 100, scored.end(),
                          [](const auto& a, const auto& b) { return a.first > b.first; });
        benchmark::DoNotOptimize(scored.data());
    }
    state.counters["items"] = kItems;
}
BENCHMARK(BM_WorkerRankingFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace pelorin
