#pragma once
// The Places section's map: our own Web Mercator view (no map module exists
// for Qt 6 on Debian 12). It draws the land outlines when it has them, else
// a graticule of 30° lines, one bubble per place (its name and item count,
// anchored by its bottom centre at the place's mean position), a north arrow
// and a scale bar. It pans with the mouse, zooms with the wheel (about the
// pointer) or a double click, and frames the pins by itself until the user
// moves it; from then on new pins leave the user's view as it is.
//
// It shows no elevation, points of interest or traffic: the outlines are all
// it knows of the ground.
//
// Main thread only.

#include "PelorinCore/Geo/WebMercator.h"
#include "PelorinCore/Records/PhotoCollection.h"

#include <QPainterPath>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace pelorin {

class PlacesMap final : public QWidget {
    Q_OBJECT

public:
    using Land = std::shared_ptr<const std::vector<GeoRing>>;

    static constexpr double kFramingPadding = 60;
    /// Framing never zooms in further than a town.
    static constexpr double kFramingMaxZoom = 12;

    explicit PlacesMap(QWidget* parent = nullptr);

    /// The places to pin; those without a location get none. Frames them
    /// unless the user has moved the map.
    void setPlaces(const std::vector<PhotoCollection>& places);
    /// The places pinned, in the order given.
    const std::vector<PhotoCollection>& pins() const { return pins_; }
    /// The land outlines; null draws the graticule.
    void setLand(Land land);
    bool drawsLand() const { return land_ != nullptr; }

    const WebMercator::Camera& camera() const { return camera_; }
    /// Moves the map as the user would.
    void moveCamera(const WebMercator::Camera& camera);
    /// The user has panned or zoomed since the map was made.
    bool userMoved() const { return userMoved_; }

    /// Where a place lies in the widget, in pixels.
    QPointF pixelOf(const GeoPoint& point) const;
    /// The bubble drawn for pin `index`.
    QRectF bubbleRect(std::size_t index) const;
    /// The scale bar's length in pixels and its label ("500 km", "20 m").
    struct ScaleBar {
        double pixels = 0;
        QString label;
    };
    ScaleBar scaleBar() const;

Q_SIGNALS:
    void placeChosen(const PhotoCollection& place);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    double worldSide() const;
    void frame();
    void zoomAbout(QPointF pixel, double zoomBy);
    /// The pin under `pixel`, topmost first.
    std::optional<std::size_t> pinAt(QPointF pixel) const;
    void paintLand(QPainter& painter) const;
    void paintGraticule(QPainter& painter) const;
    void paintPins(QPainter& painter) const;
    void paintNorthArrow(QPainter& painter) const;
    void paintScaleBar(QPainter& painter) const;

    std::vector<PhotoCollection> pins_;
    Land land_;
    /// The land in world units (the world is 1 × 1), scaled at every paint.
    QPainterPath landPath_;
    WebMercator::Camera camera_;
    bool userMoved_ = false;
    std::optional<QPointF> dragFrom_;
    bool dragged_ = false;
};

} // namespace pelorin
