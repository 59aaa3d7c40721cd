#pragma once
// The AI worker's connections: the connected components of the graph joining
// items whose descriptors reach a cosine threshold, with at least three
// members; each lists its medoid (the member whose cosines to all members
// add up to the most) first and the rest by cosine to it. Two clusters that
// share a place are joined by an edge.
//
// Whether two items are joined is decided exactly as
// `ImageDescriptor::similarity(a, b) >= threshold` decides it, pair for
// pair, but in a library of many items most pairs are never scored in
// full: the descriptors are scored in tiles on several threads, alike
// items side by side; a tile whose items a thread already knows to be
// connected is skipped, and one stops as soon as the values left cannot
// lift any of its pairs to the threshold. A pair scored close to the
// threshold is scored again the rule's way. The medoid's
// sums are taken in double precision through the members' summed
// descriptor (the sum of cosines to all members is the cosine to their sum),
// so a large cluster costs its size, not its size squared.
//
// Pure apart from the threads it starts and joins; thread-safe.

#include <cstddef>
#include <string>
#include <vector>

namespace pelorin {

struct VectorIndexEntry;

struct VectorCluster {
    std::string id;
    std::string medoid;
    std::vector<std::string> ids;
    std::vector<std::string> places;  ///< most members first
    std::string title;                ///< the members' commonest label and colour
};

struct ClusterEdge {
    std::string from;  ///< the first cluster's title
    std::string to;
    std::string place;
    std::string fromCluster;
    std::string toCluster;
};

struct Connections {
    std::vector<VectorCluster> clusters;  ///< largest first, then in the order of their first member
    std::vector<ClusterEdge> edges;       ///< in cluster order, each pair once, named by its first shared place
};

/// The connections of `items` (descriptors of `ImageDescriptor::kLength`
/// values of length 1), in their order. `threads` 0 takes the machine's
/// cores, at most eight.
Connections findConnections(const std::vector<VectorIndexEntry>& items, float threshold, std::size_t minimumCluster,
                            std::size_t threads = 0);

} // namespace pelorin
