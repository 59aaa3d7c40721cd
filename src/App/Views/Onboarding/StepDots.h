#pragma once
// The row of three capsules under onboarding's pages: the current step's is
// long and indigo, the others short and faint.
//
// Main thread only.

#include <QWidget>

namespace pelorin {

class StepDots : public QWidget {
    Q_OBJECT

public:
    static constexpr int kCount = 3;

    explicit StepDots(QWidget* parent = nullptr);

    int current() const { return current_; }
    /// Any value past the last highlights the last dot.
    void setCurrent(int step);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int current_ = 0;
};

} // namespace pelorin
