#pragma once
// The Backup section in native storage mode: one headline for the state of
// the backup, the run card, this computer's disk, a plan stopped on a full
// drive, an older backup being adopted, the destinations with a button to
// add one, the stored plans and three totals of what the photo library
// holds (backed up or not). It opens the New
// Backup sheet and, on the first visit, the explanation of how backups work.
// It computes no backup state: it shows the storage controller's last
// reading and acts through the controller's and the hub's operations.
//
// When the page is shown with a paused plan and no run card, the page
// scrolls just far enough to bring that plan's Resume into view; the order
// of the sections stays the same.
//
// Refreshes keep what the user is doing: every card is made once and kept
// by the identifier of its plan or destination; a refresh (every 3 seconds
// while the page is on screen, besides the controller's own signals)
// updates the cards in place, so an open month grid, a chosen drive or a
// focused control stay as they are. Nothing that may wait on a drive runs on
// the main thread: adding a destination (its registration and the import of
// what it holds) and the destination summaries' volume reads run on the
// storage screens' worker, and reach the page only while it still exists.
//
// The storage controller's passing word (Back Up Now's "Everything is
// backed up.") shows under the headline while it lasts, wherever Back Up
// Now was pressed: the tray's menu is closed by then.
//
// Object names: "backupHeadline", "backupSubtitle", "backupNotice", "fixtureNotice",
// "howBackupWorksButton", "newBackupButton" (the header's, the page's only
// one), "errorBanner", "addDestinationButton",
// "destination-<id>" cards, "plan-<id>" rows, "noBackupsCard",
// "photosTotal", "videosTotal", "bytesTotal", "addDestinationAlert".
//
// Main thread only. The model and the picker must outlive the page.

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Execution/BackupProgress.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupPlan.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace pelorin {

class AppModel;
class DestinationCard;
class DriveFullCard;
class FolderPicker;
class LegacyAdoptionCard;
class MacDiskCard;
class NativeStorageController;
class PlanRow;
class RunCard;

class BackupPage final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kRefreshMilliseconds = 3000;
    static constexpr const char* kSkipExplanationArgument = "--skip-backup-intro";

    BackupPage(AppModel& model, FolderPicker& picker, LocaleFormats formats, QWidget* parent = nullptr);
    ~BackupPage() override;

    /// The first rule that holds: waiting for this computer's disk, backing
    /// up, a full drive, no plans, an open plan, items of the plans' dates
    /// that are not backed up as they are now (`selectedNotBackedUp`, say
    /// after the library folder changed, or a photo was edited or added),
    /// all backed up.
    static QString headline(BackupProgress::Phase::Kind phase, bool isRunning, bool hasDriveFullPlan,
                            const std::vector<BackupPlan>& plans, int64_t selectedNotBackedUp = 0);
    /// "<source> → 2 destinations".
    static QString subtitle(const QString& sourceName, int64_t destinations, const LocaleFormats& formats);
    /// The names of the other destinations on the volume of `statuses[index]`.
    static std::vector<std::string> sharesWith(const std::vector<DestinationStatus>& statuses, size_t index);

    /// Add Destination…: asks for a folder and registers it off the main
    /// thread; a refusal opens the alert.
    void addDestination();
    /// Either New Backup button.
    void openNewBackup();
    NewBackupSheet* newBackupSheet() const { return sheet_; }
    /// The open add-destination alert, if any.
    QMessageBox* addDestinationAlert() const { return alert_; }
    PlanRow* planRow(const UUID& planID) const;
    DestinationCard* destinationCard(const UUID& destinationID) const;
    DriveFullCard* driveFullCard() const { return driveFull_; }
    RunCard* runCard() const { return runCard_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    QWidget* buildHeader();
    QWidget* buildDestinationsSection();
    QWidget* buildPlansSection();
    QWidget* buildTotals();
    void showFirstVisitExplanation();
    /// The backed-up library's name for the header line.
    QString sourceName() const;
    void update();
    void updateHeadline();
    void updateDriveFull();
    void updateDestinations();
    void layOutDestinations();
    void updatePlans();
    /// Once per showing, when no run card offers Resume: scrolls the first
    /// plan row that does into view, so a paused backup is resumed without
    /// searching for it below the destinations.
    void revealResume();
    void keepResumeInView();
    void updateTotals();
    void readSummaries();
    void showAddError(const QString& sentence);

    AppModel& model_;
    FolderPicker& picker_;
    LocaleFormats formats_;
    /// The controller the cards were built for; they are rebuilt when the
    /// model's changes.
    NativeStorageController* storage_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    QTimer* refreshTimer_;
    std::vector<StorageDestinationSummary> summaries_;
    bool summariesQueued_ = false;
    /// Set when the page is shown, cleared once a Resume is in view.
    bool revealResumePending_ = false;
    /// The Resume kept in view until the user scrolls or the page hides.
    QPointer<QWidget> revealTarget_;

    QPointer<NewBackupSheet> sheet_;
    QPointer<QMessageBox> alert_;
    QWidget* content_ = nullptr;
    /// The headline's strip above the scrolling cards.
    QWidget* headerBar_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QPushButton* headerNewBackup_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* notice_ = nullptr;
    QWidget* fixtureNotice_ = nullptr;
    QWidget* driveFullSlot_ = nullptr;
    DriveFullCard* driveFull_ = nullptr;
    RunCard* runCard_ = nullptr;
    MacDiskCard* macDisk_ = nullptr;
    QLabel* errorBanner_ = nullptr;
    LegacyAdoptionCard* legacy_ = nullptr;
    QGridLayout* destinationGrid_ = nullptr;
    std::map<UUID, DestinationCard*> destinationCards_;
    std::vector<UUID> destinationOrder_;
    QVBoxLayout* planList_ = nullptr;
    QWidget* noBackups_ = nullptr;
    std::map<UUID, PlanRow*> planRows_;
    QLabel* photos_ = nullptr;
    QLabel* videos_ = nullptr;
    QLabel* bytes_ = nullptr;
};

} // namespace pelorin
