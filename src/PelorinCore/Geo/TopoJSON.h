#pragma once
// Reads the polygons of a TopoJSON topology (the format of the Natural Earth
// outlines the map draws): shared arcs, optionally quantised and
// delta-encoded, joined into closed rings of longitude and latitude.
//
// Only polygon geometry is kept: Polygon and MultiPolygon geometries, also
// inside geometry collections. Points and lines are skipped. Each ring is
// returned as its own list of points, outer rings and holes alike (a map
// filling with the odd-even rule draws holes as holes).
//
// Pure functions of their arguments; any thread.

#include <string_view>
#include <vector>

namespace pelorin {

struct GeoPoint {
    double longitude = 0;
    double latitude = 0;
    friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

using GeoRing = std::vector<GeoPoint>;

namespace TopoJSON {

/// The rings of every polygon of the object named `object` in the
/// topology `document`, in the order the geometries list them.
/// Throws DecodingError when the text is not a topology, the object is
/// missing, or a geometry names an arc the topology lacks.
std::vector<GeoRing> rings(std::string_view document, std::string_view object);

} // namespace TopoJSON

} // namespace pelorin
