#pragma once
// The block the run card shows while a backup waits for this computer's disk
// to have room: which volume is short, by how much, where the backup pauses
// and resumes, and, once the wait has stalled, what the user can do.
//
// Main thread; owned by its parent (Qt parenting). `setWait` fills the same
// children each time.

#include "App/Views/Backup/Shared/LocaleFormats.h"

#include <QWidget>

namespace pelorin {

struct SpaceWait;
class ToneLabel;

class SpaceWaitDetail : public QWidget {
    Q_OBJECT

public:
    explicit SpaceWaitDetail(LocaleFormats formats, QWidget* parent = nullptr);

    void setWait(const SpaceWait& wait);

private:
    LocaleFormats formats_;
    ToneLabel* summary_;
    ToneLabel* clearing_;
    QWidget* stalled_;
    ToneLabel* stalledLines_[4];
};

} // namespace pelorin
