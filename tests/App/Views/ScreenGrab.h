#pragma once
// Saves pictures of a screen for a person to look at: the widget is shown
// offscreen and grabbed once under a light and once under a dark palette, to
// "<build>/screens/<name>-light.png" and "<name>-dark.png". Nothing compares
// them; a failed save fails the test. The application's palette is restored
// afterwards.

#include "ScreenPalettes.h"

#include <QString>

#include <filesystem>

class QWidget;

namespace pelorin::test {

/// The two files written, light first.
struct ScreenFiles {
    std::filesystem::path light;
    std::filesystem::path dark;
};

/// Shows `widget` (at its current size) if it is hidden, grabs it under
/// both palettes and returns the files.
ScreenFiles grabScreens(QWidget& widget, const QString& name);

} // namespace pelorin::test
