#pragma once
// One item's small thumbnail, filling its frame (scaled to fill, cropped):
// the placeholder fill at once, the picture when it arrives. The picture is
// asked of LibraryServices (read and decoded on a worker) and looked up by
// this view's own identifier whenever it paints, so a late picture never
// shows under another identifier.
//
// Main thread only; the services must outlive the view.

#include "App/Views/Library/LibraryServices.h"

#include <QWidget>

#include <optional>
#include <string>

namespace pelorin {

class AsyncThumbnail final : public QWidget {
    Q_OBJECT

public:
    /// `id` none: the placeholder alone. `circle`: clipped to a circle,
    /// else to a rounded rectangle of `cornerRadius`.
    AsyncThumbnail(LibraryServices& services, std::optional<std::string> id, QWidget* parent = nullptr,
                   qreal cornerRadius = 0, bool circle = false);
    ~AsyncThumbnail() override;

    void setID(std::optional<std::string> id);
    const std::optional<std::string>& id() const { return id_; }
    /// The picture shown now; null while the placeholder shows.
    const QPixmap* picture() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    LibraryServices& services_;
    std::optional<std::string> id_;
    qreal cornerRadius_;
    bool circle_;
};

} // namespace pelorin
