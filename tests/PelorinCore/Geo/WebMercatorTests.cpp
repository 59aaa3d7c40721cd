#include "PelorinCore/Geo/WebMercator.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pelorin {
namespace {

TEST(WebMercator, ProjectionRoundTripsAndClampsAtItsEdge) {
    const struct {
        GeoPoint point;
        double x, y;
    } cases[] = {
        {{0, 0}, 0.5, 0.5},
        {{-180, WebMercator::kMaxLatitude}, 0, 0},
        {{180, -WebMercator::kMaxLatitude}, 1, 1},
        {{90, 0}, 0.75, 0.5},
    };
    for (const auto& c : cases) {
        const WebMercator::WorldPoint at = WebMercator::project(c.point);
        EXPECT_NEAR(at.x, c.x, 1e-9);
        EXPECT_NEAR(at.y, c.y, 1e-9);
    }
    const GeoPoint paris{2.2945, 48.8584};
    const GeoPoint back = WebMercator::unproject(WebMercator::project(paris));
    EXPECT_NEAR(back.longitude, paris.longitude, 1e-9);
    EXPECT_NEAR(back.latitude, paris.latitude, 1e-9);
    // The poles lie beyond the square: drawn at its edge.
    EXPECT_NEAR(WebMercator::project({0, 90}).y, 0, 1e-9);
}

TEST(WebMercator, GroundDistancePerPixelHalvesPerZoomAndShrinksTowardThePoles) {
    EXPECT_NEAR(WebMercator::metresPerPixel(0, 0), 156'543.03, 0.01);
    EXPECT_NEAR(WebMercator::metresPerPixel(0, 1), 78'271.52, 0.01);
    EXPECT_NEAR(WebMercator::metresPerPixel(60, 0), 156'543.03 / 2, 0.01);
}

TEST(WebMercator, FramingShowsEveryPointWithItsPaddingAndCapsTheZoom) {
    const std::vector<GeoPoint> places{{2.35, 48.86}, {-0.13, 51.51}, {13.40, 52.52}};
    const WebMercator::Camera camera = WebMercator::framing(places, 800, 600, 40, 16);
    const double side = WebMercator::kTileSize * std::exp2(camera.zoom);
    for (const GeoPoint& place : places) {
        const WebMercator::WorldPoint at = WebMercator::project(place);
        const double x = (at.x - camera.centre.x) * side + 400;
        const double y = (at.y - camera.centre.y) * side + 300;
        EXPECT_GE(x, 40 - 1e-6);
        EXPECT_LE(x, 760 + 1e-6);
        EXPECT_GE(y, 40 - 1e-6);
        EXPECT_LE(y, 560 + 1e-6);
    }
    // One place (or one spot): centred, at the cap rather than infinitely close.
    const WebMercator::Camera one = WebMercator::framing({{2.35, 48.86}}, 800, 600, 40, 12);
    EXPECT_EQ(one.zoom, 12);
    EXPECT_NEAR(one.centre.x, WebMercator::project({2.35, 48.86}).x, 1e-12);
    // None: the whole world.
    EXPECT_NEAR(WebMercator::framing({}, 800, 600, 40, 12).centre.y, 0.5, 1e-12);
}

TEST(WebMercator, TheScaleBarShowsARoundLengthThatFits) {
    const struct {
        double metresPerPixel, maxPixels, metres;
    } cases[] = {{10, 90, 500}, {10, 100, 1000}, {10, 150, 1000}, {10, 250, 2000}, {0.3, 100, 20}, {1000, 100, 100'000}, {0, 100, 0}};
    for (const auto& c : cases) EXPECT_EQ(WebMercator::scaleBarMetres(c.metresPerPixel, c.maxPixels), c.metres);
}

} // namespace
} // namespace pelorin
