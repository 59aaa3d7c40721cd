#pragma once
// The Web Mercator projection the map draws in, and the camera arithmetic
// around it: framing a set of places, the ground distance one pixel covers,
// and the round length a scale bar shows.
//
// The world is a square of `kTileSize × 2^zoom` pixels; world coordinates
// here are fractions of its side, x east from longitude −180 and y south
// from latitude +85.0511 (the projection's edge). Latitudes beyond that
// edge are clamped to it.
//
// Pure functions; any thread.

#include "PelorinCore/Geo/TopoJSON.h"

#include <vector>

namespace pelorin::WebMercator {

constexpr double kMaxLatitude = 85.0511287798066;
constexpr double kTileSize = 256;
constexpr double kMinZoom = 0;
constexpr double kMaxZoom = 18;

struct WorldPoint {
    double x = 0.5;
    double y = 0.5;
};

struct Camera {
    WorldPoint centre;
    double zoom = 0;
};

WorldPoint project(GeoPoint point);
GeoPoint unproject(WorldPoint point);

/// `ring` in world coordinates, drawn across the 180° line rather than back
/// across the world: where the ring crosses the line its x carries on past
/// the world's edge (below 0 or above 1), so it is to be drawn once more a
/// world to the left and right. A ring that goes once around a pole
/// (Antarctica's coast) is closed along the map's edge on that pole's side,
/// in steps of at most a quarter of the world.
std::vector<WorldPoint> worldRing(const GeoRing& ring);

/// Metres on the ground one pixel spans at `latitude` and `zoom`.
double metresPerPixel(double latitude, double zoom);

/// The camera that shows every point of `points` inside a `width` × `height`
/// pixel view with `padding` pixels to spare on each side, zoomed in no
/// further than `maxZoom`, nor out so far that the world is narrower than
/// the view. No points: the whole world, as wide as the view.
Camera framing(const std::vector<GeoPoint>& points, double width, double height, double padding, double maxZoom);

/// The longest 1, 2 or 5 × 10ⁿ metres that fits in `maxPixels`.
double scaleBarMetres(double metresPerPixel, double maxPixels);

} // namespace pelorin::WebMercator
