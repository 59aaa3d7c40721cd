#pragma once
// How the Backup screens draw their tones, text styles and symbols: tone
// colours that follow a light or dark palette, the handful of text styles
// the cards use (scaled from the application font), and symbol pixmaps
// filled with one colour or with the indigo-to-cyan card gradient.
//
// Free functions; main thread (they touch fonts and icons).

#include "App/Views/Backup/Shared/StatusTone.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QPixmap>
#include <QString>

class QPalette;
class QWidget;

namespace pelorin {

enum class TextStyle { title, title2, title3, headline, body, callout, caption, caption2 };

/// The tone's colour on `palette` (brighter variants on a dark palette).
QColor toneColor(StatusTone tone, const QPalette& palette);
/// The tone's colour for a widget that sets its own text or fill colour:
/// worked out from the roles it never sets (its background and the
/// palette's entry text), which follow the surroundings in whatever order
/// a palette change reaches the widgets.
QColor ownToneColor(StatusTone tone, const QPalette& ownPalette);
/// Gives `widget` the tone's colour (`ownToneColor`) in `role` of its own
/// palette; nothing when it already has it, so a palette change it causes
/// does not come back around.
void setOwnToneColor(QWidget& widget, QPalette::ColorRole role, StatusTone tone);
/// The application font in `style`, optionally bold or semibold.
QFont styledFont(TextStyle style, QFont::Weight weight = QFont::Normal);

/// `symbol` drawn `size` points square in one colour.
QPixmap tintedSymbol(const QString& symbol, int size, const QColor& color);
/// `symbol` filled with the indigo-to-cyan gradient (top leading to bottom
/// trailing) of card icons.
QPixmap gradientSymbol(const QString& symbol, int size, const QPalette& palette);

} // namespace pelorin
