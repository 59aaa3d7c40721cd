#include "PelorinCore/Geo/TopoJSON.h"

#include "PelorinCore/Foundation/Error.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// Two squares sharing their middle edge (arc 1), quantised on a 1-degree
// grid shifted by (-10, -5), and a triangle with a hole from a
// non-quantised topology.
constexpr const char* kQuantised = R"({
  "type": "Topology",
  "transform": {"scale": [1, 1], "translate": [-10, -5]},
  "objects": {
    "land": {"type": "GeometryCollection", "geometries": [
      {"type": "Polygon", "arcs": [[0, 1]]},
      {"type": "MultiPolygon", "arcs": [[[2, -2]]]},
      {"type": "Point", "coordinates": [0, 0]}
    ]}
  },
  "arcs": [
    [[1, 0], [-1, 0], [0, 1], [1, 0]],
    [[1, 1], [0, -1]],
    [[1, 1], [1, 0], [0, -1], [-1, 0]]
  ]
})";

TEST(TopoJSON, QuantisedArcsAreDeltaDecodedAndJoinedIntoRingsReversedWhereNegative) {
    const std::vector<GeoRing> rings = TopoJSON::rings(kQuantised, "land");
    ASSERT_EQ(rings.size(), 2u);
    // Arc 0: (1,0) (0,0) (0,1) (1,1) shifted; arc 1 adds (1,0), its first
    // point shared with arc 0's last.
    EXPECT_EQ(rings[0], (GeoRing{{-9, -5}, {-10, -5}, {-10, -4}, {-9, -4}, {-9, -5}}));
    // Arc 2, then arc 1 backwards, which closes the ring.
    EXPECT_EQ(rings[1], (GeoRing{{-9, -4}, {-8, -4}, {-8, -5}, {-9, -5}, {-9, -4}}));
}

TEST(TopoJSON, PlainCoordinatesAndHolesAreKeptAsGiven) {
    constexpr const char* plain = R"({"type": "Topology",
      "objects": {"lake": {"type": "Polygon", "arcs": [[0], [-2]]}},
      "arcs": [[[0, 0], [10, 0], [5, 8], [0, 0]], [[4, 2], [6, 2], [5, 4], [4, 2]]]})";
    const std::vector<GeoRing> rings = TopoJSON::rings(plain, "lake");
    ASSERT_EQ(rings.size(), 2u);
    EXPECT_EQ(rings[0].size(), 4u);
    EXPECT_EQ(rings[1].front(), (GeoPoint{4, 2}));
    EXPECT_EQ(rings[1][1], (GeoPoint{5, 4})); // reversed
}

TEST(TopoJSON, BrokenTopologiesAreDecodingErrors) {
    const char* const broken[] = {
        "not json",
        R"({"type": "FeatureCollection", "features": []})",
        R"({"type": "Topology", "objects": {}, "arcs": []})",                                          // no "land"
        R"({"type": "Topology", "objects": {"land": {"type": "Polygon", "arcs": [[3]]}}, "arcs": []})", // no arc 3
        R"({"type": "Topology", "objects": {"land": {"type": "Polygon", "arcs": [[0]]}}, "arcs": [[[1]]]})",
    };
    for (const char* text : broken) EXPECT_THROW(TopoJSON::rings(text, "land"), DecodingError) << text;
}

} // namespace
} // namespace pelorin
