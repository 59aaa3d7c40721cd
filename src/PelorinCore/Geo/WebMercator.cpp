/*
 * Converts between degrees and a unit-square world, and derives ring outlines, cameras and scale
 * figures from that. `project` is the shared step: `worldRing` and `framing` both pass their
 * points through it and then work in world fractions. Pixels come in only through the tile size
 * and a power of two for the zoom.
 */
#include "PelorinCore/Geo/WebMercator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelorin::WebMercator {

namespace {

constexpr double kEarthCircumference = 40'075'016.686; // metres, at the equator

} // namespace

WorldPoint project(GeoPoint point) {
    // The clamp keeps the tangent and the logarithm below finite at the poles, and puts y between
    // 0 and 1. Longitude is neither clamped nor wrapped.
    const double latitude = std::clamp(point.latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180;
    const double x = (point.longitude + 180) / 360;
    const double y = (1 - std::log(std::tan(latitude) + 1 / std::cos(latitude)) / std::numbers::pi) / 2;
    return {x, y};
}

GeoPoint unproject(WorldPoint point) {
    const double longitude = point.x * 360 - 180;
    const double latitude = std::atan(std::sinh(std::numbers::pi * (1 - 2 * point.y))) * 180 / std::numbers::pi;
    return {longitude, latitude};
}

std::vector<WorldPoint> worldRing(const GeoRing& ring) {
    std::vector<WorldPoint> drawn;
    if (ring.empty()) return drawn;
    drawn.reserve(ring.size() + 4);
    // Longitudes are made continuous: a step of more than half the world is
    // the short way across the 180° line.
    double shift = 0;
    double previous = ring.front().longitude;
    for (const GeoPoint& point : ring) {
        // From 179 to -179 the step is -358, so `shift` becomes 360 and the point counts as 181,
        // with x just above 1. `shift` carries over to later points until the ring crosses back.
        const double step = point.longitude + shift - previous;
        if (step > 180) shift -= 360;
        if (step < -180) shift += 360;
        previous = point.longitude + shift;
        WorldPoint at = project({point.longitude, point.latitude});
        at.x += shift / 360;
        drawn.push_back(at);
    }
    // A ring that crosses the line and returns ends near the x it began at; one around a pole ends
    // about a whole world away.
    const double around = drawn.back().x - drawn.front().x;
    if (std::abs(around) > 0.5) {
        double latitudeSum = 0;
        for (const GeoPoint& point : ring) latitudeSum += point.latitude;
        // The sign of the summed latitudes picks the pole: 1 is the southern edge, 0 the northern.
        const double edge = latitudeSum < 0 ? 1 : 0;
        const double from = drawn.back().x, to = drawn.front().x;
        const int steps = static_cast<int>(std::ceil(std::abs(to - from) / 0.25));
        for (int i = 0; i <= steps; ++i) drawn.push_back({from + (to - from) * i / steps, edge});
    }
    return drawn;
}

double metresPerPixel(double latitude, double zoom) {
    const double clamped = std::clamp(latitude, -kMaxLatitude, kMaxLatitude);
    return kEarthCircumference * std::cos(clamped * std::numbers::pi / 180) / (kTileSize * std::exp2(zoom));
}

Camera framing(const std::vector<GeoPoint>& points, double width, double height, double padding, double maxZoom) {
    // At least one pixel remains, so padding wider than the view cannot push a zero or negative
    // value into the logarithm.
    const double usableWidth = std::max(1.0, width - 2 * padding);
    const double usableHeight = std::max(1.0, height - 2 * padding);
    if (points.empty()) {
        return {{0.5, 0.5}, std::clamp(std::log2(width / kTileSize), kMinZoom, maxZoom)};
    }
    // The bounds start inside out, so the first point sets all four.
    double left = 1, right = 0, top = 1, bottom = 0;
    for (const GeoPoint& point : points) {
        const WorldPoint at = project(point);
        left = std::min(left, at.x);
        right = std::max(right, at.x);
        top = std::min(top, at.y);
        bottom = std::max(bottom, at.y);
    }
    const double spanX = right - left;
    const double spanY = bottom - top;
    double zoom = maxZoom;
    const double worldAsWideAsTheView = std::log2(std::max(1.0, width) / kTileSize);
    // A span of 0.25 in 512 usable pixels gives log2(512 / 64) = 3. A zero span, as with a single
    // point, sets no limit and avoids dividing by zero.
    if (spanX > 0) zoom = std::min(zoom, std::log2(usableWidth / (spanX * kTileSize)));
    if (spanY > 0) zoom = std::min(zoom, std::log2(usableHeight / (spanY * kTileSize)));
    zoom = std::max(zoom, worldAsWideAsTheView);
    // The last clamp lets `maxZoom` win over the zoom that fills the view's width.
    return {{(left + right) / 2, (top + bottom) / 2}, std::clamp(zoom, kMinZoom, maxZoom)};
}

double scaleBarMetres(double metresPerPixel, double maxPixels) {
    const double longest = metresPerPixel * maxPixels;
    // Written as a negation so that NaN is turned away too.
    if (!(longest > 0) || !std::isfinite(longest)) return 0;
    const double decade = std::pow(10, std::floor(std::log10(longest)));
    // Tried from the largest down, so the first fit is the longest: 730 metres has decade 100 and
    // gives 500.
    for (const double step : {5.0, 2.0, 1.0})
        if (step * decade <= longest) return step * decade;
    return decade;
}

} // namespace pelorin::WebMercator
