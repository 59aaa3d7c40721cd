/*
 * Draws a one-pixel rule by filling the whole widget with the palette's text colour at reduced
 * alpha, read afresh on every paint.
 */
#include "App/Views/Components/Divider.h"

#include <QPainter>

namespace pelorin {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("divider"));
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent*) {
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(kOpacity);
    QPainter painter(this);
    painter.fillRect(rect(), line);
}

} // namespace pelorin
