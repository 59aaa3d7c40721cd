/*
 * Shows one row per backup destination and keeps those rows in step with a storage controller that
 * can be swapped at run time. setController() binds the section to a controller; from then on
 * statusesChanged drives both syncRows(), which reconciles the row widgets, and loadSummaries(),
 * which fetches stored totals in the background. Both meet in summaries_, from which summaryFor()
 * hands a row its totals. Slow work is passed to StorageTasks as a function whose returned step
 * touches widgets or the controller, guarded by QPointer because either may be gone by then.
 */
#include "App/Views/Settings/DestinationsSettingsSection.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"
#include "App/Views/Backup/Run/BadgeColors.h"
#include "App/Views/Backup/Shared/StorageTasks.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Settings/DestinationSettingsRow.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace pelorin {

// Delegates to the controller constructor, so the widgets exist before the model's signal is
// connected. The signal carries no controller here; model.storage() is read again each time it
// fires.
DestinationsSettingsSection::DestinationsSettingsSection(AppModel& model, FolderPicker& picker,
                                                         LocaleFormats formats, QWidget* parent)
    : DestinationsSettingsSection(model.storage(), picker, std::move(formats), parent) {
    connect(&model, &AppModel::storageChanged, this, [this, &model] { setController(model.storage()); });
}

DestinationsSettingsSection::DestinationsSettingsSection(NativeStorageController* controller, FolderPicker& picker,
                                                         LocaleFormats formats, QWidget* parent)
    : QWidget(parent), picker_(picker), formats_(std::move(formats)) {
    setObjectName("destinationsSettingsSection");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    body_ = new QWidget(this);
    outer->addWidget(body_);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QLabel("Backup destinations", body_);
    QFont headerFont = header->font();
    headerFont.setWeight(QFont::DemiBold);
    header->setFont(headerFont);
    column->addWidget(header);
    rowsLayout_ = new QVBoxLayout();
    rowsLayout_->setSpacing(4);
    column->addLayout(rowsLayout_);
    addButton_ = new QPushButton(SymbolIcons::icon("externaldrive.badge.plus"), "Add Destination…", body_);
    addButton_->setObjectName("addDestinationSettingsButton");
    column->addWidget(addButton_, 0, Qt::AlignLeft);
    auto* footer = new QLabel("A photo can live on several destinations. The library shows it once and uses "
                              "whichever verified copy is connected. Disconnected destinations keep their photos "
                              "visible; full-size originals stored only there need the drive.",
                              body_);
    footer->setWordWrap(true);
    setToneColor(*footer, PhaseBadge::Tone::secondary);
    column->addWidget(footer);

    connect(addButton_, &QPushButton::clicked, this, &DestinationsSettingsSection::add);
    // Has to come last, since binding a controller fills rowsLayout_ and switches body_, both
    // created above.
    setController(controller);
}

void DestinationsSettingsSection::setController(NativeStorageController* controller) {
    // storageChanged may fire without the controller having changed; returning here keeps the
    // existing rows and whatever is being typed in them.
    if (controller == controller_) return;
    // The old controller may live on after the swap, and its signal would otherwise keep
    // triggering syncRows() against the new one.
    for (const auto& connection : connections_) disconnect(connection);
    connections_.clear();
    // Rows hold a reference to the controller they were built with, so none can be carried over to
    // the next.
    for (auto& [id, row] : rows_) delete row;
    rows_.clear();
    summaries_.clear();
    controller_ = controller;
    body_->setVisible(controller_ != nullptr);
    if (!controller_) return;
    connections_.push_back(connect(controller_, &NativeStorageController::statusesChanged, this, [this] {
        syncRows();
        loadSummaries();
    }));
    syncRows();
    loadSummaries();
}

// Walks the layout because rows_ is a map sorted by identifier text. With destinations "b" then
// "a" in the controller's order, the map would give "a" first, while the layout gives "b", "a".
std::vector<DestinationSettingsRow*> DestinationsSettingsSection::rows() const {
    std::vector<DestinationSettingsRow*> ordered;
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (auto* row = qobject_cast<DestinationSettingsRow*>(rowsLayout_->itemAt(i)->widget())) ordered.push_back(row);
    return ordered;
}

// Summaries carry their identifier as text, so the UUID is converted once and compared as a
// string. The result is empty when totals have not been loaded yet or hold nothing for this
// destination.
std::optional<StorageDestinationSummary> DestinationsSettingsSection::summaryFor(const UUID& id) const {
    const std::string text = id.uuidString();
    const auto found = std::find_if(summaries_.begin(), summaries_.end(),
                                    [&](const StorageDestinationSummary& s) { return s.id == text; });
    if (found == summaries_.end()) return std::nullopt;
    return *found;
}

// Reconciles rows with the controller's statuses. Matched rows move from rows_ to kept, new ones
// are created straight into kept, and what is left in rows_ at the end has no status any more.
void DestinationsSettingsSection::syncRows() {
    if (!controller_) return;
    std::map<std::string, DestinationSettingsRow*> kept;
    int position = 0;
    for (const DestinationStatus& status : controller_->statuses()) {
        const std::string id = status.id().uuidString();
        DestinationSettingsRow* row = nullptr;
        if (const auto found = rows_.find(id); found != rows_.end()) {
            row = found->second;
            rows_.erase(found);
            row->setStatus(status);
            // Uses the totals from the last completed load; loadSummaries() replaces them once its
            // worker run finishes.
            row->setSummary(summaryFor(status.id()));
        } else {
            row = new DestinationSettingsRow(*controller_, status, summaryFor(status.id()), formats_, body_);
        }
        // Moving an item to where it already is keeps its widget untouched.
        if (rowsLayout_->indexOf(row) != position) {
            // Earlier positions are already settled, so a misplaced row sits further down or, if
            // new, is not in the layout at all. With rows A, B, C and B forgotten, A stays at 0, C
            // moves from 2 to 1, and B is pushed to 2 until it is deleted below.
            rowsLayout_->removeWidget(row);
            rowsLayout_->insertWidget(position, row);
        }
        ++position;
        kept.emplace(id, row);
    }
    for (auto& [id, row] : rows_) delete row;  // forgotten destinations
    rows_ = std::move(kept);
}

void DestinationsSettingsSection::loadSummaries() {
    if (!controller_) return;
    // The worker only carries this pointer; it is tested in the returned step, on the main thread
    // where the section is destroyed.
    QPointer<DestinationsSettingsSection> section(this);
    // Everything the worker needs is taken from the controller here, on the main thread. The hub
    // is captured by reference and so has to outlive the run.
    StorageTasks::of(*controller_).run([&hub = controller_->hub(), access = controller_->services().access,
                                        memo = controller_->summaryMemo(),
                                        section](std::stop_token) -> StorageTasks::MainThreadStep {
        std::vector<StorageDestinationSummary> summaries = NativeStorageController::summaries(hub, access, *memo);
        return [section, summaries = std::move(summaries)]() mutable {
            if (!section) return;
            section->summaries_ = std::move(summaries);
            // Looks rows up afresh instead of remembering them from the start of the load, as
            // syncRows() may have added or deleted some meanwhile.
            for (auto& [id, row] : section->rows_) row->setSummary(section->summaryFor(row->status().id()));
        };
    });
}

void DestinationsSettingsSection::add() {
    if (!controller_) return;
    const auto folder = picker_.chooseFolder("Add Destination", "Choose a folder for Pelorin Photos backups.");
    // The controller is tested a second time because controller_ is a QPointer and can turn null
    // while the folder chooser is open.
    if (!folder || !controller_) return;
    QPointer<DestinationsSettingsSection> section(this);
    QPointer<NativeStorageController> controller = controller_;
    StorageTasks::of(*controller_).run([&hub = controller_->hub(), volumes = controller_->services().volumeInfo,
                                        controller, section,
                                        folder = *folder](std::stop_token) -> StorageTasks::MainThreadStep {
        try {
            hub.addDestination(folder, NativeStorageController::suggestedName(folder, *volumes));
            // Depends on the controller alone, so a destination added just before the section
            // closes still leads to a refresh. No row is made here; that is left to syncRows().
            return [controller] {
                if (controller) controller->refresh();
            };
        } catch (const std::exception& error) {
            // The error is turned into text while the exception is still alive, and only that
            // string travels to the main thread.
            return [section, message = QString::fromStdString(NativeStorageError::describe(error))] {
                if (section) section->showAddError(message);
            };
        }
    });
}

void DestinationsSettingsSection::showAddError(const QString& message) {
    addError_ = message;
    // A second failure while the alert is open reuses the same box, with its text replaced below,
    // so alerts do not stack up.
    if (!alert_) {
        alert_ = new QMessageBox(QMessageBox::Warning, "Couldn't add that destination", message, QMessageBox::Ok,
                                 this);
        alert_->setObjectName("addDestinationErrorAlert");
        // OK and every other way of closing clear the error.
        connect(alert_, &QDialog::finished, this, [this] {
            addError_.reset();
            // The box is still emitting finished at this point, so it is deleted later from the
            // event loop. Clearing alert_ at once makes the next failure build a new box.
            alert_->deleteLater();
            alert_ = nullptr;
        });
    }
    alert_->setText(message);
    alert_->open();
}

} // namespace pelorin
