/*
 * Paints a row of dots, one per step, the current one drawn as a wider indigo pill; changing the
 * step stores a clamped index and schedules the repaint that reads it.
 */
#include "App/Views/Onboarding/StepDots.h"

#include "App/Views/Setup/SetupColours.h"

#include <QPainter>

#include <algorithm>

namespace pelorin {

namespace {
constexpr int kDotHeight = 8;
constexpr int kDotSpacing = 8;
constexpr int kDotWidth = 8;
constexpr int kCurrentDotWidth = 28;
} // namespace

StepDots::StepDots(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("stepDots"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StepDots::setCurrent(int step) {
    // Out-of-range steps land on the nearest end, so paintEvent still finds one dot to highlight.
    current_ = std::clamp(step, 0, kCount - 1);
    update();
}

QSize StepDots::sizeHint() const {
    // The width is the same whichever dot is current, so the fixed size holds; three dots would
    // need 28 + 2 * 16 = 60.
    return {kCurrentDotWidth + (kCount - 1) * (kDotWidth + kDotSpacing), kDotHeight};
}

void StepDots::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor faint = palette().color(QPalette::PlaceholderText);
    faint.setAlphaF(0.3f);
    qreal x = 0;
    for (int i = 0; i < kCount; ++i) {
        const bool isCurrent = i == current_;
        const qreal width = isCurrent ? kCurrentDotWidth : kDotWidth;
        painter.setBrush(isCurrent ? SetupColours::indigo() : faint);
        painter.drawRoundedRect(QRectF(x, 0, width, kDotHeight), kDotHeight / 2.0, kDotHeight / 2.0);
        x += width + kDotSpacing;
    }
}

} // namespace pelorin
