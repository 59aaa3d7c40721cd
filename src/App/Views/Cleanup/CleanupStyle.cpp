/*
 * Draws the cleanup screen's tone-coloured button and tinted banner, each holding its tone and
 * resolving it against the current palette. The button writes the result into its own palette and
 * repeats that on a palette change, while the banner works out its tint each time it paints. The
 * banner's tone is fixed by the constructor; later calls change only its words.
 */
#include "App/Views/Cleanup/CleanupStyle.h"

#include "App/Views/Backup/Shared/BackupStyle.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace pelorin {

FilledButton::FilledButton(const QString& objectName, const QString& symbol, StatusTone tone, QWidget* parent)
    : QPushButton(parent), tone_(tone) {
    setObjectName(objectName);
    // White on the tone's fill, as the title is.
    if (!symbol.isEmpty()) setIcon(SymbolIcons::tinted(symbol, Qt::white));
    recolour();
}

void FilledButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) recolour();
}

void FilledButton::recolour() {
    setOwnToneColor(*this, QPalette::Button, tone_);
    // setPalette() sends a PaletteChange event, which leads through changeEvent() back to this
    // method. Returning once the label is already white keeps that from repeating without end.
    if (palette().color(QPalette::ButtonText) == QColor(Qt::white)) return;
    QPalette white = palette();
    white.setColor(QPalette::ButtonText, Qt::white);
    setPalette(white);
}

Banner::Banner(const QString& objectName, StatusTone tone, QWidget* parent) : QFrame(parent), tone_(tone) {
    setObjectName(objectName);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 12, 8);
    symbol_ = new SymbolView(objectName + QStringLiteral("Symbol"), 16, this);
    symbol_->setSymbol("exclamationmark.triangle.fill", tone);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    text_ = new ToneLabel(objectName + QStringLiteral("Text"), TextStyle::callout, tone, this);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text_, 1);
}

void Banner::setText(const QString& text) { text_->setText(text); }

QString Banner::text() const { return text_->text(); }

void Banner::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The tone is resolved at paint time, so a switch between light and dark needs no handler in
    // this class.
    QColor tint = ownToneColor(tone_, palette());
    tint.setAlphaF(0.08f);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(path, tint);
}

} // namespace pelorin
