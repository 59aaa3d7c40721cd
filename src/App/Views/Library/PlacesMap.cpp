/*
 * Draws a map of places and turns mouse input into camera moves. The camera, a centre in world
 * units from 0 to 1 and a zoom, is the one state that painting, hit testing and dragging share;
 * worldSide turns it into pixels. Until the user moves the map, frame() sets the camera to fit the
 * pins whenever places or widget size change. User input goes through moveCamera, which keeps the
 * camera in range and ends that automatic framing for good.
 */
#include "App/Views/Library/PlacesMap.h"

#include "App/Views/Components/Fmt.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace pelorin {

namespace {

constexpr double kScaleBarMaxPixels = 120;
/// Farther than this from the press, a press and release is a drag, not a click.
constexpr double kClickSlop = 4;

/// The land as one path in world units (the world is 1 × 1), made once per
/// outline set and scaled at every paint. Shapes across the 180° line reach
/// past the world's edges; the paint draws the path a world to either side too.
QPainterPath worldPath(const std::vector<GeoRing>& rings) {
    QPainterPath path;
    // A ring inside another cuts a hole in it, whichever way either of them runs.
    path.setFillRule(Qt::OddEvenFill);
    for (const GeoRing& ring : rings) {
        // Fewer than three points enclose no area.
        if (ring.size() < 3) continue;
        bool first = true;
        for (const WebMercator::WorldPoint& at : WebMercator::worldRing(ring)) {
            if (first)
                path.moveTo(at.x, at.y);
            else
                path.lineTo(at.x, at.y);
            first = false;
        }
        path.closeSubpath();
    }
    return path;
}

QColor sea(const QPalette& palette) {
    // Lightness runs from 0 to 255, so below 128 the window counts as dark. ground() makes the
    // same test, which keeps the two colours a matching pair.
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(24, 38, 56) : QColor(196, 222, 240);
}

QColor ground(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? QColor(58, 66, 58) : QColor(238, 236, 226);
}

} // namespace

PlacesMap::PlacesMap(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("placesMap"));
    setMinimumSize(240, 200);
    setMouseTracking(false);
    setCursor(Qt::OpenHandCursor);
    // There are no pins yet; this gives the camera a start value, and resizeEvent frames again
    // once the widget has its real size.
    frame();
}

// Places without a location are left out here, which is why frame, bubbleRect and paintPins can
// use a pin's location unchecked. Pin indexes count in pins_, not in the list handed in.
void PlacesMap::setPlaces(const std::vector<PhotoCollection>& places) {
    pins_.clear();
    for (const PhotoCollection& place : places)
        if (place.location) pins_.push_back(place);
    if (!userMoved_) frame();
    update();
}

void PlacesMap::setLand(Land land) {
    land_ = std::move(land);
    // The projection is done once here, so a pan or zoom only has to transform the finished path.
    landPath_ = land_ ? worldPath(*land_) : QPainterPath();
    update();
}

void PlacesMap::moveCamera(const WebMercator::Camera& camera) {
    camera_.zoom = std::clamp(camera.zoom, WebMercator::kMinZoom, WebMercator::kMaxZoom);
    // The centre stops at the world's edge instead of wrapping: a drag that would bring it to 1.02
    // leaves it at 1.
    camera_.centre.x = std::clamp(camera.centre.x, 0.0, 1.0);
    camera_.centre.y = std::clamp(camera.centre.y, 0.0, 1.0);
    userMoved_ = true;
    update();
}

// The world's width and height in pixels, doubling with each whole zoom step: at zoom 3 it is 8
// tiles wide.
double PlacesMap::worldSide() const { return WebMercator::kTileSize * std::exp2(camera_.zoom); }

void PlacesMap::frame() {
    std::vector<GeoPoint> points;
    for (const PhotoCollection& place : pins_) points.push_back({place.location->longitude, place.location->latitude});
    // Set directly, as moveCamera would record this as the user's doing and stop later framing.
    // Nor does it ask for a repaint; setPlaces does that itself, after calling it.
    camera_ = WebMercator::framing(points, width(), height(), kFramingPadding, kFramingMaxZoom);
}

QPointF PlacesMap::pixelOf(const GeoPoint& point) const {
    const WebMercator::WorldPoint at = WebMercator::project(point);
    const double side = worldSide();
    // World distance from the centre, scaled to pixels and counted from the middle of the widget.
    // With a side of 1024, a point at x 0.75 seen from a centre at 0.5 lies 256 pixels right of
    // the middle.
    return {(at.x - camera_.centre.x) * side + width() / 2.0, (at.y - camera_.centre.y) * side + height() / 2.0};
}

QRectF PlacesMap::bubbleRect(std::size_t index) const {
    const PhotoCollection& place = pins_.at(index);
    // These font sizes and weights have to stay in step with those in paintPins, which draws its
    // text into this rectangle.
    QFont nameFont = font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 0.9);
    nameFont.setWeight(QFont::DemiBold);
    QFont countFont = font();
    countFont.setPointSizeF(countFont.pointSizeF() * 0.8);
    const QFontMetricsF nameMetrics(nameFont);
    const QFontMetricsF countMetrics(countFont);
    const double textWidth = std::max(nameMetrics.horizontalAdvance(QString::fromStdString(place.name)),
                                      countMetrics.horizontalAdvance(Fmt::count(place.count)));
    // The text gets at most 220 pixels plus 10 on either side: a name 300 wide makes a bubble of
    // 240, and paintPins shortens the name to fit. The height adds 6 above and below and 2 between
    // the lines.
    const double w = std::min(textWidth, 220.0) + 20;
    const double h = nameMetrics.height() + 2 + countMetrics.height() + 12;
    const QPointF anchor = pixelOf({place.location->longitude, place.location->latitude});
    // The rectangle stands on the place: its bottom edge is at the anchor's height and centred on
    // it.
    return {anchor.x() - w / 2, anchor.y() - h, w, h};
}

PlacesMap::ScaleBar PlacesMap::scaleBar() const {
    // Mercator stretches distances away from the equator, so the bar holds for the latitude at the
    // middle of the map and changes as the map is moved north or south.
    const double latitude = WebMercator::unproject(camera_.centre).latitude;
    const double perPixel = WebMercator::metresPerPixel(latitude, camera_.zoom);
    const double metres = WebMercator::scaleBarMetres(perPixel, kScaleBarMaxPixels);
    const QString label = metres >= 1000 ? Fmt::count(static_cast<std::int64_t>(metres / 1000)) + QStringLiteral(" km")
                                         : Fmt::count(static_cast<std::int64_t>(metres)) + QStringLiteral(" m");
    // At 5 metres per pixel, a length of 500 metres gives a bar of 100 pixels. A scale of zero
    // gives length 0, and paintScaleBar then draws nothing.
    return {perPixel > 0 ? metres / perPixel : 0, label};
}

// ---- painting -----------------------------------------------------------------------

void PlacesMap::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Painted from back to front: the arrow and the scale bar come last, so bubbles don't cover
    // them.
    painter.fillRect(rect(), sea(palette()));
    if (land_)
        paintLand(painter);
    else
        paintGraticule(painter);
    paintPins(painter);
    paintNorthArrow(painter);
    paintScaleBar(painter);
}

void PlacesMap::paintLand(QPainter& painter) const {
    const double side = worldSide();
    painter.save();
    // The painter applies the scale to a point first and the shift after it, which gives the same
    // pixels as pixelOf, so land and pins stay aligned. Change one and the other has to follow.
    painter.translate(width() / 2.0 - camera_.centre.x * side, height() / 2.0 - camera_.centre.y * side);
    painter.scale(side, side);
    QColor coast = palette().color(QPalette::WindowText);
    coast.setAlphaF(0.25f);
    QPen pen(coast, 0);
    // A cosmetic pen ignores the painter's scale. Otherwise the line width would be multiplied by
    // the world's side along with the path.
    pen.setCosmetic(true);
    painter.setPen(pen);
    painter.setBrush(ground(palette()));
    // Past the 180° line the land goes on as it does on the globe (Fiji's
    // eastern islands, Alaska seen from Chukotka).
    for (const double world : {-1.0, 0.0, 1.0}) painter.drawPath(landPath_.translated(world, 0));
    // Back to plain pixels, in which the pins, arrow and bar are drawn.
    painter.restore();
}

void PlacesMap::paintGraticule(QPainter& painter) const {
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.18f);
    painter.setPen(QPen(line, 1));
    for (int longitude = -180; longitude <= 180; longitude += 30) {
        // Meridians and parallels are straight in Mercator, so two end points make each line. The
        // poles lie at infinity there, so the meridians end at the greatest latitude the
        // projection takes.
        const QPointF top = pixelOf({static_cast<double>(longitude), WebMercator::kMaxLatitude});
        const QPointF bottom = pixelOf({static_cast<double>(longitude), -WebMercator::kMaxLatitude});
        painter.drawLine(top, bottom);
    }
    for (int latitude = -60; latitude <= 60; latitude += 30) {
        const QPointF west = pixelOf({-180, static_cast<double>(latitude)});
        const QPointF east = pixelOf({180, static_cast<double>(latitude)});
        painter.drawLine(west, east);
    }
}

void PlacesMap::paintPins(QPainter& painter) const {
    QFont nameFont = font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 0.9);
    nameFont.setWeight(QFont::DemiBold);
    QFont countFont = font();
    countFont.setPointSizeF(countFont.pointSizeF() * 0.8);
    countFont.setStyleHint(QFont::Monospace);
    const QFontMetricsF nameMetrics(nameFont);
    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.92f);
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    // Later pins are drawn over earlier ones; pinAt searches from the end so that a click goes to
    // the bubble seen on top.
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        const QRectF bubble = bubbleRect(i);
        if (!bubble.intersects(QRectF(rect()))) continue;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 51)); // the shadow: 20 %, 2 points down
        painter.drawRoundedRect(bubble.translated(0, 2).adjusted(-1, -1, 1, 1), 12, 12);
        painter.setBrush(fill);
        painter.drawRoundedRect(bubble, 12, 12);
        // The inverse of the margins bubbleRect added, 10 at the sides and 6 above and below.
        const QRectF text = bubble.adjusted(10, 6, -10, -6);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(nameFont);
        const QString name =
            nameMetrics.elidedText(QString::fromStdString(pins_[i].name), Qt::ElideRight, text.width());
        painter.drawText(QRectF(text.left(), text.top(), text.width(), nameMetrics.height()), Qt::AlignHCenter, name);
        painter.setPen(secondary);
        painter.setFont(countFont);
        painter.drawText(QRectF(text.left(), text.top() + nameMetrics.height() + 2, text.width(), text.height()),
                         Qt::AlignHCenter, Fmt::count(pins_[i].count));
    }
}

void PlacesMap::paintNorthArrow(QPainter& painter) const {
    // North is always up in this projection; the arrow says so.
    const QPointF centre(width() - 28, 28);
    painter.setPen(Qt::NoPen);
    QColor disc = palette().color(QPalette::Base);
    disc.setAlphaF(0.85f);
    painter.setBrush(disc);
    painter.drawEllipse(centre, 18, 18);
    // The two halves of the needle share the base from (-6, 2) to (6, 2) and reach 13 pixels up
    // and down from the disc's centre, inside its radius. The red one points north.
    QPainterPath north;
    north.moveTo(centre + QPointF(0, -13));
    north.lineTo(centre + QPointF(6, 2));
    north.lineTo(centre + QPointF(-6, 2));
    north.closeSubpath();
    painter.setBrush(QColor(255, 59, 48));
    painter.drawPath(north);
    QPainterPath south;
    south.moveTo(centre + QPointF(0, 13));
    south.lineTo(centre + QPointF(6, 2));
    south.lineTo(centre + QPointF(-6, 2));
    south.closeSubpath();
    painter.setBrush(palette().color(QPalette::Mid));
    painter.drawPath(south);
    painter.setPen(palette().color(QPalette::WindowText));
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.7);
    small.setBold(true);
    painter.setFont(small);
    painter.drawText(QRectF(centre.x() - 18, centre.y() + 16, 36, 14), Qt::AlignHCenter, QStringLiteral("N"));
}

void PlacesMap::paintScaleBar(QPainter& painter) const {
    const ScaleBar bar = scaleBar();
    if (bar.pixels <= 0) return;
    // The left end of the bar; the ticks rise 6 pixels from the line and the label sits above
    // them.
    const QPointF start(16, height() - 18);
    QColor ink = palette().color(QPalette::WindowText);
    painter.setPen(QPen(ink, 2));
    painter.drawLine(start, start + QPointF(bar.pixels, 0));
    painter.drawLine(start, start + QPointF(0, -6));
    painter.drawLine(start + QPointF(bar.pixels, 0), start + QPointF(bar.pixels, -6));
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.8);
    painter.setFont(small);
    painter.drawText(QRectF(start.x(), start.y() - 22, 160, 16), Qt::AlignLeft, bar.label);
}

// ---- interaction --------------------------------------------------------------------

void PlacesMap::resizeEvent(QResizeEvent*) {
    // The framing depends on the widget's size. Once the user has moved the map, a resize keeps
    // centre and zoom and only shows more or less around them.
    if (!userMoved_) frame();
}

void PlacesMap::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    // Having a value here also means that the left button is down; moves and releases without it
    // are ignored.
    dragFrom_ = event->position();
    dragged_ = false;
    setCursor(Qt::ClosedHandCursor);
}

void PlacesMap::mouseMoveEvent(QMouseEvent* event) {
    if (!dragFrom_) return;
    const QPointF delta = event->position() - *dragFrom_;
    // Until the drag starts, dragFrom_ stays at the press, so small moves add up: two of 3 pixels
    // the same way make 6 and start it. After that, moves of any size count.
    if (!dragged_ && std::hypot(delta.x(), delta.y()) < kClickSlop) return;
    dragged_ = true;
    const double side = worldSide();
    WebMercator::Camera moved = camera_;
    // The centre goes against the pointer so that the map follows it: 100 pixels to the right with
    // a side of 1000 lowers centre.x by 0.1.
    moved.centre.x -= delta.x() / side;
    moved.centre.y -= delta.y() / side;
    // The next move is measured from here. Where the camera is stopped at the world's edge,
    // turning back therefore moves the map at once.
    dragFrom_ = event->position();
    moveCamera(moved);
}

void PlacesMap::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragFrom_) return;
    // A click is a press that never became a drag; only then is a place chosen.
    const bool click = !dragged_;
    dragFrom_.reset();
    setCursor(Qt::OpenHandCursor);
    if (!click) return;
    if (const std::optional<std::size_t> pin = pinAt(event->position())) Q_EMIT placeChosen(pins_[*pin]);
}

void PlacesMap::mouseDoubleClickEvent(QMouseEvent* event) {
    // The first click of the pair has already chosen this place on its release, so the map stays
    // put. As this handler doesn't set dragFrom_, the second release does nothing and the place
    // isn't chosen twice.
    if (pinAt(event->position())) return;
    zoomAbout(event->position(), 1);
}

void PlacesMap::wheelEvent(QWheelEvent* event) {
    // A usual wheel notch is 120 units and zooms by half a step, so two notches double the scale.
    // Finer devices send fractions: 30 units zoom by 0.125.
    const double steps = event->angleDelta().y() / 120.0;
    if (steps == 0) return;
    zoomAbout(event->position(), steps * 0.5);
    event->accept();
}

void PlacesMap::zoomAbout(QPointF pixel, double zoomBy) {
    // The point under the pointer stays under it.
    const double side = worldSide();
    // The world point under the pointer. With a side of 1000 and the centre at 0.5, a pointer 200
    // pixels right of the middle is over 0.7. One zoom step in, the side is 2000 and the centre
    // becomes 0.7 - 0.1 = 0.6, which puts 0.7 under the pointer again.
    const WebMercator::WorldPoint under{camera_.centre.x + (pixel.x() - width() / 2.0) / side,
                                        camera_.centre.y + (pixel.y() - height() / 2.0) / side};
    WebMercator::Camera moved = camera_;
    // Limited here and not just in moveCamera, as the new centre is worked out from this zoom. At
    // the limit the side stays the same, and so does the centre, instead of sliding towards the
    // pointer.
    moved.zoom = std::clamp(camera_.zoom + zoomBy, WebMercator::kMinZoom, WebMercator::kMaxZoom);
    const double newSide = WebMercator::kTileSize * std::exp2(moved.zoom);
    moved.centre.x = under.x - (pixel.x() - width() / 2.0) / newSide;
    moved.centre.y = under.y - (pixel.y() - height() / 2.0) / newSide;
    moveCamera(moved);
}

std::optional<std::size_t> PlacesMap::pinAt(QPointF pixel) const {
    // The test comes before the decrement, so the unsigned index runs from the last pin down to 0,
    // and with no pins the loop never starts.
    for (std::size_t i = pins_.size(); i-- > 0;)
        if (bubbleRect(i).contains(pixel)) return i;
    return std::nullopt;
}

} // namespace pelorin
