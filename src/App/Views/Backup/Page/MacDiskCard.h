#pragma once
// The "This Mac" card of the Backup page: the free space of this computer's
// watched volumes, whether a backup may work now, the stepper that sets the
// free-space floor at which backups pause, what that floor means, and the
// Photos assessment line. The stepper is the one thing it changes: it
// writes the controller's floor (which clamps, stores and hands the runner a
// new guard); everything else is read from the controller and redrawn on
// its change signals.
//
// Main thread; owned by its parent (Qt parenting). The controller must
// outlive the card. Updates fill the same children.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "App/Views/Components/GlassCard.h"

class QSpinBox;

namespace pelorin {

class NativeStorageController;
class PhotosAssessmentLine;
class StatusBadge;
class ToneLabel;

class MacDiskCard : public GlassCard {
    Q_OBJECT

public:
    MacDiskCard(NativeStorageController& storage, LocaleFormats formats, QWidget* parent = nullptr);

    QSpinBox* floorStepper() const { return stepper_; }
    StatusBadge* pill() const { return pill_; }
    PhotosAssessmentLine* assessmentLine() const { return assessment_; }

private:
    /// Reads everything the card shows from the controller again.
    void refreshFromController();

    NativeStorageController& storage_;
    LocaleFormats formats_;
    ToneLabel* freeSpace_;
    StatusBadge* pill_;
    QSpinBox* stepper_;
    ToneLabel* explanation_;
    PhotosAssessmentLine* assessment_;
};

} // namespace pelorin
