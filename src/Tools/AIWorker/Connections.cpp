#include "Tools/AIWorker/Connections.h"

#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace pelorin {

namespace {

/// A descriptor padded with zeros to whole vectors of eight; the zeros add
/// nothing to a sum (x + 0 is x).
constexpr std::size_t kStride = 136;
static_assert(ImageDescriptor::kLength <= kStride && kStride % 8 == 0);
constexpr std::size_t kTileRows = 4;
constexpr std::size_t kTileColumns = 16;
/// Rows scored against each panel in turn while that panel is in the cache.
constexpr std::size_t kGroupRows = 64;
static_assert(kGroupRows % kTileRows == 0 && kGroupRows % kTileColumns == 0);
/// A tile's sums may be fused or vectorised differently from the reference
/// sum, which they miss by far less than this; a pair scored this close to
/// the threshold is scored again the reference way.
constexpr float kRecheckMargin = 1e-4f;
/// Below this many items one thread is quicker than starting others.
constexpr std::size_t kOneThreadBelow = 512;

struct UnionFind {
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), std::size_t{0}); }
    std::size_t root(std::size_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    }
    /// The smaller index stays the root, so a component's root is its first item.
    void join(std::size_t a, std::size_t b) {
        a = root(a);
        b = root(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
    std::vector<std::size_t> parent;
};

/// The descriptors row by row, and the same in panels of `kTileColumns`
/// items laid out value by value, so a tile reads both in order.
struct Packed {
    explicit Packed(const std::vector<VectorIndexEntry>& items)
        : count(items.size()), rows(count * kStride, 0.0f),
          panels(((count + kTileColumns - 1) / kTileColumns) * kTileColumns * kStride, 0.0f) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<float>& vector = items[i].vector;
            if (vector.size() != ImageDescriptor::kLength) throw std::invalid_argument("descriptor of the wrong length");
            std::copy(vector.begin(), vector.end(), rows.begin() + static_cast<std::ptrdiff_t>(i * kStride));
            float* panel = panelOf(i / kTileColumns);
            for (std::size_t d = 0; d < vector.size(); ++d) panel[d * kTileColumns + i % kTileColumns] = vector[d];
        }
    }
    const float* row(std::size_t i) const { return rows.data() + i * kStride; }
    float* panelOf(std::size_t p) { return panels.data() + p * kTileColumns * kStride; }
    const float* panelOf(std::size_t p) const { return panels.data() + p * kTileColumns * kStride; }

    std::size_t count;
    std::vector<float> rows;
    std::vector<float> panels;
};

using TileScores = std::array<std::array<float, kTileColumns>, kTileRows>;

// The cosines of up to four rows with one panel of items: each is its own
// running sum in the order of the values, as the reference sum runs.
[[gnu::always_inline]] inline void scoreTileBody(const std::array<const float*, kTileRows>& rows, const float* panel,
                                                 TileScores& scores) {
    float sums[kTileRows][kTileColumns] = {};
    for (std::size_t d = 0; d < kStride; ++d) {
        const float* column = panel + d * kTileColumns;
        for (std::size_t r = 0; r < kTileRows; ++r) {
            const float value = rows[r][d];
            for (std::size_t j = 0; j < kTileColumns; ++j) sums[r][j] += value * column[j];
        }
    }
    for (std::size_t r = 0; r < kTileRows; ++r) std::copy(sums[r], sums[r] + kTileColumns, scores[r].begin());
}

void scoreTilePortable(const std::array<const float*, kTileRows>& rows, const float* panel, TileScores& scores) {
    scoreTileBody(rows, panel, scores);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Chosen at run time rather than by the compiler's function clones, whose
// resolver runs before the sanitizers are ready.
[[gnu::target("avx2,fma")]] void scoreTileWide(const std::array<const float*, kTileRows>& rows, const float* panel,
                                              TileScores& scores) {
    scoreTileBody(rows, panel, scores);
}

using ScoreTile = void (*)(const std::array<const float*, kTileRows>&, const float*, TileScores&);
ScoreTile chooseScoreTile() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? scoreTileWide : scoreTilePortable;
}
#else
using ScoreTile = void (*)(const std::array<const float*, kTileRows>&, const float*, TileScores&);
ScoreTile chooseScoreTile() { return scoreTilePortable; }
#endif

/// Joins, in `known`, the pairs of items of the tile at rows `first`… and
/// panel `panel` that reach the threshold; pairs are taken once (row before
/// column).
void joinTile(const Packed& packed, const std::vector<VectorIndexEntry>& items, std::size_t first, std::size_t panel,
              float threshold, ScoreTile score, UnionFind& known) {
    const std::size_t rowsEnd = std::min(first + kTileRows, packed.count);
    const std::size_t columnsStart = panel * kTileColumns;
    const std::size_t columnsEnd = std::min(columnsStart + kTileColumns, packed.count);
    // Nothing to learn when every item here is already known to be connected.
    const std::size_t root = known.root(first);
    bool learnsSomething = false;
    for (std::size_t i = first + 1; i < rowsEnd && !learnsSomething; ++i) learnsSomething = known.root(i) != root;
    for (std::size_t j = columnsStart; j < columnsEnd && !learnsSomething; ++j) learnsSomething = known.root(j) != root;
    if (!learnsSomething) return;

    std::array<const float*, kTileRows> rows{};
    for (std::size_t r = 0; r < kTileRows; ++r) rows[r] = packed.row(std::min(first + r, rowsEnd - 1));
    TileScores scores;
    score(rows, packed.panelOf(panel), scores);
    for (std::size_t a = first; a < rowsEnd; ++a)
        for (std::size_t b = std::max(columnsStart, a + 1); b < columnsEnd; ++b) {
            const float cosine = scores[a - first][b - columnsStart];
            if (cosine < threshold - kRecheckMargin) continue;
            if (cosine < threshold + kRecheckMargin &&
                ImageDescriptor::similarity(items[a].vector, items[b].vector) < threshold)
                continue;
            known.join(a, b);
        }
}

/// The connected components, each listed in item order, ordered by their
/// first item.
std::vector<std::vector<std::size_t>> components(const std::vector<VectorIndexEntry>& items, float threshold,
                                                 std::size_t threads) {
    const Packed packed(items);
    const std::size_t n = packed.count;
    const std::size_t groups = (n + kGroupRows - 1) / kGroupRows;
    const std::size_t panels = (n + kTileColumns - 1) / kTileColumns;
    const ScoreTile score = chooseScoreTile();
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (n < kOneThreadBelow) threads = 1;

    // Each thread learns connections on its own and skips what it knows
    // already; the union of what they learnt is the whole graph's.
    std::vector<UnionFind> learnt(threads, UnionFind(n));
    std::atomic<std::size_t> nextGroup{0};
    const auto work = [&](UnionFind& known) {
        for (std::size_t group = nextGroup++; group < groups; group = nextGroup++) {
            const std::size_t start = group * kGroupRows, end = std::min(start + kGroupRows, n);
            for (std::size_t panel = start / kTileColumns; panel < panels; ++panel)
                for (std::size_t first = start; first < end; first += kTileRows)
                    if (first < (panel + 1) * kTileColumns)
                        joinTile(packed, items, first, panel, threshold, score, known);
        }
    };
    {
        std::vector<std::jthread> helpers;
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back([&, t] { work(learnt[t]); });
        work(learnt[0]);
    }
    UnionFind all = std::move(learnt[0]);
    for (std::size_t t = 1; t < threads; ++t)
        for (std::size_t i = 0; i < n; ++i) all.join(i, learnt[t].root(i));

    std::vector<std::vector<std::size_t>> found;
    std::unordered_map<std::size_t, std::size_t> foundAt;  // by root
    for (std::size_t i = 0; i < n; ++i) {
        const auto [at, added] = foundAt.try_emplace(all.root(i), found.size());
        if (added) found.emplace_back();
        found[at->second].push_back(i);
    }
    return found;
}

/// The member whose cosines to all members add up to the most; the first
/// of equals.
std::size_t medoidOf(const std::vector<VectorIndexEntry>& items, const std::vector<std::size_t>& group) {
    std::array<double, ImageDescriptor::kLength> sum{};
    for (std::size_t member : group)
        for (std::size_t d = 0; d < sum.size(); ++d) sum[d] += items[member].vector[d];
    std::size_t medoid = group.front();
    double best = -1e300;
    for (std::size_t candidate : group) {
        double total = 0;
        for (std::size_t d = 0; d < sum.size(); ++d) total += items[candidate].vector[d] * sum[d];
        if (total > best) {
            best = total;
            medoid = candidate;
        }
    }
    return medoid;
}

/// The most frequent entries, ties in order of first appearance.
std::vector<std::string> byFrequency(const std::vector<std::string>& values) {
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (const auto& value : values)
        if (counts[value]++ == 0) order.push_back(value);
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) { return counts[a] > counts[b]; });
    return order;
}

VectorCluster clusterOf(const std::vector<VectorIndexEntry>& items, const std::vector<std::size_t>& group) {
    const std::size_t medoid = medoidOf(items, group);
    std::vector<std::pair<float, std::size_t>> byCloseness;
    for (std::size_t member : group)
        if (member != medoid)
            byCloseness.emplace_back(ImageDescriptor::similarity(items[member].vector, items[medoid].vector), member);
    std::stable_sort(byCloseness.begin(), byCloseness.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    VectorCluster cluster;
    cluster.medoid = items[medoid].id;
    cluster.id = "cluster:" + cluster.medoid;
    cluster.ids.push_back(cluster.medoid);
    for (const auto& [score, member] : byCloseness) cluster.ids.push_back(items[member].id);
    std::vector<std::string> places, labels, colours;
    for (std::size_t member : group) {
        const VectorIndexEntry& item = items[member];
        if (item.place) places.push_back(*item.place);
        for (const auto& label : item.labels)
            if (label != "photo") labels.push_back(label);
        if (!item.colours.empty()) colours.push_back(item.colours.front());
    }
    cluster.places = byFrequency(places);
    const std::vector<std::string> topLabels = byFrequency(labels), topColours = byFrequency(colours);
    cluster.title = topColours.empty() ? "mixed" : topColours.front();
    if (!topLabels.empty()) cluster.title += " " + topLabels.front();
    cluster.title += " (" + std::to_string(cluster.ids.size()) + ")";
    return cluster;
}

/// For each pair of clusters sharing a place, in cluster order, one edge
/// named by the first cluster's first place the second one has.
std::vector<ClusterEdge> sharedPlaces(const std::vector<VectorCluster>& clusters) {
    std::unordered_map<std::string, std::vector<std::size_t>> clustersAt;  // each in cluster order
    for (std::size_t c = 0; c < clusters.size(); ++c)
        for (const auto& place : clusters[c].places) clustersAt[place].push_back(c);
    std::vector<ClusterEdge> edges;
    std::vector<std::size_t> placeOf(clusters.size(), 0);  // into the first cluster's places, plus one; 0: none
    std::vector<std::size_t> linked;
    for (std::size_t a = 0; a < clusters.size(); ++a) {
        linked.clear();
        for (std::size_t p = 0; p < clusters[a].places.size(); ++p) {
            const std::vector<std::size_t>& others = clustersAt[clusters[a].places[p]];
            for (auto b = std::upper_bound(others.begin(), others.end(), a); b != others.end(); ++b)
                if (placeOf[*b] == 0) {
                    placeOf[*b] = p + 1;
                    linked.push_back(*b);
                }
        }
        std::sort(linked.begin(), linked.end());
        for (std::size_t b : linked) {
            edges.push_back({clusters[a].title, clusters[b].title, clusters[a].places[placeOf[b] - 1], clusters[a].id,
                             clusters[b].id});
            placeOf[b] = 0;
        }
    }
    return edges;
}

} // namespace

Connections findConnections(const std::vector<VectorIndexEntry>& items, float threshold, std::size_t minimumCluster,
                            std::size_t threads) {
    Connections out;
    for (const auto& group : components(items, threshold, threads))
        if (group.size() >= minimumCluster) out.clusters.push_back(clusterOf(items, group));
    std::stable_sort(out.clusters.begin(), out.clusters.end(),
                     [](const auto& a, const auto& b) { return a.ids.size() > b.ids.size(); });
    out.edges = sharedPlaces(out.clusters);
    return out;
}

} // namespace pelorin
