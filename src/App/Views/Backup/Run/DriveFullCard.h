#pragma once
// Shown for a plan stopped on a full drive while nothing runs: says what is
// left of it and lets the user continue the remaining months on another
// registered destination (adding one on the spot) or free space and resume.
//
// Drive work never runs on the main thread: registering a folder (with the
// import of what it already holds) and continuing the plan run on the
// controller's StorageTasks worker. What they write to the controller
// (`lastError`, `refresh`, `start`) is written whenever they finish; what
// they write to the card (the chosen drive, the red error line) only while
// the card still exists, so a card closed meanwhile is never touched.
//
// Child widgets are made once and updated in place when the controller's
// statuses or the plan change: an open picker and a choice survive the
// page's refresh. Object names: "driveFullCard", "driveFullExplanation",
// "continueDrivePicker", "addDriveButton", "continueOnDriveButton",
// "driveFullHint", "driveFullAddError".
//
// Main thread only. The controller and the picker must outlive the card.

// Qt first: moc reads the standard headers only through Qt's own.
#include "App/Views/Components/GlassCard.h"

#include "App/Views/Backup/Run/DriveFullContent.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Backup/BackupPlan.h"

#include <optional>

class QComboBox;
class QLabel;
class QPushButton;

namespace pelorin {

class FolderPicker;
class NativeStorageController;

class DriveFullCard final : public GlassCard {
    Q_OBJECT

public:
    DriveFullCard(NativeStorageController& controller, BackupPlan plan, FolderPicker& picker, LocaleFormats formats,
                  QWidget* parent = nullptr);

    /// The page passes the plan again on each of its updates; the card keeps
    /// its choice and error line.
    void setPlan(BackupPlan plan);
    const BackupPlan& plan() const { return plan_; }

    const std::optional<UUID>& target() const { return target_; }
    const std::optional<QString>& addError() const { return addError_; }

    /// "Add Drive…": asks for a folder, then registers it off the main
    /// thread; success chooses it, failure shows its sentence in red.
    void addDrive();
    /// "Continue There": moves the unfinished months to the chosen drive off
    /// the main thread, then starts the new plan.
    void continueThere();

private:
    void render();
    DriveFullContent::Formats contentFormats() const;
    void syncPicker(const std::vector<DriveFullContent::Choice>& choices);

    NativeStorageController& controller_;
    BackupPlan plan_;
    FolderPicker& picker_;
    LocaleFormats formats_;
    std::optional<UUID> target_;
    std::optional<QString> addError_;

    QLabel* explanation_;
    QComboBox* drives_;
    QPushButton* add_;
    QPushButton* continue_;
    QLabel* hint_;
    QLabel* error_;
};

} // namespace pelorin
