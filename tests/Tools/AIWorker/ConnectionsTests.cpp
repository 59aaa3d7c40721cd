#include "Tools/AIWorker/Connections.h"

#include "PelorinMedia/Vision/ImageDescriptor.h"
#include "Tools/AIWorker/VectorIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

namespace pelorin {
namespace {

constexpr float kThreshold = VectorIndex::kRelatedCosine;

std::vector<float> normalised(std::vector<float> vector) {
    double sum = 0;
    for (float v : vector) sum += double(v) * v;
    for (float& v : vector) v = static_cast<float>(v / std::sqrt(sum));
    return vector;
}

/// Scenes of one to nine pictures scattered around random centres, some of
/// them bridged to the scene before by a picture halfway between, each scene
/// at one of a few places or none.
std::vector<VectorIndexEntry> scenes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<float> normal;
    std::vector<VectorIndexEntry> items;
    std::vector<float> previous;
    const auto add = [&](std::vector<float> vector, const std::optional<std::string>& place) {
        VectorIndexEntry item;
        item.id = "item-" + std::to_string(items.size());
        item.place = place;
        item.labels = {"photo", items.size() % 3 ? "sky" : "outdoor"};
        item.colours = {items.size() % 2 ? "blue" : "grey"};
        item.vector = normalised(std::move(vector));
        items.push_back(std::move(item));
    };
    while (items.size() < count) {
        std::vector<float> centre(ImageDescriptor::kLength);
        for (float& v : centre) v = normal(random);
        centre = normalised(centre);
        const std::optional<std::string> place =
            random() % 3 ? std::optional<std::string>("Place " + std::to_string(random() % 5)) : std::nullopt;
        if (!previous.empty() && random() % 4 == 0) {
            std::vector<float> bridge(centre.size());
            for (std::size_t i = 0; i < bridge.size(); ++i) bridge[i] = centre[i] + previous[i];
            add(bridge, place);
        }
        const std::size_t pictures = 1 + random() % 9;
        for (std::size_t k = 0; k < pictures && items.size() < count; ++k) {
            std::vector<float> picture = centre;
            for (float& v : picture) v += 0.045f * normal(random);
            add(picture, place);
        }
        previous = centre;
    }
    items.resize(count);
    return items;
}

/// The plain reading of the rule: every pair compared, components by a
/// breadth-first walk, each listed in item order.
std::vector<std::vector<std::size_t>> plainComponents(const std::vector<VectorIndexEntry>& items) {
    const std::size_t n = items.size();
    std::vector<std::vector<std::size_t>> neighbours(n);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = a + 1; b < n; ++b)
            if (ImageDescriptor::similarity(items[a].vector, items[b].vector) >= kThreshold) {
                neighbours[a].push_back(b);
                neighbours[b].push_back(a);
            }
    std::vector<bool> seen(n);
    std::vector<std::vector<std::size_t>> out;
    for (std::size_t start = 0; start < n; ++start) {
        if (seen[start]) continue;
        std::vector<std::size_t> group{start};
        seen[start] = true;
        for (std::size_t at = 0; at < group.size(); ++at)
            for (std::size_t next : neighbours[group[at]])
                if (!seen[next]) {
                    seen[next] = true;
                    group.push_back(next);
                }
        std::sort(group.begin(), group.end());
        out.push_back(std::move(group));
    }
    return out;
}

double totalCosine(const std::vector<VectorIndexEntry>& items, const std::vector<std::size_t>& group, std::size_t c) {
    double total = 0;
    for (std::size_t other : group) total += ImageDescriptor::similarity(items[c].vector, items[other].vector);
    return total;
}

TEST(Connections, AreTheComponentsOfEveryPairAtTheThresholdWhateverTheThreads) {
    // Big enough to be split among threads, with chains that only join
    // through a bridging picture found by another thread.
    const std::vector<VectorIndexEntry> items = scenes(900, 63);
    const auto plain = plainComponents(items);
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < items.size(); ++i) index[items[i].id] = i;
    std::size_t expectedClusters = 0;
    for (const auto& group : plain) expectedClusters += group.size() >= VectorIndex::kMinimumCluster;
    ASSERT_GT(expectedClusters, 20u);

    for (std::size_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const Connections found = findConnections(items, kThreshold, VectorIndex::kMinimumCluster, threads);
        ASSERT_EQ(found.clusters.size(), expectedClusters);
        std::set<std::vector<std::size_t>> foundGroups;
        for (std::size_t c = 0; c < found.clusters.size(); ++c) {
            const VectorCluster& cluster = found.clusters[c];
            if (c > 0) {
                EXPECT_LE(cluster.ids.size(), found.clusters[c - 1].ids.size()) << "largest first";
            }
            std::vector<std::size_t> group;
            for (const auto& id : cluster.ids) group.push_back(index.at(id));
            std::sort(group.begin(), group.end());
            // The medoid adds up the most cosine to its cluster (up to rounding).
            const std::size_t medoid = index.at(cluster.medoid);
            EXPECT_EQ(cluster.ids.front(), cluster.medoid);
            double best = -1e300;
            for (std::size_t member : group) best = std::max(best, totalCosine(items, group, member));
            EXPECT_GE(totalCosine(items, group, medoid), best - 1e-4) << cluster.medoid;
            // The others by cosine to it, most alike first.
            for (std::size_t k = 2; k < cluster.ids.size(); ++k)
                EXPECT_GE(ImageDescriptor::similarity(items[index.at(cluster.ids[k - 1])].vector, items[medoid].vector),
                          ImageDescriptor::similarity(items[index.at(cluster.ids[k])].vector, items[medoid].vector));
            foundGroups.insert(std::move(group));
        }
        for (const auto& group : plain) {
            if (group.size() >= VectorIndex::kMinimumCluster) {
                EXPECT_TRUE(foundGroups.contains(group));
            }
        }

        // One edge for each pair of clusters sharing a place, in cluster order.
        std::vector<std::pair<std::size_t, std::size_t>> expectedEdges, foundEdges;
        std::map<std::string, std::size_t> clusterAt;
        for (std::size_t a = 0; a < found.clusters.size(); ++a) {
            clusterAt[found.clusters[a].id] = a;
            for (std::size_t b = a + 1; b < found.clusters.size(); ++b) {
                const auto& mine = found.clusters[a].places;
                const auto& theirs = found.clusters[b].places;
                if (std::any_of(mine.begin(), mine.end(), [&](const std::string& place) {
                        return std::find(theirs.begin(), theirs.end(), place) != theirs.end();
                    }))
                    expectedEdges.emplace_back(a, b);
            }
        }
        for (const ClusterEdge& edge : found.edges) {
            const std::size_t a = clusterAt.at(edge.fromCluster), b = clusterAt.at(edge.toCluster);
            foundEdges.emplace_back(a, b);
            const auto& mine = found.clusters[a].places;
            const auto& theirs = found.clusters[b].places;
            const auto first = std::find_if(mine.begin(), mine.end(), [&](const std::string& place) {
                return std::find(theirs.begin(), theirs.end(), place) != theirs.end();
            });
            ASSERT_NE(first, mine.end());
            EXPECT_EQ(edge.place, *first) << "named by the first cluster's first shared place";
            EXPECT_EQ(edge.from, found.clusters[a].title);
            EXPECT_EQ(edge.to, found.clusters[b].title);
        }
        EXPECT_FALSE(expectedEdges.empty());
        EXPECT_EQ(foundEdges, expectedEdges);
    }
}

TEST(Connections, APairExactlyAtTheThresholdIsRelatedAndOneJustBelowIsNot) {
    const float below = std::nextafter(kThreshold, 0.0f);
    const struct {
        const char* name;
        float cosine;
        std::size_t clusters;
    } cases[] = {{"at", kThreshold, 1}, {"just below", below, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two others each at the cosine to the first (and less to each
        // other); many unrelated ones so the threads share the work.
        std::vector<VectorIndexEntry> items;
        const auto add = [&](std::vector<float> vector) {
            VectorIndexEntry item;
            item.id = "i" + std::to_string(items.size());
            item.vector = std::move(vector);
            items.push_back(std::move(item));
        };
        const float side = std::sqrt(1 - c.cosine * c.cosine);
        std::vector<float> first(ImageDescriptor::kLength), second(ImageDescriptor::kLength),
            third(ImageDescriptor::kLength);
        first[0] = 1;
        second[0] = c.cosine;
        second[1] = side;
        third[0] = c.cosine;
        third[2] = side;
        ASSERT_EQ(ImageDescriptor::similarity(first, second), c.cosine);
        ASSERT_EQ(ImageDescriptor::similarity(first, third), c.cosine);
        add(first);
        add(second);
        add(third);
        for (std::size_t k = 0; k < 600; ++k) {
            std::vector<float> other(ImageDescriptor::kLength);
            other[3 + k % 120] = 1;
            other[(4 + k * 7) % ImageDescriptor::kLength] += k % 5 == 0 ? 0.2f : 0.0f;
            add(normalised(other));
        }
        const Connections found = findConnections(items, kThreshold, VectorIndex::kMinimumCluster, 4);
        std::size_t withFirst = 0;
        for (const VectorCluster& cluster : found.clusters)
            withFirst += std::find(cluster.ids.begin(), cluster.ids.end(), "i0") != cluster.ids.end();
        EXPECT_EQ(withFirst, c.clusters);
    }
}

TEST(Connections, DescriptorsNotOfLengthOneAreJoinedExactlyByTheRuleToo) {
    // The index file lies on a drive, and a descriptor read back from it need
    // not be of length 1; the longer the descriptors, the further a sum taken
    // in another order strays from the rule's own, and the rule must hold
    // pair for pair all the same: a pair scored exactly at the threshold is
    // joined, one a step below it is not.
    std::mt19937_64 random(7);
    std::normal_distribution<float> normal(0.0f, 100.0f);
    for (int pair = 0; pair < 40; ++pair) {
        std::vector<VectorIndexEntry> items(2);
        for (std::size_t k = 0; k < items.size(); ++k) {
            items[k].id = "i" + std::to_string(k);
            items[k].vector.resize(ImageDescriptor::kLength);
            for (float& v : items[k].vector) v = normal(random);
        }
        const float score = ImageDescriptor::similarity(items[0].vector, items[1].vector);
        for (const float threshold : {score, std::nextafter(score, INFINITY)}) {
            SCOPED_TRACE(testing::Message() << "pair " << pair << ", score " << score << ", threshold " << threshold);
            const Connections found = findConnections(items, threshold, 2, 1);
            EXPECT_EQ(found.clusters.size(), threshold == score ? 1u : 0u);
        }
    }
}

} // namespace
} // namespace pelorin
