#include "PelorinCore/Geo/WebMercator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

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
    // None: the whole world, as wide as the view (not as high, which leaves
    // a third of a landscape view empty).
    const WebMercator::Camera world = WebMercator::framing({}, 800, 600, 40, 12);
    EXPECT_NEAR(world.centre.y, 0.5, 1e-12);
    EXPECT_NEAR(WebMercator::kTileSize * std::exp2(world.zoom), 800, 1e-6);
    // Places spread over the globe never shrink the world below the view's width.
    const WebMercator::Camera spread = WebMercator::framing({{18.96, 69.65}, {-68.3, -54.8}}, 800, 600, 40, 12);
    EXPECT_GE(WebMercator::kTileSize * std::exp2(spread.zoom), 800 - 1e-6);
}

/// The widest step across the map between neighbouring points of a drawn
/// ring, the closing step included, in world widths.
double widestStep(const std::vector<WebMercator::WorldPoint>& ring) {
    double widest = 0;
    for (std::size_t i = 0; i < ring.size(); ++i)
        widest = std::max(widest, std::abs(ring[(i + 1) % ring.size()].x - ring[i].x));
    return widest;
}

TEST(WebMercator, ARingAcrossThe180DegreeLineIsDrawnAcrossItNotBackAcrossTheWorld) {
    const struct {
        const char* name;
        GeoRing ring;
        double left, right, bottom;
    } cases[] = {
        {"ordinary", {{-10, 35}, {20, 35}, {20, 60}, {-10, 60}}, 170.0 / 360, 200.0 / 360, -1},
        // Goes on past the world's right edge, to be drawn again a world to the left.
        {"across the line", {{170, 60}, {-170, 60}, {-170, 70}, {170, 70}}, 350.0 / 360, 370.0 / 360, -1},
        {"along the line, as the outlines cut it", {{180, 16}, {178, 16}, {178, 17}, {180, 17}, {-180, 16.5}},
         358.0 / 360, 1, -1},
        // Antarctica's coast goes once around the pole: closed along the map's
        // bottom edge.
        {"around the south pole", {{-180, -70}, {-90, -65}, {0, -70}, {90, -68}, {180, -70}, {-180, -70}}, 0, 1, 1},
    };
    for (const auto& c : cases) {
        const std::vector<WebMercator::WorldPoint> drawn = WebMercator::worldRing(c.ring);
        ASSERT_FALSE(drawn.empty()) << c.name;
        EXPECT_LE(widestStep(drawn), 0.25 + 1e-9) << c.name;
        double left = 2, right = -1, bottom = 0;
        for (const auto& point : drawn) {
            left = std::min(left, point.x);
            right = std::max(right, point.x);
            bottom = std::max(bottom, point.y);
        }
        EXPECT_NEAR(left, c.left, 1e-9) << c.name;
        EXPECT_NEAR(right, c.right, 1e-9) << c.name;
        if (c.bottom >= 0) {
            EXPECT_NEAR(bottom, c.bottom, 1e-9) << c.name;
        }
    }

    // The land outlines the map ships with, where installed.
    const std::filesystem::path installed = "/usr/local/share/pelorin/world-atlas/land-50m.json";
    if (!std::filesystem::exists(installed)) return;
    std::ostringstream text;
    text << std::ifstream(installed).rdbuf();
    const std::vector<GeoRing> land = TopoJSON::rings(text.str(), "land");
    ASSERT_GT(land.size(), 100u);
    for (std::size_t i = 0; i < land.size(); ++i)
        EXPECT_LT(widestStep(WebMercator::worldRing(land[i])), 0.5) << "ring " << i;
}

TEST(WebMercator, TheScaleBarShowsARoundLengthThatFits) {
    const struct {
        double metresPerPixel, maxPixels, metres;
    } cases[] = {{10, 90, 500}, {10, 100, 1000}, {10, 150, 1000}, {10, 250, 2000}, {0.3, 100, 20}, {1000, 100, 100'000}, {0, 100, 0}};
    for (const auto& c : cases) EXPECT_EQ(WebMercator::scaleBarMetres(c.metresPerPixel, c.maxPixels), c.metres);
}

} // namespace
} // namespace pelorin
