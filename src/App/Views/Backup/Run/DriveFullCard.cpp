/*
 * Builds the card for a plan stopped on a full drive and turns its two buttons into background
 * jobs. The card's state is the plan, the chosen target and the last add error; render() derives
 * every text and enabled state from these and the controller's statuses, so code that changes one
 * of them calls render() afterwards. Each job runs on the StorageTasks worker and returns a
 * closure, and that closure does the follow-up work on the main thread. Adding a drive reports
 * back to the card, while continuing a plan reports to the controller alone.
 */
#include "App/Views/Backup/Run/DriveFullCard.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Views/Backup/Run/BadgeColors.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/SymbolIcons.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace pelorin {

namespace {

// Both jobs below turn their exceptions into text here, so a failed add and a failed continue are
// worded by the same rules.
QString sentence(const std::exception& error) { return QString::fromStdString(NativeStorageError::describe(error)); }

} // namespace

DriveFullCard::DriveFullCard(NativeStorageController& controller, BackupPlan plan, FolderPicker& picker,
                             LocaleFormats formats, QWidget* parent)
    : GlassCard(20, parent), controller_(controller), plan_(std::move(plan)), picker_(picker),
      formats_(std::move(formats)) {
    setObjectName("driveFullCard");
    contentLayout()->setSpacing(10);

    auto* title = new QWidget(this);
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    auto* titleText = new QLabel("Drive full — connect another drive to continue", title);
    QFont titleFont = titleText->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    titleText->setFont(titleFont);
    setToneColor(*titleText, PhaseBadge::Tone::orange);
    auto* titleIcon = new QLabel(title);
    // Measured after setFont, so the symbol matches the enlarged title text and not the default
    // font.
    const int side = titleText->fontMetrics().height();
    titleIcon->setPixmap(SymbolIcons::icon("externaldrive.badge.exclamationmark").pixmap(side, side));
    titleRow->addWidget(titleIcon);
    titleRow->addWidget(titleText);
    titleRow->addStretch(1);
    addContent(title);

    explanation_ = new QLabel(this);
    explanation_->setObjectName("driveFullExplanation");
    explanation_->setWordWrap(true);
    setToneColor(*explanation_, PhaseBadge::Tone::secondary);
    addContent(explanation_);

    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->addWidget(new QLabel("Continue on", row));
    drives_ = new QComboBox(row);
    drives_->setObjectName("continueDrivePicker");
    drives_->setMaximumWidth(380);
    drives_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // This entry carries no item data. The activated handler reads that as an empty id and clears
    // the target.
    drives_->addItem("Choose a drive…");
    rowLayout->addWidget(drives_);
    add_ = new QPushButton("Add Drive…", row);
    add_->setObjectName("addDriveButton");
    rowLayout->addWidget(add_);
    continue_ = new QPushButton(SymbolIcons::icon("play.fill"), "Continue There", row);
    continue_->setObjectName("continueOnDriveButton");
    continue_->setDefault(true);
    rowLayout->addWidget(continue_);
    rowLayout->addStretch(1);
    addContent(row);

    hint_ = new QLabel(this);
    hint_->setObjectName("driveFullHint");
    hint_->setWordWrap(true);
    setToneColor(*hint_, PhaseBadge::Tone::secondary);
    addContent(hint_);

    error_ = new QLabel(this);
    error_->setObjectName("driveFullAddError");
    error_->setWordWrap(true);
    setToneColor(*error_, PhaseBadge::Tone::red);
    addContent(error_);

    // QComboBox emits activated only for a user's choice, not for setCurrentIndex. The index
    // changes made in syncPicker therefore never come back here to overwrite target_.
    connect(drives_, &QComboBox::activated, this, [this](int index) {
        const QString id = drives_->itemData(index).toString();
        target_ = id.isEmpty() ? std::nullopt : UUID::parse(id.toStdString());
        render();
    });
    connect(add_, &QPushButton::clicked, this, &DriveFullCard::addDrive);
    connect(continue_, &QPushButton::clicked, this, &DriveFullCard::continueThere);
    connect(&controller_, &NativeStorageController::statusesChanged, this, &DriveFullCard::render);

    // Preselect when the card appears; a later change of the statuses keeps
    // whatever is chosen (or not).
    target_ = DriveFullContent::make(plan_, controller_.statuses(), contentFormats()).firstOnlineChoice();
    render();
}

void DriveFullCard::setPlan(BackupPlan plan) {
    // The page passes the plan again on each update, so an equal plan returns before any text or
    // picker work.
    if (plan == plan_) return;
    plan_ = std::move(plan);
    render();
}

DriveFullContent::Formats DriveFullCard::contentFormats() const {
    // The closures read formats_ through this, so they must not outlive the card. make() calls
    // them only while it runs and keeps no copy.
    return {[this](int64_t n) { return formats_.count(n); }, [this](int64_t n) { return formats_.bytes(n); }};
}

void DriveFullCard::render() {
    const DriveFullContent content = DriveFullContent::make(plan_, controller_.statuses(), contentFormats());
    explanation_->setText(content.explanation);
    hint_->setText(content.hint);
    syncPicker(content.choices);
    // Judged from target_, not from the picker's current index. A chosen drive that goes offline
    // stays chosen but disables the button until its status is online again.
    continue_->setEnabled(DriveFullContent::canContinue(target_, controller_.statuses()));
    error_->setVisible(addError_.has_value());
    error_->setText(addError_.value_or(QString()));
}

void DriveFullCard::syncPicker(const std::vector<DriveFullContent::Choice>& choices) {
    // Entry 0 is "Choose a drive…". Entries of the same drives in the same
    // order are updated in place, so an open list stays open.
    bool sameDrives = drives_->count() == static_cast<int>(choices.size()) + 1;
    // The count is compared first, so each index read here exists: three choices need four
    // entries, and choice 0 is compared with entry 1. The loop ends at the first different id, and
    // a changed order counts as different too.
    for (size_t i = 0; sameDrives && i < choices.size(); ++i)
        sameDrives = drives_->itemData(static_cast<int>(i) + 1).toString() ==
                     QString::fromStdString(choices[i].destinationID.uuidString());
    if (sameDrives) {
        // Only the texts can differ here, for example after the free space changed, and unchanged
        // ones are not written again.
        for (size_t i = 0; i < choices.size(); ++i)
            if (drives_->itemText(static_cast<int>(i) + 1) != choices[i].text)
                drives_->setItemText(static_cast<int>(i) + 1, choices[i].text);
    } else {
        while (drives_->count() > 1) drives_->removeItem(drives_->count() - 1);
        // The loop above keeps entry 0, so choice i lands at index i + 1, the offset the
        // comparison above relies on. Removing entries can move the current index, which is why it
        // is set from target_ again below.
        for (const auto& choice : choices)
            drives_->addItem(choice.text, QString::fromStdString(choice.destinationID.uuidString()));
    }
    // findData gives -1 for an id that is not listed, and max(-1, 0) = 0 then selects the first
    // entry. No target gives 0 directly.
    const int chosen =
        target_ ? drives_->findData(QString::fromStdString(target_->uuidString())) : 0;
    // A chosen drive that left the list (forgotten) shows as no choice; the
    // choice itself stays, and Continue stays off while it has no status.
    if (drives_->currentIndex() != std::max(chosen, 0)) drives_->setCurrentIndex(std::max(chosen, 0));
}

// The folder is asked for on the main thread, and only the registration goes to the worker.
// Cancelling the picker leaves the target and any earlier error line as they were.
void DriveFullCard::addDrive() {
    const auto folder = picker_.chooseFolder(
        "Add Destination", "Choose a folder on another drive. Pelorin adds its own files there and never deletes yours.");
    if (!folder) return;
    // Becomes null if the card is deleted while the job runs. The job only carries it along; it is
    // tested and used in the returned steps, on the main thread where the card lives and dies.
    QPointer<DriveFullCard> card(this);
    NativeStorageController& controller = controller_;
    // The job holds the hub and the volume source, never the controller: it
    // may still run while the controller is being destroyed.
    StorageTasks::of(controller_).run([&controller, &hub = controller_.hub(),
                                       volumes = controller_.services().volumeInfo, card,
                                       folder = *folder](std::stop_token) -> StorageTasks::MainThreadStep {
        try {
            const std::string name = NativeStorageController::suggestedName(folder, *volumes);
            const UUID added = hub.addDestination(folder, name).root.identity.destinationID;
            // The refresh comes before the card check because the destination is registered
            // whether or not the card still exists. If the statuses do not list the new drive yet,
            // the picker shows no choice and Continue stays off until statusesChanged renders
            // again.
            return [&controller, card, added] {
                controller.refresh();
                if (!card) return;
                card->target_ = added;
                card->addError_.reset();
                card->render();
            };
        } catch (const std::exception& error) {
            // The message is built before the step is returned, since the exception is gone once
            // the catch block ends. The target is left alone, and the error line stays until a
            // later add succeeds.
            return [card, message = sentence(error)] {
                if (!card) return;
                card->addError_ = message;
                card->render();
            };
        }
    });
}

void DriveFullCard::continueThere() {
    // The button is disabled without a target, but the method is public and can be called
    // directly.
    if (!target_) return;
    // Clears the message of an earlier attempt, so one seen after this click belongs to this click
    // or to something later.
    controller_.setLastError(std::nullopt);
    NativeStorageController& controller = controller_;
    // The plan id and the target are copied now, so a new choice or a setPlan() during the job
    // does not change what it works on. The card itself is not captured, so the job can finish
    // after it has closed.
    StorageTasks::of(controller_).run([&controller, &hub = controller_.hub(), space = controller_.services().spaceProvider,
                                       &clock = controller_.services().wallClock, planID = plan_.id(),
                                       target = *target_](std::stop_token) -> StorageTasks::MainThreadStep {
        try {
            const BackupPlan continued = hub.continuePlan(planID, target, *space, clock);
            // The plan returned by the hub is the one to start, so its id is taken and not planID.
            return [&controller, id = continued.id()] {
                controller.refresh();
                controller.start(id);
            };
        } catch (const std::exception& error) {
            // A failure here goes to the controller's last error, not to the card's red line,
            // which is for adding drives.
            return [&controller, message = sentence(error)] { controller.setLastError(message); };
        }
    });
}

} // namespace pelorin
