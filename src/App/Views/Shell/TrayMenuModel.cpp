/*
 * Turns the AppModel's state into a list of menu entries and carries their actions back to it.
 * Several model and storage signals are merged into one changed signal, after which the menu asks
 * for entries again; nothing is cached here. The presence of a storage controller decides where
 * the counts and the running state come from.
 */
#include "App/Views/Shell/TrayMenuModel.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"
#include "PelorinCatalog/FolderCopy/ExportEngine.h"
#include "App/Views/Components/Fmt.h"

namespace pelorin {

TrayMenuModel::TrayMenuModel(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
    connect(&model_, &AppModel::exportStatusChanged, this, &TrayMenuModel::changed);
    connect(&model_, &AppModel::serverRunningChanged, this, &TrayMenuModel::changed);
    connect(&model_, &AppModel::libraryTotalsChanged, this, &TrayMenuModel::changed);
    connect(&model_, &AppModel::storageChanged, this, [this] {
        followStorage();
        Q_EMIT changed();
    });
    followStorage();
}

// Moves the connections to the present controller. The old ones are dropped first so that a change
// isn't reported twice; without a controller the list stays empty.
void TrayMenuModel::followStorage() {
    for (const auto& connection : storageConnections_) disconnect(connection);
    storageConnections_.clear();
    if (NativeStorageController* storage = model_.storage()) {
        // A notice has two effects: here it refreshes the progress line, and below it is announced
        // as a message.
        for (const auto signal : {&NativeStorageController::isRunningChanged, &NativeStorageController::noticeChanged,
                                  &NativeStorageController::statusesChanged}) {
            storageConnections_.push_back(connect(storage, signal, this, &TrayMenuModel::changed));
        }
        // The menu that was pressed has closed by the time the answer comes.
        storageConnections_.push_back(connect(storage, &NativeStorageController::noticeChanged, this, [this, storage] {
            // The signal also comes when a notice is cleared, and then there is nothing to
            // announce.
            if (storage->notice()) Q_EMIT announced(*storage->notice());
        }));
    }
}

TrayMenuModel::Counts TrayMenuModel::counts() const {
    if (model_.storage()) {
        const LibraryTotals totals = model_.libraryTotals().value_or(LibraryTotals{});
        return Counts{totals.backedUp, totals.items()};
    }
    const auto& progress = model_.exportStatus().progress;
    return Counts{progress.verified, progress.total};
}

// Asks the controller if there is one, otherwise the export engine's phase. Scanning counts as
// running too, so Pause is enabled before the first download.
bool TrayMenuModel::running() const {
    if (const NativeStorageController* storage = model_.storage()) return storage->isRunning();
    using Phase = ExportEngine::Status::Phase;
    const Phase phase = model_.exportStatus().phase;
    return phase == Phase::scanning || phase == Phase::downloading;
}

std::vector<TrayMenuModel::Entry> TrayMenuModel::entries() const {
    using Kind = Entry::Kind;
    const Counts now = counts();
    QString progress = QStringLiteral("%1 of %2 backed up").arg(Fmt::count(now.verified), Fmt::count(now.total));
    const NativeStorageController* storage = model_.storage();
    // A notice takes the place of the numbers: "12 of 40 backed up" returns once the notice is
    // gone.
    if (storage && storage->notice()) progress = *storage->notice();
    // Before the first drive there is nothing to back up onto.
    const bool canBackUp = !storage || !storage->statuses().empty();
    // The list order is the menu order. Where the fourth value is left out, the entry is enabled
    // by default.
    return {
        {Kind::text, progress, {}},
        {Kind::text,
         model_.serverRunning() ? onScreen("Serving to iPhone") : onScreen("iPhone access off"),
         {}},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Back Up Now"), Action::backUpNow, canBackUp},
        {Kind::action, QStringLiteral("Pause"), Action::pause, running()},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Open Pelorin Photos"), Action::openWindow},
        {Kind::action, QStringLiteral("Quit"), Action::quit},
    };
}

void TrayMenuModel::trigger(Action action) {
    switch (action) {
    case Action::backUpNow:
        model_.startBackup();
        break;
    case Action::pause:
        model_.pauseBackup();
        break;
    // This class knows no window or application, so opening and quitting leave as signals.
    case Action::openWindow:
        Q_EMIT openWindowRequested();
        break;
    case Action::quit:
        Q_EMIT quitRequested();
        break;
    }
}

} // namespace pelorin
