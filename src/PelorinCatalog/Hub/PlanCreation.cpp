// Creating a plan from a preflight, and continuing an unfinished plan on
// another drive.

#include "PelorinCatalog/Hub/StorageHub.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/TextTrimming.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

namespace pelorin {

namespace {

constexpr const char* kArrow = " \xE2\x86\x92 ";  // " → "

[[noreturn]] void cannotContinue(std::string sentence) {
    throw NativeStorageError::cannotContinue(std::move(sentence));
}

/// "Everything → Drive A" continued on Drive B is "Everything → Drive B";
/// a name of any other form gets "(continued on Drive B)".
std::string continuationName(const std::string& name, const std::string& oldDestination,
                             const std::string& newDestination) {
    const std::string suffix = kArrow + oldDestination;
    if (!oldDestination.empty() && name.ends_with(suffix))
        return name.substr(0, name.size() - suffix.size()) + kArrow + newDestination;
    return name + " (continued on " + newDestination + ")";
}

/// The unfinished slots in order, ready to run afresh: their chunks stay on
/// the old drive and are not reused.
std::vector<BackupPlan::Slot> carriedSlots(const std::vector<BackupPlan::Slot>& slots) {
    std::vector<BackupPlan::Slot> carried;
    for (const BackupPlan::Slot& slot : slots) {
        if (BackupPlan::Slot::isFinished(slot.state)) continue;
        carried.emplace_back(slot.id, slot.title, slot.selection, slot.plannedAssetCount);
    }
    return carried;
}

/// Both roots prove themselves and `provider` names one volume for both. Only
/// a proven answer refuses: a root that does not prove itself, or a volume
/// that cannot be named, lets the continuation go ahead.
bool onSameVolume(const StorageLocation& a, const StorageLocation& b, const ArchiveRoot::Access& access,
                  const VolumeSpaceProvider& provider) {
    try {
        const auto first = provider.volumeIdentifier(a.root.resolve(access));
        const auto second = provider.volumeIdentifier(b.root.resolve(access));
        return first && second && *first == *second;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

BackupPlan StorageHub::createPlan(const BackupPreflight& preflight, const std::string& name, bool acceptUncertainty,
                                  BackupOrder order, bool spanDrives, const WallClock& clock) {
    const std::string trimmed(unicode::trimmingWhitespaceAndNewlines(name));
    if (trimmed.empty()) throw NativeStorageError(NativeStorageError::Code::invalidName);
    if (preflight.slots.empty()) throw NativeStorageError(NativeStorageError::Code::nothingToBackUp);

    const BackupCapacity& capacity = preflight.capacity;
    const bool tooSmallForAll = capacity.freeBytes() && *capacity.freeBytes() < capacity.minimumRequiredBytes();
    // Spanning drives means filling this one and going on elsewhere, so a
    // destination too small for everything is what the user asked for.
    if (!(spanDrives && tooSmallForAll)) capacity.authorizeStart(acceptUncertainty || spanDrives);

    const BackupPlan plan(trimmed, sourceLibraryID_, preflight.destinationID, preflight.selection, preflight.slots,
                          acceptUncertainty || spanDrives, capacity.reserveBytes(), order, Date::now(clock),
                          access_.identifiers);
    catalog_->saveBackupPlan(plan);
    return catalog_->backupPlan(plan.id()).value_or(plan);
}

BackupPlan StorageHub::continuePlan(const UUID& planID, const UUID& destinationID,
                                    const VolumeSpaceProvider& provider, const WallClock& clock) {
    std::optional<BackupPlan> found = catalog_->backupPlan(planID);
    if (!found) cannotContinue("That backup is no longer listed.");
    BackupPlan old = std::move(*found);
    if (old.state == BackupPlan::State::running || old.state == BackupPlan::State::complete ||
        old.state == BackupPlan::State::continued)
        cannotContinue("Only a paused, stopped or full backup can continue on another drive.");
    if (destinationID == old.destinationID())
        cannotContinue("Choose a different destination than the one that filled up.");

    const StorageLocation target = location(destinationID);
    if (!status(target).isOnline) throw NativeStorageError::destinationOffline(target.name);

    std::optional<StorageLocation> current;
    try {
        current = location(old.destinationID());
    } catch (const NativeStorageError& e) {
        if (e.code() != NativeStorageError::Code::unknownDestination) throw;
    }
    if (current && onSameVolume(*current, target, access_, provider))
        cannotContinue("\xE2\x80\x9C" + target.name +
                       "\xE2\x80\x9D is on the same drive that filled up. Choose a folder on another drive.");

    std::vector<BackupPlan::Slot> slots = carriedSlots(old.slots);
    if (slots.empty()) throw NativeStorageError(NativeStorageError::Code::nothingToBackUp);

    BackupPlan next(continuationName(old.name, current ? current->name : std::string(), target.name),
                    sourceLibraryID_, destinationID, old.selection(), std::move(slots), old.acceptedUncertainty,
                    old.reserveBytes, old.runOrder(), Date::now(clock), access_.identifiers);
    next.continuedFromPlanID = old.id();
    old.state = BackupPlan::State::continued;
    old.continuedToPlanID = next.id();
    old.lastError.reset();
    // One transaction: stored one after the other, a crash between the two
    // would leave the old plan open beside its successor, and both would back
    // up the same months.
    catalog_->saveBackupPlans({next, old});
    return catalog_->backupPlan(next.id()).value_or(next);
}

} // namespace pelorin
