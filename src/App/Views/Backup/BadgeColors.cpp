/*
 * Turns badge tones into colours and applies them to a widget's text through its palette.
 */
#include "App/Views/Backup/BadgeColors.h"

#include <QWidget>

namespace pelorin {

QColor badgeColor(PhaseBadge::Tone tone, const QPalette& palette) {
    using Tone = PhaseBadge::Tone;
    switch (tone) {
    case Tone::red: return QColor(0xFF, 0x3B, 0x30);
    case Tone::orange: return QColor(0xFF, 0x95, 0x00);
    case Tone::blue: return QColor(0x00, 0x7A, 0xFF);
    case Tone::indigo: return QColor(0x58, 0x56, 0xD6);
    case Tone::green: return QColor(0x34, 0xC7, 0x59);
    case Tone::secondary: break;
    }
    // The secondary tone has no fixed colour: it is the given palette's text colour at 60%
    // opacity, so it follows light and dark looks.
    QColor secondary = palette.color(QPalette::WindowText);
    secondary.setAlphaF(0.6);
    return secondary;
}

QColor cyanColor() { return QColor(0x32, 0xAD, 0xE6); }

void setToneColor(QWidget& widget, PhaseBadge::Tone tone) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, badgeColor(tone, widget.palette()));
    widget.setPalette(palette);
}

} // namespace pelorin
