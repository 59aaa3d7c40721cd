#pragma once
// The run card's phase badge: symbol and text in the phase's colour, semibold,
// on a capsule of the same colour at 15% opacity, padded 12 by 5 points.
// Set again on every report; it repaints only when the badge changed.
//
// Main thread only; owned by its Qt parent.

// Qt first: moc reads the standard headers only through Qt's own.
#include <QWidget>

#include "App/Views/Backup/Run/RunCardContent.h"


class QLabel;

namespace pelorin {

class PhaseBadgeView final : public QWidget {
    Q_OBJECT

public:
    explicit PhaseBadgeView(QWidget* parent = nullptr);

    void setBadge(const PhaseBadge& badge);
    const PhaseBadge& badge() const { return badge_; }
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColors();

    PhaseBadge badge_{"", "", PhaseBadge::Tone::secondary};
    QLabel* icon_;
    QLabel* text_;
};

} // namespace pelorin
