/*
 * Shows a symbol and a text over a tinted capsule that the widget paints itself. setBadge() stores
 * the badge and updates the labels, and the paint code reads the stored tone, so labels and
 * capsule share one colour source.
 */
#include "App/Views/Backup/Run/PhaseBadgeView.h"

#include "App/Views/Backup/Run/BadgeColors.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

namespace pelorin {

PhaseBadgeView::PhaseBadgeView(QWidget* parent)
    : QWidget(parent), icon_(new QLabel(this)), text_(new QLabel(this)) {
    setObjectName("runPhaseBadge");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 5, 12, 5);
    layout->setSpacing(6);
    layout->addWidget(icon_);
    layout->addWidget(text_);
    QFont font = text_->font();
    font.setWeight(QFont::DemiBold);
    text_->setFont(font);
    // Keeps the layout around it from stretching the capsule beyond its content.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString PhaseBadgeView::text() const { return text_->text(); }

void PhaseBadgeView::setBadge(const PhaseBadge& badge) {
    if (badge == badge_) return;
    // Compared before badge_ is overwritten; afterwards the two symbols would always be equal and
    // the icon would never change.
    const bool symbolChanged = badge.symbol != badge_.symbol;
    badge_ = badge;
    text_->setText(badge.text);
    if (symbolChanged) {
        const int side = text_->fontMetrics().height();
        icon_->setPixmap(SymbolIcons::icon(badge.symbol).pixmap(side, side));
    }
    applyColors();
}

// Reads this widget's palette but writes only the text label's, so it does not trigger this
// widget's own changeEvent again. The update() repaints the capsule.
void PhaseBadgeView::applyColors() {
    QPalette palette = text_->palette();
    palette.setColor(QPalette::WindowText, badgeColor(badge_.tone, this->palette()));
    text_->setPalette(palette);
    update();
}

void PhaseBadgeView::changeEvent(QEvent* event) {
    // The secondary tone follows the palette, light or dark.
    if (event->type() == QEvent::PaletteChange) applyColors();
    QWidget::changeEvent(event);
}

void PhaseBadgeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = badgeColor(badge_.tone, palette());
    fill.setAlphaF(0.15);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The half-pixel inset keeps the smoothed edge inside the widget. A radius of half the height
    // makes the ends round: 30 high gives 29 and a radius of 14.5.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
}

} // namespace pelorin
