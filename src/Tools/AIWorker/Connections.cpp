#include "Tools/AIWorker/Connections.h"

#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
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
/// Six rows by sixteen columns: twelve sums of eight lanes, which with the
/// two column vectors and one row value fill the sixteen vector registers.
constexpr std::size_t kTileRows = 6;
constexpr std::size_t kTileColumns = 16;
/// Rows scored against each panel in turn while that panel is in the cache.
constexpr std::size_t kGroupRows = 96;
static_assert(kGroupRows % kTileRows == 0 && kGroupRows % kTileColumns == 0);
/// A tile's sums are fused and ordered differently from the reference sum;
/// each sum of `kStride` products misses the exact one by less than
/// 136 × 2⁻²⁴ (8.1e-6) times the product of the two lengths, so a pair
/// scored within this much (times those lengths) of the threshold is scored
/// again the reference way.
constexpr float kRecheckMargin = 1e-4f;
/// Lengths within which no sum can overflow or lose more than that margin
/// to numbers too small to hold; a descriptor outside them (only a damaged
/// index file holds one) has all its pairs scored the reference way.
constexpr double kShortest = 1e-15, kLongest = 1e15;
/// Where a tile stops to ask whether any of its pairs can still reach the
/// threshold: a pair cannot when its sum so far plus the lengths of the two
/// descriptors' remaining values multiplied (the most those values can add)
/// falls short. The values are taken in the order of their weight across
/// the library, so the remaining lengths shrink fast; in a library of
/// unrelated pictures most tiles stop at one of these.
constexpr std::array<std::size_t, 5> kCheckpoints{28, 40, 52, 64, 88};
static_assert(std::is_sorted(kCheckpoints.begin(), kCheckpoints.end()) && kCheckpoints.back() < ImageDescriptor::kLength);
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

/// Rounded up to the next float, as a bound must be.
float above(double value) {
    if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    const float rounded = static_cast<float>(value);
    return rounded >= value ? rounded : std::nextafter(rounded, std::numeric_limits<float>::infinity());
}

/// The items in an order that puts alike ones side by side: by their two
/// heaviest values (pictures of one scene mostly share them), then as they
/// came. A tile then more often lies within one cluster, where it is
/// skipped once the cluster is known, or between unlike items, where it
/// stops at a checkpoint.
std::vector<std::size_t> alikeSideBySide(const std::vector<VectorIndexEntry>& items) {
    std::vector<std::pair<std::size_t, std::size_t>> keys(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::vector<float>& vector = items[i].vector;
        std::size_t first = 0, second = 1;
        if (vector[second] > vector[first]) std::swap(first, second);
        for (std::size_t d = 2; d < vector.size(); ++d)
            if (vector[d] > vector[first]) {
                second = first;
                first = d;
            } else if (vector[d] > vector[second]) {
                second = d;
            }
        // Either way round: the two may swap places between pictures.
        keys[i] = {std::min(first, second), std::max(first, second)};
    }
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
}

/// The descriptors in `order`, row by row and the same in panels of
/// `kTileColumns` items laid out value by value, so a tile reads both in
/// order, their values heaviest across the library first; with each item's
/// length and the lengths of its values past each checkpoint (rounded up;
/// infinite when the item is outside the safe lengths). Items are named by
/// their place in `order`.
struct Packed {
    Packed(const std::vector<VectorIndexEntry>& items, const std::vector<std::size_t>& order)
        : count(items.size()), panelCount((count + kTileColumns - 1) / kTileColumns), vectors(count),
          rows(count * kStride, 0.0f), panels(panelCount * kTileColumns * kStride, 0.0f),
          lengths(panelCount * kTileColumns, 0.0f), oddPanels(panelCount, false) {
        std::array<double, ImageDescriptor::kLength> weights{};
        for (const VectorIndexEntry& item : items) {
            for (std::size_t d = 0; d < weights.size(); ++d) weights[d] += double(item.vector[d]) * item.vector[d];
        }
        std::array<std::size_t, ImageDescriptor::kLength> heaviest;
        std::iota(heaviest.begin(), heaviest.end(), std::size_t{0});
        std::stable_sort(heaviest.begin(), heaviest.end(),
                         [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
        for (auto& tail : tails) tail.assign(panelCount * kTileColumns, 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<float>& vector = items[order[i]].vector;
            vectors[i] = &vector;
            float* row = rows.data() + i * kStride;
            float* panel = panelOf(i / kTileColumns);
            // Squares summed from the last value back, so each checkpoint's
            // remaining length is at hand.
            double squares = 0;
            std::size_t checkpoint = kCheckpoints.size();
            for (std::size_t d = heaviest.size(); d-- > 0;) {
                const float value = vector[heaviest[d]];
                row[d] = value;
                panel[d * kTileColumns + i % kTileColumns] = value;
                squares += double(value) * value;
                if (checkpoint > 0 && d == kCheckpoints[checkpoint - 1]) tails[--checkpoint][i] = above(std::sqrt(squares));
            }
            const double length = std::sqrt(squares);
            const bool odd = !(length >= kShortest && length <= kLongest);
            lengths[i] = odd ? std::numeric_limits<float>::infinity() : above(length);
            if (odd) {
                oddPanels[i / kTileColumns] = true;
                for (auto& tail : tails) tail[i] = std::numeric_limits<float>::infinity();
            }
        }
    }
    const float* row(std::size_t i) const { return rows.data() + i * kStride; }
    float* panelOf(std::size_t p) { return panels.data() + p * kTileColumns * kStride; }
    const float* panelOf(std::size_t p) const { return panels.data() + p * kTileColumns * kStride; }
    bool odd(std::size_t i) const { return std::isinf(lengths[i]); }

    std::size_t count;
    std::size_t panelCount;
    std::vector<const std::vector<float>*> vectors;  ///< as given
    std::vector<float> rows;
    std::vector<float> panels;
    std::vector<float> lengths;  ///< 0 past the last item
    std::array<std::vector<float>, kCheckpoints.size()> tails;  ///< 0 past the last item
    std::vector<bool> oddPanels;
};

/// A tile's rows, gathered once for all the panels they meet: items
/// `first`… before `end`, the last repeated to fill the tile.
struct TileRows {
    TileRows(const Packed& packed, std::size_t from) : first(from), end(std::min(from + kTileRows, packed.count)) {
        for (std::size_t r = 0; r < kTileRows; ++r) {
            const std::size_t at = std::min(first + r, end - 1);
            values[r] = packed.row(at);
            margins[r] = 2 * kRecheckMargin * packed.lengths[at];
            for (std::size_t c = 0; c < kCheckpoints.size(); ++c) tails[c][r] = packed.tails[c][at];
            odd = odd || packed.odd(at);
        }
    }
    std::size_t first, end;
    std::array<const float*, kTileRows> values;
    /// Twice the recheck margin times each row's length: a pair is worth a
    /// look when its sum reaches the threshold less this times the column's
    /// length (twice, so that rounding here never drops a pair the closer
    /// look would keep).
    std::array<float, kTileRows> margins;
    std::array<std::array<float, kTileRows>, kCheckpoints.size()> tails;
    bool odd = false;
};

/// A tile's panel of columns: items `first`… before `end`.
struct TileColumns {
    TileColumns(const Packed& packed, std::size_t panel)
        : first(panel * kTileColumns), end(std::min(first + kTileColumns, packed.count)), values(packed.panelOf(panel)),
          lengths(packed.lengths.data() + first), odd(packed.oddPanels[panel]) {
        for (std::size_t c = 0; c < kCheckpoints.size(); ++c) tails[c] = packed.tails[c].data() + first;
    }
    std::size_t first, end;
    const float* values;
    const float* lengths;
    std::array<const float*, kCheckpoints.size()> tails;
    bool odd;
};
using TileScores = std::array<std::array<float, kTileColumns>, kTileRows>;

using Lanes = float __attribute__((vector_size(32)));
using LaneMask = int __attribute__((vector_size(32)));
static_assert(kTileColumns == 2 * sizeof(Lanes) / sizeof(float));

// Vectors pass by reference: by value, their calling convention would
// differ between the two builds of the tile below.
[[gnu::always_inline]] inline void load(Lanes& lanes, const float* values) { std::memcpy(&lanes, values, sizeof lanes); }

[[gnu::always_inline]] inline bool anyLane(const LaneMask& mask) {
    bool any = false;
    for (std::size_t lane = 0; lane < sizeof(LaneMask) / sizeof(int); ++lane) any = any || mask[lane] != 0;
    return any;
}

// The cosines of six rows with one panel of items, each its own running sum;
// whether any of them may reach the threshold, false as soon as none can
// (the scores are then unfinished). The sums live in vector variables so
// that they stay in registers.
[[gnu::always_inline]] inline bool scoreTileBody(const TileRows& rows, const TileColumns& columns, float threshold,
                                                 TileScores& scores) {
    Lanes sums[kTileRows][2];
    for (auto& row : sums) row[0] = row[1] = Lanes{};
    Lanes lengths[2], tails[2];
    load(lengths[0], columns.lengths);
    load(lengths[1], columns.lengths + kTileColumns / 2);
    const auto within = [&](std::size_t from, std::size_t to) {
        for (std::size_t d = from; d < to; ++d) {
            Lanes low, high;
            load(low, columns.values + d * kTileColumns);
            load(high, columns.values + d * kTileColumns + kTileColumns / 2);
            for (std::size_t r = 0; r < kTileRows; ++r) {
                const float value = rows.values[r][d];
                sums[r][0] += value * low;
                sums[r][1] += value * high;
            }
        }
    };
    std::size_t done = 0;
    for (std::size_t c = 0; c < kCheckpoints.size(); ++c) {
        within(done, kCheckpoints[c]);
        done = kCheckpoints[c];
        load(tails[0], columns.tails[c]);
        load(tails[1], columns.tails[c] + kTileColumns / 2);
        LaneMask reach = {};
        for (std::size_t r = 0; r < kTileRows; ++r)
            for (std::size_t h = 0; h < 2; ++h)
                reach |= sums[r][h] + rows.tails[c][r] * tails[h] >= threshold - rows.margins[r] * lengths[h];
        if (!anyLane(reach)) return false;
    }
    within(done, kStride);
    LaneMask reach = {};
    for (std::size_t r = 0; r < kTileRows; ++r)
        for (std::size_t h = 0; h < 2; ++h) {
            reach |= sums[r][h] >= threshold - rows.margins[r] * lengths[h];
            // Lane by lane: copying the vector's bytes would keep the sums
            // in memory all along.
            for (std::size_t lane = 0; lane < kTileColumns / 2; ++lane)
                scores[r][h * kTileColumns / 2 + lane] = sums[r][h][lane];
        }
    return anyLane(reach);
}

bool scoreTilePortable(const TileRows& rows, const TileColumns& columns, float threshold, TileScores& scores) {
    return scoreTileBody(rows, columns, threshold, scores);
}

using ScoreTile = bool (*)(const TileRows&, const TileColumns&, float, TileScores&);

#if defined(__x86_64__) && defined(__GNUC__)
// Chosen at run time rather than by the compiler's function clones, whose
// resolver runs before the sanitizers are ready.
[[gnu::target("avx2,fma")]] bool scoreTileWide(const TileRows& rows, const TileColumns& columns, float threshold,
                                              TileScores& scores) {
    return scoreTileBody(rows, columns, threshold, scores);
}

ScoreTile chooseScoreTile() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? scoreTileWide : scoreTilePortable;
}
#else
ScoreTile chooseScoreTile() { return scoreTilePortable; }
#endif

/// Joins, in `known`, the pairs of the tile's items that reach the
/// threshold; pairs are taken once (row before column).
void joinTile(const Packed& packed, const TileRows& rows, const TileColumns& columns, float threshold,
              ScoreTile score, UnionFind& known) {
    // Nothing to learn when every item here is already known to be connected.
    const std::size_t root = known.root(rows.first);
    bool learnsSomething = false;
    for (std::size_t i = rows.first + 1; i < rows.end && !learnsSomething; ++i) learnsSomething = known.root(i) != root;
    for (std::size_t j = columns.first; j < columns.end && !learnsSomething; ++j) learnsSomething = known.root(j) != root;
    if (!learnsSomething) return;

    TileScores scores;
    // Each pair of a tile holding an odd item is scored the reference way.
    const bool odd = rows.odd || columns.odd;
    if (!score(rows, columns, threshold, scores) && !odd) return;
    for (std::size_t a = rows.first; a < rows.end; ++a)
        for (std::size_t b = std::max(columns.first, a + 1); b < columns.end; ++b) {
            if (!odd) {
                const float cosine = scores[a - rows.first][b - columns.first];
                const float margin = kRecheckMargin * packed.lengths[a] * packed.lengths[b];
                if (cosine < threshold - margin) continue;
                if (cosine >= threshold + margin) {
                    known.join(a, b);
                    continue;
                }
            }
            if (ImageDescriptor::similarity(*packed.vectors[a], *packed.vectors[b]) >= threshold) known.join(a, b);
        }
}

/// The connected components, each listed in item order, ordered by their
/// first item.
std::vector<std::vector<std::size_t>> components(const std::vector<VectorIndexEntry>& items, float threshold,
                                                 std::size_t threads) {
    for (const VectorIndexEntry& item : items)
        if (item.vector.size() != ImageDescriptor::kLength) throw std::invalid_argument("descriptor of the wrong length");
    // The work is done on the items in another order, each named by its
    // place there, and the components are read back in the given order.
    const std::vector<std::size_t> order = alikeSideBySide(items);
    const Packed packed(items, order);
    const std::size_t n = packed.count;
    const std::size_t groups = (n + kGroupRows - 1) / kGroupRows;
    const std::size_t panels = packed.panelCount;
    const ScoreTile score = chooseScoreTile();
    if (threads == 0) threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (n < kOneThreadBelow) threads = 1;

    // Each thread learns connections on its own and skips what it knows
    // already; the union of what they learnt is the whole graph's.
    std::vector<UnionFind> learnt(threads, UnionFind(n));
    std::atomic<std::size_t> nextGroup{0};
    const auto work = [&](UnionFind& known) {
        std::vector<TileRows> rowsOfGroup;
        for (std::size_t group = nextGroup++; group < groups; group = nextGroup++) {
            const std::size_t start = group * kGroupRows, end = std::min(start + kGroupRows, n);
            rowsOfGroup.clear();
            for (std::size_t first = start; first < end; first += kTileRows) rowsOfGroup.emplace_back(packed, first);
            for (std::size_t panel = start / kTileColumns; panel < panels; ++panel) {
                const TileColumns columns(packed, panel);
                for (const TileRows& rows : rowsOfGroup)
                    if (rows.first < columns.first + kTileColumns) joinTile(packed, rows, columns, threshold, score, known);
            }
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

    std::vector<std::size_t> placeOf(n);
    for (std::size_t place = 0; place < n; ++place) placeOf[order[place]] = place;
    std::vector<std::vector<std::size_t>> found;
    std::unordered_map<std::size_t, std::size_t> foundAt;  // by root
    for (std::size_t i = 0; i < n; ++i) {
        const auto [at, added] = foundAt.try_emplace(all.root(placeOf[i]), found.size());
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
