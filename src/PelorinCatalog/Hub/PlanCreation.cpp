// Creating a plan from a preflight, and continuing an unfinished plan on
// another drive.

#include "PelorinCatalog/Hub/StorageHub.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/TextTrimming.h"
#include "Platform/Time/WallClock.h"

namespace pelorin {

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

} // namespace pelorin
