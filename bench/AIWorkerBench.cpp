// The AI worker's queries over a library of 100,000 indexed items: a word
// search (labels, colours and places, ranked by words matched and then by
// likeness) and a similar-items look-up, each against a floor that only
// scores every descriptor by one dot product and keeps the best 100 (the
// least a ranking by likeness must do). Then the connections of libraries of
// 2,000, 8,000 and 20,000 items, against the target of two seconds at
// 20,000 (the CPU time is that of all its threads): alone, with the reply
// the worker sends, and with a quarter of the library one scene.

#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "Tools/AIWorker/VectorIndex.h"
#include "Tools/AIWorker/WorkerRequests.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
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
            VectorIndexEntry item;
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
    std::vector<const VectorIndexEntry*> rows;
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

/// A descriptor built as the real one is: a colour histogram of a few
/// strong bins (0.65 of the length) and signed layout terms fading with
/// frequency (0.35).
std::vector<float> sceneDescriptor(std::mt19937_64& random) {
    std::vector<float> vector(ImageDescriptor::kLength, 0.0f);
    std::exponential_distribution<float> weight;
    for (int k = 0; k < 5; ++k) vector[random() % ImageDescriptor::kHistogramBins] += weight(random);
    std::normal_distribution<float> normal;
    for (std::size_t i = ImageDescriptor::kHistogramBins; i < vector.size(); ++i)
        vector[i] = normal(random) / float(1 + (i - ImageDescriptor::kHistogramBins) / 8);
    return vector;
}

/// `base` changed as another picture of the same scene changes it, then
/// normalised half by half as the real descriptor is.
std::vector<float> variation(const std::vector<float>& base, std::mt19937_64& random) {
    std::vector<float> vector = base;
    std::normal_distribution<float> normal(0.0f, 0.12f);
    for (std::size_t i = 0; i < vector.size(); ++i)
        vector[i] = i < ImageDescriptor::kHistogramBins ? std::max(0.0f, vector[i] * (1 + normal(random)) + 0.02f * std::abs(normal(random)))
                                                        : vector[i] + normal(random) * 0.6f;
    const auto scale = [&](std::size_t from, std::size_t to, float share) {
        float sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += vector[i] * vector[i];
        const float factor = sum > 0 ? std::sqrt(share / sum) : 0.0f;
        for (std::size_t i = from; i < to; ++i) vector[i] *= factor;
    };
    scale(0, ImageDescriptor::kHistogramBins, 0.65f);
    scale(ImageDescriptor::kHistogramBins, vector.size(), 0.35f);
    return vector;
}

/// A library of `count` items in scenes of one to twelve pictures, each
/// scene at one of forty places or none; with `oneScene` > 0, that many of
/// them, spread evenly through the library, are pictures of one more scene
/// at one place (a favourite view photographed over the years).
const std::vector<VectorIndexEntry>& sceneLibrary(std::size_t count, std::size_t oneScene = 0) {
    static std::map<std::pair<std::size_t, std::size_t>, std::vector<VectorIndexEntry>> made;
    auto& items = made[{count, oneScene}];
    if (!items.empty()) return items;
    std::mt19937_64 random(63);
    const std::vector<float> favourite = oneScene > 0 ? sceneDescriptor(random) : std::vector<float>();
    std::size_t favourites = 0;
    const auto add = [&](const std::vector<float>& scene, const std::optional<std::string>& place, std::size_t k) {
        VectorIndexEntry item;
        item.id = "item-" + std::to_string(items.size());
        item.fingerprint = "f";
        item.place = place;
        item.labels = {"photo", k % 2 ? "outdoor" : "sky"};
        item.colours = {"blue"};
        item.vector = variation(scene, random);
        items.push_back(std::move(item));
    };
    while (items.size() < count) {
        const std::vector<float> scene = sceneDescriptor(random);
        const std::size_t pictures = 1 + random() % 12;
        const std::optional<std::string> place =
            random() % 3 == 0 ? std::nullopt : std::optional<std::string>("Place " + std::to_string(random() % 40));
        for (std::size_t k = 0; k < pictures && items.size() < count; ++k) {
            if (favourites < oneScene && favourites * count <= items.size() * oneScene) {
                add(favourite, "Place 0", favourites++);
                continue;
            }
            add(scene, place, k);
        }
    }
    return items;
}

void BM_WorkerConnections(benchmark::State& state) {
    const auto& items = sceneLibrary(static_cast<std::size_t>(state.range(0)));
    std::size_t clusters = 0, edges = 0;
    for (auto _ : state) {
        const Connections found = findConnections(items, VectorIndex::kRelatedCosine, VectorIndex::kMinimumCluster);
        clusters = found.clusters.size();
        edges = found.edges.size();
    }
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_WorkerConnections)
    ->Arg(2000)
    ->Arg(8000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

/// What the worker does for a connections request over 20,000 items: the
/// connections, then the reply as the text it sends.
void BM_WorkerConnectionsReply(benchmark::State& state) {
    const auto& items = sceneLibrary(static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string reply = WorkerRequests::connectionsReply(
                                      findConnections(items, VectorIndex::kRelatedCosine, VectorIndex::kMinimumCluster))
                                      .dump();
        bytes = reply.size();
    }
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WorkerConnectionsReply)->Arg(20000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

/// 20,000 items of which a quarter are one scene: one cluster of thousands,
/// whose medoid and order a plain reading would find by comparing every
/// member with every other.
void BM_WorkerConnectionsOneLargeScene(benchmark::State& state) {
    const auto& items = sceneLibrary(20000, static_cast<std::size_t>(state.range(0)));
    std::size_t largest = 0, clusters = 0, edges = 0;
    for (auto _ : state) {
        const Connections found = findConnections(items, VectorIndex::kRelatedCosine, VectorIndex::kMinimumCluster);
        largest = found.clusters.empty() ? 0 : found.clusters.front().ids.size();
        clusters = found.clusters.size();
        edges = found.edges.size();
    }
    state.counters["items"] = static_cast<double>(items.size());
    state.counters["largest"] = static_cast<double>(largest);
    state.counters["clusters"] = static_cast<double>(clusters);
    state.counters["edges"] = static_cast<double>(edges);
}
BENCHMARK(BM_WorkerConnectionsOneLargeScene)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace
} // namespace pelorin
