#pragma once
// The Free Up iCloud Space screen: the only place where the user asks the
// program to move photos and videos out of the library. Three numbered steps
// (choose what to check, see what would go, confirm), a card that follows a
// deletion in progress, the last run's outcome and the deletion record with
// Restore. With no cleanup controller, or one that is not available, only the
// "off" panel shows.
//
// The screen holds no cleanup logic: what it shows comes from the cleanup
// controller, whose work runs on the engine's thread and comes back queued;
// it redraws on the controller's `changed()`. Item labels are read from the
// hub catalog of the storage controller, at most 25 per skip group and 60 in
// the record. Its own fields (the choice, the toggles, the typed phrase, the
// items picked for restore) live as long as the screen and are never stored.
//
// Holds references to the controllers, which outlive it. Main thread only.

#include "App/Views/Backup/Shared/LocaleFormats.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Date.h"

#include <QDate>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace pelorin {

class AppModel;
class Banner;
class BackupSelection;
class BatchQuestionCard;
class ConfirmationSection;
class HistoryCard;
class ICloudCleanupController;
class LastRunCard;
class NativeStorageController;
class RunningCard;
class ToneLabel;

class ICloudCleanupView final : public QWidget {
    Q_OBJECT

public:
    /// What the screen reads besides its own fields.
    struct Inputs {
        /// None (or not available): the off panel.
        ICloudCleanupController* cleanup = nullptr;
        /// None in folder-copy mode: no completed backups, labels by prefix.
        NativeStorageController* storage = nullptr;
        LocaleFormats formats;
        /// The calendar of the date range; `now` places its first defaults.
        Calendar calendar;
        Date now;
    };

    /// The model's cleanup and storage controllers, the user's formats and
    /// calendar, and the model's clock.
    explicit ICloudCleanupView(AppModel& model, QWidget* parent = nullptr);
    ICloudCleanupView(Inputs inputs, QWidget* parent = nullptr);
    ~ICloudCleanupView() override;

    bool showsOff() const { return off_; }
    /// The label of an item: "name · date" from the hub catalog, else the
    /// first 12 characters of its identifier.
    QString shortID(const std::string& assetID) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildOff();
    void buildPage();
    QWidget* buildHeader();
    QWidget* buildExplainer();
    QWidget* buildChooseCard();
    QWidget* buildPreviewCard();
    void update();
    void updateChoose();
    void runCheck();
    /// The selection step 1 describes; throws with the sentence to show.
    BackupSelection selection() const;
    void move();
    void cancel();
    void restore();
    void scrollTo(QWidget* item, bool bottom);

    Inputs inputs_;
    bool off_ = false;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* column_ = nullptr;

    // local state
    bool useBackupRange_ = true;
    std::optional<std::string> planID_;
    QDate start_;
    QDate end_;
    bool allowSingleCopy_ = false;
    bool acceptSingleCopy_ = false;
    std::optional<QString> rangeError_;
    bool resetConfirmationWhenIdle_ = false;
    bool clearSelectionWhenIdle_ = false;
    bool fillingPlans_ = false;

    // what is on screen
    Banner* errorBanner_ = nullptr;
    RunningCard* running_ = nullptr;
    BatchQuestionCard* batchQuestion_ = nullptr;
    LastRunCard* lastRun_ = nullptr;
    QWidget* chooseCard_ = nullptr;
    QWidget* previewCard_ = nullptr;
    QPointer<ConfirmationSection> confirmation_;
    HistoryCard* history_ = nullptr;
    std::optional<std::string> shownPreviewID_;
    std::optional<std::string> shownLastRunID_;
    std::optional<std::string> shownRestoreMessage_;

    // step 1's widgets
    QWidget* planRow_ = nullptr;
    QComboBox* planPicker_ = nullptr;
    ToneLabel* noPlans_ = nullptr;
    QWidget* dateRow_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* through_ = nullptr;
    QWidget* singleRisk_ = nullptr;
    ToneLabel* rangeErrorLabel_ = nullptr;
    QPushButton* check_ = nullptr;
    ToneLabel* waitNote_ = nullptr;
};

} // namespace pelorin
