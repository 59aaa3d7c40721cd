#pragma once
// The card that follows one backup run: the ring of finished months, the
// phase badge, the plan's name, what is copied now or why the run waits, the
// bytes of this run, the time left, the month order, and Pause or Resume.
// Everything it shows comes from the storage controller's progress, plans and
// running flag (RunCardContent); it acts only through the controller's
// `pause` and `start`, which return at once.
//
// Its child widgets are made once and updated in place on every change the
// controller signals, so the page's periodic refresh never rebuilds them.
// Object names: "runCard", "runPhaseBadge", "runPlanName", "runDetailLine",
// "spaceWaitDetail", "spaceWaitStalled", "runBytesWritten", "backupETA",
// "runOrder", "pauseBackupButton", "resumeBackupButton".
//
// Main thread only. The controller must outlive the card.

// Qt first: moc reads the standard headers only through Qt's own.
#include "App/Views/Components/GlassCard.h"

#include "App/Views/Backup/Run/RunCardContent.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"

class QLabel;
class QPushButton;

namespace pelorin {

class NativeStorageController;
class PhaseBadgeView;
class ProgressRing;

class RunCard final : public GlassCard {
    Q_OBJECT

public:
    /// `formats` writes the byte count; `formats.localeName()` the time left.
    RunCard(NativeStorageController& controller, LocaleFormats formats, QWidget* parent = nullptr);

    /// What the card shows now.
    const RunCardContent& content() const { return content_; }

private:
    void update();
    void showSpaceWait(const std::optional<SpaceWait>& wait);

    NativeStorageController& controller_;
    LocaleFormats formats_;
    RunCardContent content_;
    ProgressRing* ring_;
    PhaseBadgeView* badge_;
    QLabel* planName_;
    QLabel* detail_;
    QWidget* spaceWait_;
    QLabel* spaceWaitSummary_;
    QLabel* spaceWaitClearing_;
    QLabel* spaceWaitStalled_;
    QLabel* bytes_;
    QLabel* timeLeft_;
    QLabel* order_;
    QPushButton* pause_;
    QPushButton* resume_;
};

} // namespace pelorin
