#pragma once
// The modal sheet in which the user plans a new backup: a destination, the
// dates (everything, or whole days with a quick pick per year), undated
// items, the reserve kept free on the drive, the month order and a name;
// then the space check, its summary and this computer's own space, and
// Start Backup, which stores the plan, hands it to the storage controller
// and closes the sheet. Its rules live in NewBackupForm; the sheet draws the
// form and feeds its edits back.
//
// The space check runs on the storage screens' worker (StorageTasks), never
// on the main thread. Its answer comes back as a queued call that first does
// what belongs to the controller (re-reading this computer's disks and the
// photo library's cloud estimate, which happen even after the sheet closed)
// and then reaches the sheet only while it still exists, through a token the
// sheet drops when it dies; the form keeps the answer only when the inputs
// are still those it was asked for. Closing the sheet cancels nothing and
// waits for nothing.
//
// Object names: "destinationPicker", "scopePicker", "quickYearPicker",
// "fromDatePicker", "throughDatePicker", "includeUndatedToggle",
// "reserveStepper", "backupOrderPicker", "planNameField", "offlineWarning",
// "spaceCheckPlaceholder", "preflightSummary", "macSafetySection",
// "confirmOptimizeToggle", "sheetError", "checkingProgress",
// "cancelButton", "checkSpaceButton", "startBackupButton".
//
// Main thread only. The controller (may be null: an empty list and buttons
// that do nothing) and the clock must outlive the sheet.

#include <QDialog>
#include <QMetaObject>

#include "App/Views/Backup/NewBackup/NewBackupForm.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QVBoxLayout;

namespace pelorin {

class NativeStorageController;
class PhotosAssessmentLine;
class PreflightSummary;
class WallClock;

class NewBackupSheet final : public QDialog {
    Q_OBJECT

public:
    static constexpr int kWidth = 940;
    static constexpr int kHeight = 620;

    /// Chooses the first online destination and starts loading the years of
    /// the quick pick. `formats` names the locale and the time zone whose
    /// calendar days the dates mean.
    NewBackupSheet(NativeStorageController* controller, const WallClock& clock, LocaleFormats formats,
                   QWidget* parent = nullptr);
    ~NewBackupSheet() override;

    const NewBackupForm& form() const { return form_; }
    /// Starts a space check (the Check Space button).
    void check();
    /// Stores the plan of the checked result on the storage worker, then
    /// starts it and closes the sheet (Start Backup); a failure stays on the
    /// sheet as its error. The button waits meanwhile.
    void startBackup();

private:
    void buildLeftColumn(QVBoxLayout* column);
    void buildRightColumn(QVBoxLayout* column);
    QWidget* buildButtonBar();
    void loadYears();
    /// After any edit: the change handler, then a redraw.
    void edited();
    void render();
    void renderDestinations();
    void renderRightColumn();
    void checkSucceeded(const NewBackupForm::CheckTicket& ticket, BackupPreflight result, bool assessing);
    std::optional<std::string> destinationName() const;
    std::string suggestedName() const;
    bool needsOptimizeConfirmation() const;

    NativeStorageController* controller_;
    const WallClock& clock_;
    LocaleFormats formats_;
    Calendar calendar_;
    NewBackupForm form_;
    /// Held only by the sheet; work finishing elsewhere checks it before it
    /// touches the sheet.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    QMetaObject::Connection assessmentWait_;
    bool starting_ = false; ///< a plan is being stored
    /// The result the summary shows.
    std::optional<BackupPreflight> summaryShown_;

    QComboBox* destinations_ = nullptr;
    QLabel* offlineWarning_ = nullptr;
    QButtonGroup* scope_ = nullptr;
    QWidget* rangeFields_ = nullptr;
    QWidget* quickPickRow_ = nullptr;
    QComboBox* quickPick_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* through_ = nullptr;
    QCheckBox* includeUndated_ = nullptr;
    QSpinBox* reserve_ = nullptr;
    QButtonGroup* order_ = nullptr;
    QLineEdit* name_ = nullptr;
    QWidget* placeholder_ = nullptr;
    QLabel* placeholderText_ = nullptr;
    PreflightSummary* summary_ = nullptr;
    QWidget* macSection_ = nullptr;
    QLabel* macFree_ = nullptr;
    QLabel* macFloor_ = nullptr;
    PhotosAssessmentLine* photosLine_ = nullptr;
    QWidget* optimizeBlock_ = nullptr;
    QCheckBox* confirmOptimize_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* checkingRow_ = nullptr;
    QPushButton* checkSpace_ = nullptr;
    QPushButton* start_ = nullptr;
};

} // namespace pelorin
