#pragma once
// A screen drawn once into a PNG, for people to look at without anyone at
// the computer: the screen is hosted in a titled window of a fixed size on
// the palette's window colour, given a moment to lay out and draw, and
// grabbed at the device pixel ratio (so the picture's pixels follow the
// screen's scale; none is forced).
//
// Main thread only; needs a QApplication (the offscreen platform will do).

#include "Platform/Foundation/BaseError.h"

#include <QByteArray>
#include <QSize>
#include <QString>

#include <chrono>
#include <memory>

class QWidget;

namespace pelorin {

/// The screen gave no picture, or the picture no PNG.
class ScreenPreviewError : public BaseError {
public:
    static constexpr const char* kSentence = "The screen could not be drawn into a picture.";
    ScreenPreviewError() : BaseError(kSentence) {}
};

class ScreenPreview {
public:
    /// The wait between showing the window and grabbing it.
    static constexpr std::chrono::milliseconds settleTime{200};

    /// Takes ownership of `content` and shows it in a new window of exactly
    /// `size` titled `title`.
    ScreenPreview(QWidget* content, QSize size, const QString& title);
    ~ScreenPreview();
    ScreenPreview(const ScreenPreview&) = delete;
    ScreenPreview& operator=(const ScreenPreview&) = delete;

    QWidget& window() const { return *window_; }
    /// Runs the event loop for `settle`, then the window's PNG. Throws
    /// ScreenPreviewError.
    QByteArray grabPNG(std::chrono::milliseconds settle = settleTime);
    /// The PNG of any shown widget at its device pixel ratio, laid out
    /// first. Throws ScreenPreviewError.
    static QByteArray png(QWidget& widget);

private:
    std::unique_ptr<QWidget> window_;
};

} // namespace pelorin
