/*
 * Draws a widget that is already built into two PNG files by swapping the application-wide palette
 * around each grab, light first. Failed saves are reported without stopping, so the dark picture
 * is still attempted after a bad light one.
 */
#include "ScreenGrab.h"

#include "App/Views/Components/ScreenPreview.h"

#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <QWidget>
#include <gtest/gtest.h>

namespace pelorin::test {

namespace {

std::filesystem::path grabOnce(QWidget& widget, const QPalette& palette, const QString& file) {
    QApplication::setPalette(palette);
    // Lets events queued by the palette change and a first show run before the widget is drawn.
    QApplication::processEvents();
    const std::filesystem::path path = std::filesystem::path(PELORIN_SCREENS_DIR) / file.toStdString();
    QFile out(QString::fromStdString(path.string()));
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(ScreenPreview::png(widget)) > 0)
        << path;
    return path;
}

} // namespace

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
