#include "ScreenGrab.h"

#include "App/Views/Components/ScreenPreview.h"

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

namespace pelorin::test {

namespace {

QPalette paletteOf(QColor window, QColor base, QColor text, QColor button, QColor highlight) {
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
    palette.setColor(QPalette::PlaceholderText, text.lighter(150));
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

std::filesystem::path grabOnce(QWidget& widget, const QPalette& palette, const QString& file) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    const std::filesystem::path path = std::filesystem::path(PELORIN_SCREENS_DIR) / file.toStdString();
    QFile out(QString::fromStdString(path.string()));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(ScreenPreview::png(widget)) > 0)
        << path;
    return path;
}

} // namespace

QPalette lightPalette() {
    return paletteOf(QColor(0xF2, 0xF2, 0xF5), Qt::white, QColor(0x1D, 0x1D, 0x1F), QColor(0xE8, 0xE8, 0xED),
                     QColor(0x0A, 0x84, 0xFF));
}

QPalette darkPalette() {
    return paletteOf(QColor(0x1E, 0x1E, 0x20), QColor(0x2C, 0x2C, 0x2E), QColor(0xF5, 0xF5, 0xF7),
                     QColor(0x3A, 0x3A, 0x3C), QColor(0x0A, 0x84, 0xFF));
}

ScreenFiles grabScreens(QWidget& widget, const QString& name) {
    std::filesystem::create_directories(PELORIN_SCREENS_DIR);
    const QPalette original = QApplication::palette();
    if (!widget.isVisible()) widget.show();
    ScreenFiles files{grabOnce(widget, lightPalette(), name + QStringLiteral("-light.png")),
                      grabOnce(widget, darkPalette(), name + QStringLiteral("-dark.png"))};
    QApplication::setPalette(original);
    return files;
}

} // namespace pelorin::test
