#pragma once
// The modal "How backup works" dialog the root view opens while the model's
// `showingHowBackupWorks` is true. It carries the two values its explanation
// needs: this computer's free-space floor in GB and whether the separate
// Free Up iCloud Space tool is offered. Until the explanation itself arrives
// it says so honestly.
//
// Main thread only.

#include <QDialog>

namespace pelorin {

class HowBackupWorksDialog final : public QDialog {
    Q_OBJECT

public:
    HowBackupWorksDialog(qint64 floorGB, bool cleanupAvailable, QWidget* parent = nullptr);

    qint64 floorGB() const { return floorGB_; }
    bool cleanupAvailable() const { return cleanupAvailable_; }

private:
    qint64 floorGB_;
    bool cleanupAvailable_;
};

} // namespace pelorin
