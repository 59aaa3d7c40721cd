#include "App/Views/Shell/TrayMenuModel.h"
#include "App/Model/ScreenWording.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"
#include "App/Views/Components/Fmt.h"
#include "PelorinCore/Backup/BackupPlan.h"

namespace pelorin {

TrayMenuModel::Counts TrayMenuModel::planCounts(const std::vector<BackupPlan>& plans) {
    if (plans.empty()) return {};
    const BackupPlan& newest = plans.front();
    Counts counts;
    for (const auto& slot : newest.slots) {
        counts.total += slot.plannedAssetCount;
        if (slot.backedUpAssetCount) {
            counts.verified += *slot.backedUpAssetCount;
        } else if (slot.state == BackupPlan::Slot::State::alreadyStored) {
            counts.verified += slot.plannedAssetCount;
        }
    }
    return counts;
}

TrayMenuModel::TrayMenuModel(AppModel& model, QObject* parent) : QObject(parent), model_(model) {
    connect(&model_, &AppModel::exportStatusChanged, this, &TrayMenuModel::changed);
    connect(&model_, &AppModel::serverRunningChanged, this, &TrayMenuModel::changed);
    connect(&model_, &AppModel::storageChanged, this, [this] {
        followStorage();
        Q_EMIT changed();
    });
    followStorage();
}

void TrayMenuModel::followStorage() {
    disconnect(plansConnection_);
    if (NativeStorageController* storage = model_.storage()) {
        plansConnection_ = connect(storage, &NativeStorageController::plansChanged, this, &TrayMenuModel::changed);
    }
}

TrayMenuModel::Counts TrayMenuModel::counts() const {
    if (const NativeStorageController* storage = model_.storage()) return planCounts(storage->plans());
    const auto& progress = model_.exportStatus().progress;
    return Counts{progress.verified, progress.total};
}

std::vector<TrayMenuModel::Entry> TrayMenuModel::entries() const {
    using Kind = Entry::Kind;
    const Counts now = counts();
    return {
        {Kind::text, QStringLiteral("%1 of %2 backed up").arg(Fmt::count(now.verified), Fmt::count(now.total)), {}},
        {Kind::text,
         model_.serverRunning() ? onScreen("Serving to iPhone") : onScreen("iPhone access off"),
         {}},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Back Up Now"), Action::backUpNow},
        {Kind::action, QStringLiteral("Pause"), Action::pause},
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
    case Action::openWindow:
        Q_EMIT openWindowRequested();
        break;
    case Action::quit:
        Q_EMIT quitRequested();
        break;
    }
}

} // namespace pelorin
