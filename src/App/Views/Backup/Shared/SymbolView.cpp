/*
 * Shows one symbol as a pixmap rendered for the current palette. The colours are baked into that
 * pixmap, so a palette change has to render it again from the stored name and tone.
 */
#include "App/Views/Backup/Shared/SymbolView.h"

#include <QEvent>

namespace pelorin {

SymbolView::SymbolView(const QString& objectName, int size, QWidget* parent) : QLabel(parent), size_(size) {
    setObjectName(objectName);
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
}

void SymbolView::setSymbol(const std::string& symbol, std::optional<StatusTone> tone) {
    // The pixmap test lets a first call through even when its arguments equal the initial fields.
    if (symbol == symbol_ && tone == tone_ && !pixmap().isNull()) return;
    symbol_ = symbol;
    tone_ = tone;
    redraw();
}

void SymbolView::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !symbol_.empty()) redraw();
}

void SymbolView::redraw() {
    const QString name = QString::fromStdString(symbol_);
    setPixmap(tone_ ? tintedSymbol(name, size_, toneColor(*tone_, palette())) : gradientSymbol(name, size_, palette()));
}

} // namespace pelorin
