/*
 * Hosts a widget in a window of its own, lets events run for a while, then lays out, grabs and
 * encodes what the window shows; an empty grab or a failed encoding ends in ScreenPreviewError.
 */
#include "App/Views/Components/ScreenPreview.h"

#include <QApplication>
#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace pelorin {

ScreenPreview::ScreenPreview(QWidget* content, QSize size, const QString& title) : window_(new QWidget) {
    window_->setWindowTitle(title);
    window_->setFixedSize(size);
    window_->setAutoFillBackground(true);
    window_->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content, 0, Qt::AlignCenter);
    content->setFixedSize(size);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

// Defined here because unique_ptr needs the complete QWidget to delete the window; the content
// goes with it as its child.
ScreenPreview::~ScreenPreview() = default;

QByteArray ScreenPreview::grabPNG(std::chrono::milliseconds settle) {
    QEventLoop loop;
    QTimer::singleShot(settle, &loop, &QEventLoop::quit);
    loop.exec();
    return png(*window_);
}

QByteArray ScreenPreview::png(QWidget& widget) {
    // Pending layout work and posted events are dealt with before the grab, so the picture has the
    // final geometry.
    if (QLayout* layout = widget.layout()) layout->activate();
    QApplication::processEvents();
    const QImage image = widget.grab().toImage();
    if (image.isNull()) throw ScreenPreviewError();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) throw ScreenPreviewError();
    return bytes;
}

} // namespace pelorin
