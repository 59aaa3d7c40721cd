#include "App/Views/Components/GlassCard.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace pelorin {

GlassCard::GlassCard(int padding, QWidget* parent) : QFrame(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(padding, padding, padding, padding);
    // Full width, and no taller than its content.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    // The fill is translucent; what lies behind must show through.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

void GlassCard::addContent(QWidget* content) { layout_->addWidget(content); }

void GlassCard::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a point in, so the one-point outline falls just inside the edge.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(outline, kCornerRadius, kCornerRadius);

    QColor fill = palette().color(QPalette::Base);
    fill.setAlphaF(0.72f);
    painter.fillPath(shape, fill);

    QColor border = palette().color(QPalette::WindowText);
    border.setAlphaF(0.08f);
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
}

} // namespace pelorin
