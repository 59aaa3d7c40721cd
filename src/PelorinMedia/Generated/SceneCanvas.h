#pragma once
// The drawing surface the generated scenes paint on. It mirrors the few
// 2-D drawing calls the scenes need, so the scene code stays free of any
// graphics library and tests can record exactly what a scene draws.
//
// Coordinates have their origin at the bottom-left corner with y growing
// upwards. A canvas is used by one thread at a time.

#include <string>
#include <vector>

namespace pelorin {

struct SceneColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const SceneColor&) const = default;
};

struct ScenePoint {
    double x = 0, y = 0;
    bool operator==(const ScenePoint&) const = default;
};

/// Hue in turns (any finite value; it wraps into [0, 1)), saturation and
/// brightness in [0, 1].
SceneColor hsb(double hue, double saturation, double brightness, double alpha = 1);
inline SceneColor rgb(double r, double g, double b, double alpha = 1) { return {r, g, b, alpha}; }

class SceneCanvas {
public:
    virtual ~SceneCanvas() = default;

    virtual void saveState() = 0;
    virtual void restoreState() = 0;
    /// Intersects the clip with a rectangle until the matching restoreState().
    virtual void clipToRect(double x, double y, double width, double height) = 0;
    virtual void translate(double dx, double dy) = 0;
    virtual void rotate(double radians) = 0;

    /// Two-stop gradient along from → to, painted inside the current clip and
    /// not extended past either end.
    virtual void linearGradient(ScenePoint from, SceneColor fromColor, ScenePoint to, SceneColor toColor) = 0;
    /// Concentric gradient between two radii, not extended past either circle.
    virtual void radialGradient(ScenePoint centre, double innerRadius, SceneColor innerColor, double outerRadius,
                                SceneColor outerColor) = 0;
    /// Closed polygon, non-zero winding rule.
    virtual void fillPolygon(const std::vector<ScenePoint>& points, SceneColor color) = 0;
    virtual void fillRect(double x, double y, double width, double height, SceneColor color) = 0;
    /// Ellipse inscribed in the rectangle.
    virtual void fillEllipse(double x, double y, double width, double height, SceneColor color) = 0;
    /// Butt-capped straight line.
    virtual void strokeLine(ScenePoint from, ScenePoint to, double lineWidth, SceneColor color) = 0;
    /// Round-capped quadratic curve.
    virtual void strokeQuadCurve(ScenePoint from, ScenePoint control, ScenePoint to, double lineWidth,
                                 SceneColor color) = 0;
    /// One line of bold sans-serif text with its baseline origin at `origin`.
    virtual void drawText(const std::string& text, double fontSize, ScenePoint origin, SceneColor color) = 0;
};

} // namespace pelorin
