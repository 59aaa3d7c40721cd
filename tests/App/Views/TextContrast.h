#pragma once
// How readable the grey texts of a screen are, read from its picture rather
// than from the colours the code chose: the labels' letters against what is
// drawn around them, as a contrast ratio (1 to 21; 4.5 is the least for text
// of normal size).

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::test {

inline double relativeLuminance(QColor colour) {
    const auto channel = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

inline double contrastRatio(QColor a, QColor b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct LabelContrast {
    std::string text;
    double ratio = 0;
};

/// The letters and the background of the text drawn in `pixels` of `shot`:
/// the background is the colour most of the area has; the letters are the
/// pixel farthest from it in luminance.
inline std::pair<QColor, QColor> lettersAndBackground(const QImage& shot, const QRect& pixels) {
    std::map<QRgb, int> counts;
    for (int y = pixels.top(); y <= pixels.bottom(); ++y)
        for (int x = pixels.left(); x <= pixels.right(); ++x) ++counts[shot.pixel(x, y) | 0xff000000u];
    const QColor background(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    const double backgroundLuminance = relativeLuminance(background);
    QColor letters = background;
    double farthest = 0;
    for (const auto& [rgb, count] : counts) {
        const QColor colour(rgb);
        const double distance = std::abs(relativeLuminance(colour) - backgroundLuminance);
        if (distance > farthest) {
            farthest = distance;
            letters = colour;
        }
    }
    return {letters, background};
}

/// The part of `shot`, a grab of `screen`, that `widget` covers; empty when
/// it lies outside.
inline QRect pixelsOf(QWidget& screen, const QImage& shot, const QWidget& widget) {
    const qreal scale = shot.devicePixelRatio();
    const QRect area(widget.mapTo(&screen, QPoint(0, 0)), widget.size());
    const QRect pixels(QPoint(int(area.left() * scale), int(area.top() * scale)),
                       QPoint(int(area.right() * scale), int(area.bottom() * scale)));
    return pixels.intersected(shot.rect());
}

/// The contrast of `widget`'s text, in whatever colour, as drawn in `shot`,
/// a grab of `screen`; 0 when the widget is not in the picture.
inline double textContrast(QWidget& screen, const QImage& shot, const QWidget& widget) {
    const QRect inside = pixelsOf(screen, shot, widget);
    if (!widget.isVisible() || inside.width() < 4 || inside.height() < 4) return 0;
    const auto [letters, background] = lettersAndBackground(shot, inside);
    return contrastRatio(letters, background);
}

/// Each visible text of `screen` (labels, and read-only lines shown as
/// labels) whose letters are grey (coloured texts, pictures and empty labels
/// are left out), with the contrast of its letters against its background
/// in `shot`, a grab of `screen`.
inline std::vector<LabelContrast> greyTextContrasts(QWidget& screen, const QImage& shot) {
    std::vector<LabelContrast> found;
    std::vector<std::pair<QWidget*, QString>> texts;
    for (QLabel* label : screen.findChildren<QLabel*>())
        if (label->pixmap().isNull()) texts.emplace_back(label, label->text());
    for (QLineEdit* line : screen.findChildren<QLineEdit*>())
        if (line->isReadOnly()) texts.emplace_back(line, line->text());
    for (const auto& [widget, text] : texts) {
        if (!widget->isVisible() || text.trimmed().isEmpty()) continue;
        const QRect inside = pixelsOf(screen, shot, *widget);
        if (inside.width() < 4 || inside.height() < 4) continue;
        const auto [letters, background] = lettersAndBackground(shot, inside);
        const int spread = std::max({letters.red(), letters.green(), letters.blue()}) -
                           std::min({letters.red(), letters.green(), letters.blue()});
        if (spread > 24) continue; // a coloured text: its own colour says what it means
        found.push_back({text.toStdString(), contrastRatio(letters, background)});
    }
    return found;
}

/// The grey texts of `screen` that read below `least`, as "text (ratio)".
inline std::vector<std::string> faintTexts(QWidget& screen, double least = 4.5) {
    QApplication::processEvents();
    const QImage shot = screen.grab().toImage();
    std::vector<std::string> faint;
    for (const LabelContrast& label : greyTextContrasts(screen, shot))
        if (label.ratio < least) faint.push_back(label.text + " (" + std::to_string(label.ratio) + ")");
    return faint;
}

} // namespace pelorin::test
