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

/// The library's `number`-th item, its labels and colours varying along it.
VectorIndexEntry itemAt(std::size_t number, std::vector<float> vector, const std::optional<std::string>& place) {
    VectorIndexEntry item;
    item.id = "item-" + std::to_string(number);
    item.place = place;
    item.labels = {"photo", number % 3 ? "sky" : "outdoor"};
    item.colours = {number % 2 ? "blue" : "grey"};
    item.vector = std::move(vector);
    return item;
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
        items.push_back(itemAt(items.size(), normalised(std::move(vector)), place));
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

/// Pictures shaped as the real descriptor is (a colour histogram of a few
/// strong bins, weighted 0.65 in square, and layout terms fading with
/// frequency, 0.35): scenes of one to eight pictures at a few places, and
/// every third picture one more view of a single scene, so that one cluster
/// holds a third of the library. Then, for some pictures, a partner built
/// to score within a few float steps of the threshold with it, some just
/// reaching it and some just missing.
std::vector<VectorIndexEntry> shapedScenes(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::normal_distribution<float> normal;
    std::exponential_distribution<float> weight;
    const auto scene = [&] {
        std::vector<float> vector(ImageDescriptor::kLength, 0.0f);
        for (int k = 0; k < 5; ++k) vector[random() % ImageDescriptor::kHistogramBins] += weight(random);
        for (std::size_t i = ImageDescriptor::kHistogramBins; i < vector.size(); ++i)
            vector[i] = normal(random) / float(1 + (i - ImageDescriptor::kHistogramBins) / 8);
        return vector;
    };
    const auto picture = [&](const std::vector<float>& of) {
        std::vector<float> vector = of;
        for (std::size_t i = 0; i < vector.size(); ++i)
            vector[i] = i < ImageDescriptor::kHistogramBins
                            ? std::max(0.0f, vector[i] * (1 + 0.1f * normal(random)) + 0.02f * std::abs(normal(random)))
                            : vector[i] + 0.5f * normal(random);
        const auto scale = [&](std::size_t from, std::size_t to, double share) {
            double sum = 0;
            for (std::size_t i = from; i < to; ++i) sum += double(vector[i]) * vector[i];
            for (std::size_t i = from; i < to; ++i) vector[i] = static_cast<float>(vector[i] * std::sqrt(share / sum));
        };
        scale(0, ImageDescriptor::kHistogramBins, 0.65);
        scale(ImageDescriptor::kHistogramBins, vector.size(), 0.35);
        return vector;
    };
    std::vector<VectorIndexEntry> items;
    const auto add = [&](std::vector<float> vector, const std::optional<std::string>& place) {
        items.push_back(itemAt(items.size(), std::move(vector), place));
    };
    const std::vector<float> favourite = scene();
    const std::size_t partners = count / 10;
    while (items.size() + partners < count) {
        const std::vector<float> centre = scene();
        const std::optional<std::string> place =
            random() % 3 ? std::optional<std::string>("Place " + std::to_string(random() % 5)) : std::nullopt;
        for (std::size_t k = 1 + random() % 8; k > 0 && items.size() + partners < count; --k) {
            if (items.size() % 3 == 0) add(picture(favourite), "Place 0");
            add(picture(centre), place);
        }
    }
    // Partway from a picture to another by halving the step until the score
    // with the first is as close to the threshold as floats allow.
    for (std::size_t k = 0; k < partners; ++k) {
        const std::vector<float> from = items[random() % items.size()].vector;
        const std::vector<float> to = items[random() % items.size()].vector;
        const auto between = [&](double share) {
            std::vector<float> vector(from.size());
            for (std::size_t i = 0; i < vector.size(); ++i)
                vector[i] = static_cast<float>((1 - share) * from[i] + share * to[i]);
            return normalised(std::move(vector));
        };
        if (ImageDescriptor::similarity(from, between(1)) >= kThreshold) continue;
        double reaching = 0, missing = 1;
        for (int step = 0; step < 60; ++step) {
            const double middle = (reaching + missing) / 2;
            (ImageDescriptor::similarity(from, between(middle)) >= kThreshold ? reaching : missing) = middle;
        }
        add(between(k % 2 ? reaching : missing), std::nullopt);
    }
    return items;
}

/// Checks `findConnections` on `items`, with one, three and eight threads,
/// against the plain reading of the rule.
void expectThePlainReading(const std::vector<VectorIndexEntry>& items) {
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

TEST(Connections, AreTheComponentsOfEveryPairAtTheThresholdWhateverTheThreads) {
    // Big enough to be split among threads, with chains that only join
    // through a bridging picture found by another thread.
    expectThePlainReading(scenes(900, 63));
}

TEST(Connections, AreTheComponentsOfTheRuleForPicturesShapedAsDescriptorsAre) {
    // Unlike the evenly spread values above, most of these pairs are told
    // apart after a few of their values, one cluster is a third of the
    // library, and some pairs score a float step from the threshold.
    const std::vector<VectorIndexEntry> items = shapedScenes(700, 35);
    std::size_t nearThreshold = 0;
    for (std::size_t a = 0; a < items.size(); ++a)
        for (std::size_t b = a + 1; b < items.size(); ++b)
            nearThreshold += std::abs(ImageDescriptor::similarity(items[a].vector, items[b].vector) - kThreshold) < 1e-6f;
    EXPECT_GT(nearThreshold, 40u);
    expectThePlainReading(items);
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
    // joined, one a step below it is not. Values so small that their
    // products are lost to rounding, and so large that they overflow, are
    // held to the rule too.
    std::mt19937_64 random(7);
    for (const float spread : {100.0f, 1e-20f, 1e20f}) {
        std::normal_distribution<float> normal(0.0f, spread);
        for (int pair = 0; pair < 40; ++pair) {
            std::vector<VectorIndexEntry> items(2);
            for (std::size_t k = 0; k < items.size(); ++k) {
                items[k].id = "i" + std::to_string(k);
                items[k].vector.resize(ImageDescriptor::kLength);
                for (float& v : items[k].vector) v = normal(random);
            }
            const float score = ImageDescriptor::similarity(items[0].vector, items[1].vector);
            for (const float threshold : {score, std::nextafter(score, INFINITY)}) {
                SCOPED_TRACE(testing::Message() << "spread " << spread << ", pair " << pair << ", score " << score
                                                << ", threshold " << threshold);
                const Connections found = findConnections(items, threshold, 2, 1);
                EXPECT_EQ(found.clusters.size(), score >= threshold ? 1u : 0u);
            }
        }
    }
    // Products that overflow one way and the other: the rule's sum is not a
    // number (infinity less infinity), so the pair is not joined, though a
    // sum fusing each product with the one before stays infinite.
    std::vector<VectorIndexEntry> items(2);
    items[0].vector.assign(ImageDescriptor::kLength, 0.0f);
    items[1].vector.assign(ImageDescriptor::kLength, 0.0f);
    items[0].vector[0] = items[0].vector[1] = items[1].vector[0] = 1e20f;
    items[1].vector[1] = -1e20f;
    items[0].id = "a";
    items[1].id = "b";
    ASSERT_TRUE(std::isnan(ImageDescriptor::similarity(items[0].vector, items[1].vector)));
    EXPECT_TRUE(findConnections(items, kThreshold, 2, 1).clusters.empty());
}

} // namespace
} // namespace pelorin
