#pragma once
// The light and dark looks the screens are drawn under in pictures: a
// palette for each, close to the desktop's own light and dark themes, so a
// picture shows what a user of either sees.

#include <QColor>
#include <QPalette>

namespace pelorin::test {

inline QPalette screenPalette(QColor window, QColor base, QColor text, QColor button, QColor highlight) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    // Secondary text lies between the text and the window, as the desktops'
    // own themes draw it: dimmer than the text in either look, still readable.
    const auto between = [](QColor from, QColor to, double share) {
        return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * share),
                                float(from.greenF() + (to.greenF() - from.greenF()) * share),
                                float(from.blueF() + (to.blueF() - from.blueF()) * share));
    };
    palette.setColor(QPalette::PlaceholderText, between(window, text, 0.7));
    palette.setColor(QPalette::Highlight, highlight);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, highlight);
    QColor disabled = text;
    disabled.setAlphaF(0.4f);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    return palette;
}

// Links are darker in the light look and lighter in the dark one, as the
// desktops draw them, so a link left in the other look's colour shows.
inline QPalette lightPalette() {
    QPalette palette = screenPalette(QColor(0xF2, 0xF2, 0xF5), Qt::white, QColor(0x1D, 0x1D, 0x1F),
                                     QColor(0xE8, 0xE8, 0xED), QColor(0x0A, 0x84, 0xFF));
    palette.setColor(QPalette::Link, QColor(0x00, 0x58, 0xD0));
    return palette;
}

inline QPalette darkPalette() {
    QPalette palette = screenPalette(QColor(0x1E, 0x1E, 0x20), QColor(0x2C, 0x2C, 0x2E), QColor(0xF5, 0xF5, 0xF7),
                                     QColor(0x3A, 0x3A, 0x3C), QColor(0x0A, 0x84, 0xFF));
    palette.setColor(QPalette::Link, QColor(0x41, 0x9C, 0xFF));
    return palette;
}

} // namespace pelorin::test
