/*
 * Paints a progress ring with two lines of text in its middle. The setters store values and ask
 * for a repaint only on a change, and paintEvent draws everything from that state: track, arc,
 * count, caption.
 */
#include "App/Views/Backup/Run/ProgressRing.h"

#include "App/Views/Backup/Run/BadgeColors.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace pelorin {

ProgressRing::ProgressRing(QWidget* parent) : QWidget(parent) {
    setObjectName("runProgressRing");
    setFixedSize(kDiameter, kDiameter);
}

void ProgressRing::setValues(int64_t finished, int64_t total, double fraction) {
    // Clamped before the comparison, so 1.2 followed by 1.5 is 1.0 both times and causes no second
    // repaint.
    fraction = std::clamp(fraction, 0.0, 1.0);
    if (finished == finished_ && total == total_ && fraction == fraction_) return;
    finished_ = finished;
    total_ = total;
    fraction_ = fraction;
    update();
}

QString ProgressRing::countText() const { return QStringLiteral("%1/%2").arg(finished_).arg(total_); }

void ProgressRing::setLabels(const QString& centre, const QString& caption) {
    if (centre == centre_ && caption == caption_) return;
    centre_ = centre;
    caption_ = caption;
    update();
}

void ProgressRing::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // A pen is centred on its path, so half its width, 7, is taken off each side. The 130 wide
    // widget gets a circle 116 wide whose stroke just reaches the edges.
    const qreal inset = kLineWidth / 2;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);

    QColor track = palette().color(QPalette::WindowText);
    track.setAlphaF(0.1);
    QPen trackPen(track, kLineWidth, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(trackPen);
    painter.drawEllipse(circle);

    // At zero only the track is drawn. A fraction of 0.25 sweeps -1440 sixteenths, which is 90
    // degrees clockwise from the top.
    if (fraction_ > 0) {
        QLinearGradient gradient(circle.topLeft(), circle.bottomRight());
        gradient.setColorAt(0, badgeColor(PhaseBadge::Tone::indigo, palette()));
        gradient.setColorAt(1, cyanColor());
        QPen arcPen(QBrush(gradient), kLineWidth, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(arcPen);
        // Qt counts angles in sixteenths of a degree, anticlockwise from
        // three o'clock: start at twelve and sweep clockwise.
        painter.drawArc(circle, 90 * 16, -static_cast<int>(fraction_ * 360 * 16));
    }

    painter.setPen(palette().color(QPalette::WindowText));
    QFont count = font();
    count.setPointSizeF(22);
    count.setBold(true);
    count.setStyleHint(QFont::SansSerif);
    painter.setFont(count);
    // The count sits at the bottom of the upper 60% and the caption at the top of the next 20%, so
    // in a 130 high ring they meet at 78.
    const QRectF upper(0, 0, width(), height() * 0.6);
    painter.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, centreText());

    QFont caption = font();
    // pointSizeF() is -1 for a font sized in pixels; the lower bound of 7 keeps the size valid
    // then too.
    caption.setPointSizeF(std::max<qreal>(font().pointSizeF() - 1, 7));
    painter.setFont(caption);
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6);
    painter.setPen(secondary);
    painter.drawText(QRectF(0, height() * 0.6, width(), height() * 0.2), Qt::AlignHCenter | Qt::AlignTop,
                     caption_.isNull() ? QStringLiteral("months") : caption_);
}

} // namespace pelorin
