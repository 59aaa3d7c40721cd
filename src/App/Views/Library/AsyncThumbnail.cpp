/*
 * Paints one library thumbnail cropped to a rounded rectangle or a circle, over a faint fill that
 * stands in until the picture is there. Giving the widget an id asks the services for its picture,
 * and their arrival signal only triggers a repaint. The pixmap is looked up afresh at every paint,
 * and no copy is kept here.
 */
#include "App/Views/Library/AsyncThumbnail.h"

#include <QPainter>
#include <QPainterPath>

#include <utility>

namespace pelorin {

AsyncThumbnail::AsyncThumbnail(LibraryServices& services, std::optional<std::string> id, QWidget* parent,
                               qreal cornerRadius, bool circle)
    : QWidget(parent), services_(services), cornerRadius_(cornerRadius), circle_(circle) {
    setObjectName(QStringLiteral("asyncThumbnail"));
    connect(&services_, &LibraryServices::thumbnailArrived, this, [this](const QString& arrived) {
        if (id_ && arrived.toStdString() == *id_) update();
    });
    setID(std::move(id));
}

AsyncThumbnail::~AsyncThumbnail() {
    if (id_) services_.forgetThumbnail(*id_, ThumbnailSize::small);
}

void AsyncThumbnail::setID(std::optional<std::string> id) {
    if (id == id_) return;
    // Each want is paired with a forget: here for the old id, in the destructor for the last one.
    if (id_) services_.forgetThumbnail(*id_, ThumbnailSize::small);
    id_ = std::move(id);
    if (id_) services_.wantThumbnail(*id_, ThumbnailSize::small);
    update();
}

const QPixmap* AsyncThumbnail::picture() const {
    return id_ ? services_.thumbnail(*id_, ThumbnailSize::small) : nullptr;
}

void AsyncThumbnail::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath shape;
    if (circle_)
        shape.addEllipse(QRectF(rect()));
    else
        shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.setClipPath(shape);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.10f);
    painter.fillRect(rect(), fill);
    if (const QPixmap* shown = picture()) {
        // Scaled to cover the widget, then centred, so what overflows is cut off on both sides: a
        // 300x200 picture in a 150x150 frame becomes 225x150 and is drawn from x = -37.
        const QSize fitted = shown->size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        painter.drawPixmap(QRect((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                                 fitted.height()),
                           *shown);
    }
}

} // namespace pelorin
