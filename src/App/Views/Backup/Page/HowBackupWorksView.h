#pragma once
// The "How backup works" explanation: a fixed-size dialog of seven points
// about what a backup does and does not do, personalised by this computer's
// free-space floor and by whether the iCloud cleanup tool is offered. The
// root view shows it modally (`exec`) when the page or the Help menu asks;
// "Got It" (also the Return key) closes it with `accept`.
//
// Main thread; owned by its parent (Qt parenting) or by the caller's stack.

#include <QDialog>

#include <cstdint>

class QPushButton;
class QScrollArea;

namespace pelorin {

class HowBackupWorksView : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 620;
    static constexpr int kHeight = 640;

    /// `floorGB`: the storage controller's floor, or 30 without native
    /// storage; `cleanupAvailable`: false when there is no cleanup tool.
    HowBackupWorksView(int64_t floorGB, bool cleanupAvailable, QWidget* parent = nullptr);

    QPushButton* doneButton() const { return done_; }
    QScrollArea* pointsArea() const { return points_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    /// The prominent look of "Got It": an indigo button with white text.
    void tintDoneButton();

    QPushButton* done_;
    QScrollArea* points_;
};

} // namespace pelorin
