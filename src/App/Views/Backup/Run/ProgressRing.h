#pragma once
// The run card's ring: a faint full circle, the finished share of it drawn
// from the top clockwise in an indigo-to-cyan stroke, and "finished/total
// months" in its middle. Painted in paintEvent from three numbers; the card
// sets them on every report, so the ring is never rebuilt.
//
// Main thread only; owned by its Qt parent.

#include <QWidget>

#include <cstdint>

namespace pelorin {

class ProgressRing final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDiameter = 130;
    static constexpr qreal kLineWidth = 14;

    explicit ProgressRing(QWidget* parent = nullptr);

    /// `fraction` is clamped to 0...1; repaints only when something changed.
    void setValues(int64_t finished, int64_t total, double fraction);
    int64_t finished() const { return finished_; }
    int64_t total() const { return total_; }
    double fraction() const { return fraction_; }
    /// "3/12", as drawn unless labels were set.
    QString countText() const;
    /// Draws `centre` and `caption` in the middle instead of the month
    /// count and "months" (the folder copy's "22%" and "complete").
    void setLabels(const QString& centre, const QString& caption);
    QString centreText() const { return centre_.isNull() ? countText() : centre_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int64_t finished_ = 0;
    int64_t total_ = 1;
    double fraction_ = 0;
    QString centre_;
    QString caption_;
};

} // namespace pelorin
