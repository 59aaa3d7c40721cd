/*
 * Works out colours, fonts and symbol pixmaps from the palette and the application font at the
 * moment of the call, and keeps nothing between calls. The tone functions build on each other:
 * `setOwnToneColor` asks `ownToneColor`, which prepares a palette and hands it to `toneColor`. A
 * result does not follow later changes, so callers must ask again after a palette or font change.
 */
#include "App/Views/Backup/Shared/BackupStyle.h"

#include "App/Views/Components/LabelColours.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace pelorin {

namespace {

// Judged by the window background's lightness, not by a system setting, so a widget with its own
// palette gets colours that suit it.
bool paletteIsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

} // namespace

QColor toneColor(StatusTone tone, const QPalette& palette) {
    const bool dark = paletteIsDark(palette);
    switch (tone) {
    case StatusTone::primary: return palette.color(QPalette::WindowText);
    case StatusTone::secondary: {
        QColor text = palette.color(QPalette::WindowText);
        text.setAlphaF(kSecondaryTextOpacity);
        return text;
    }
    case StatusTone::indigo: return dark ? QColor(0x5e, 0x5c, 0xe6) : QColor(0x58, 0x56, 0xd6);
    case StatusTone::orange: return dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xf0, 0x8a, 0x00);
    case StatusTone::green: return dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x24, 0xa1, 0x48);
    case StatusTone::red: return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xe0, 0x30, 0x26);
    }
    return palette.color(QPalette::WindowText);
}

QColor ownToneColor(StatusTone tone, const QPalette& ownPalette) {
    QPalette source = ownPalette;
    // The primary and secondary tones read WindowText, which the widget may have overwritten with
    // an earlier tone. Putting the entry text colour there keeps a result from feeding into the
    // next one.
    source.setColor(QPalette::WindowText, ownPalette.color(QPalette::Text));
    return toneColor(tone, source);
}

void setOwnToneColor(QWidget& widget, QPalette::ColorRole role, StatusTone tone) {
    const QColor colour = ownToneColor(tone, widget.palette());
    // Setting a palette sends the widget a change event; without this return, a handler that calls
    // back here would set it again and again.
    if (widget.palette().color(role) == colour) return;
    QPalette own = widget.palette();
    own.setColor(role, colour);
    widget.setPalette(own);
}

QFont styledFont(TextStyle style, QFont::Weight weight) {
    QFont font = QApplication::font();
    // A font sized in pixels reports a point size of -1, which could not be scaled, so 10 points
    // stand in.
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    qreal scale = 1.0;
    QFont::Weight styleWeight = QFont::Normal;
    switch (style) {
    case TextStyle::title: scale = 2.0; styleWeight = QFont::Bold; break;
    case TextStyle::title2: scale = 1.6; break;
    case TextStyle::title3: scale = 1.4; break;
    case TextStyle::headline: scale = 1.0; styleWeight = QFont::DemiBold; break;
    case TextStyle::body: scale = 1.0; break;
    case TextStyle::callout: scale = 0.95; break;
    case TextStyle::caption: scale = 0.85; break;
    case TextStyle::caption2: scale = 0.8; break;
    }
    font.setPointSizeF(base * scale);
    // Normal means "use the style's own weight": a title stays bold unless another weight, such as
    // DemiBold, is passed.
    font.setWeight(weight == QFont::Normal ? styleWeight : weight);
    return font;
}

QPixmap tintedSymbol(const QString& symbol, int size, const QColor& color) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = SymbolIcons::icon(symbol).pixmap(QSize(size, size), ratio);
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    // SourceIn keeps the symbol's transparency and replaces its colour, so only the drawn shape is
    // filled and the background stays clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

QPixmap gradientSymbol(const QString& symbol, int size, const QPalette& palette) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap = SymbolIcons::icon(symbol).pixmap(QSize(size, size), ratio);
    if (pixmap.isNull()) return pixmap;
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QLinearGradient gradient(QPointF(0, 0), QPointF(pixmap.width(), pixmap.height()));
    gradient.setColorAt(0, toneColor(StatusTone::indigo, palette));
    // The second stop also has a light and a dark variant, so both ends of the gradient suit the
    // same palette.
    gradient.setColorAt(1, paletteIsDark(palette) ? QColor(0x64, 0xd2, 0xff) : QColor(0x32, 0xad, 0xe6));
    painter.fillRect(pixmap.rect(), gradient);
    return pixmap;
}

} // namespace pelorin
