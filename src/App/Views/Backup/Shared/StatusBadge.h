#pragma once
// The capsule badge of a state (a plan's state, a destination's connection,
// this computer's disk): caption text in semibold, optionally after a
// symbol, in the tone's colour, 8 points in from the sides and 3 from top
// and bottom, on a capsule filled with the same colour at 14% opacity.
// Painted from the current palette, so it follows light and dark.
//
// Main thread; owned by its parent (Qt parenting).

#include "App/Views/Backup/Shared/StatusTone.h"

#include <QWidget>

#include <string>

namespace pelorin {

class StatusBadge : public QWidget {
    Q_OBJECT

public:
    explicit StatusBadge(const QString& objectName, QWidget* parent = nullptr);

    /// An empty `symbol` draws the text alone.
    void setLook(const QString& text, StatusTone tone, const std::string& symbol = {});
    const QString& text() const { return text_; }
    StatusTone tone() const { return tone_; }
    const std::string& symbol() const { return symbol_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int iconSize() const;

    QString text_;
    StatusTone tone_ = StatusTone::secondary;
    std::string symbol_;
};

/// The connected/offline badge of a destination.
class StatusPill : public StatusBadge {
    Q_OBJECT

public:
    explicit StatusPill(bool online, QWidget* parent = nullptr);
    void setOnline(bool online);
    bool online() const { return online_; }

private:
    bool online_ = false;
};

} // namespace pelorin
