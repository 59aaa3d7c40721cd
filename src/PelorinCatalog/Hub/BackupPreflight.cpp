// The backup preflight: months, counts and space of a backup before its plan
// exists, read from the photo library and the hub catalog.

#include "PelorinCatalog/Hub/StorageHub.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <algorithm>
#include <future>
#include <limits>

namespace pelorin {

namespace {

constexpr int64_t kFixedOverheadBytes = 1'048'576;
constexpr int64_t kOverheadBytesPerItem = 16'384;

/// The names of the other connected destinations on `volumeUUID`, in the
/// registry's order.
std::vector<std::string> neighbours(const std::vector<DestinationStatus>& statuses, const UUID& destinationID,
                                    const std::optional<std::string>& volumeUUID) {
    std::vector<std::string> names;
    if (!volumeUUID) return names;
    for (const DestinationStatus& other : statuses) {
        if (other.id() != destinationID && other.isOnline && other.volumeUUID == volumeUUID)
            names.push_back(other.location.name);
    }
    return names;
}

} // namespace

BackupPreflight StorageHub::preflight(const UUID& destinationID, const BackupSelection& selection,
                                      NativeBackupSource& source, int64_t reserveBytes, const Calendar& calendar,
                                      std::string_view titleLocale, std::stop_token stop) {
    const StorageLocation destination = location(destinationID);
    const DestinationStatus status = this->status(destination);
    if (!status.isOnline) throw NativeStorageError::destinationOffline(destination.name);

    source.validate();
    std::vector<BackupPlan::Slot> slots = monthSlots(selection, source.captureDateBounds(), calendar, titleLocale);
    if (selection.includeUndated())
        slots.emplace_back(std::string(BackupPlan::Slot::undatedID), "Undated", BackupSelection::all(), 0);

    BackupCapacityTally tally;
    int64_t undated = 0;
    int64_t alreadyStored = 0;
    int64_t skipped = 0;
    // Each month's records are read from the library on a worker while the
    // month before is tested against the catalog: the two sides are
    // independent, and in a large library each takes long. Nothing here is
    // kept: the records are only compared and counted.
    const auto recordsOf = [&source](const BackupPlan::Slot& slot) {
        return slotRecords(slot, source, RecordUse::comparison);
    };
    std::future<std::vector<AssetRecord>> upcoming;
    for (size_t index = 0; index < slots.size(); ++index) {
        BackupPlan::Slot& slot = slots[index];
        throwIfCancelled(stop);
        std::vector<AssetRecord> records = upcoming.valid() ? upcoming.get() : recordsOf(slot);
        // A cancellation during this month's read asks for no further month.
        throwIfCancelled(stop);
        if (index + 1 < slots.size())
            upcoming = std::async(std::launch::async, recordsOf, std::cref(slots[index + 1]));
        if (slot.id == BackupPlan::Slot::undatedID) undated = static_cast<int64_t>(records.size());
        const auto withoutFiles = std::stable_partition(records.begin(), records.end(),
                                                        [](const AssetRecord& r) { return !r.resources.empty(); });
        skipped += records.end() - withoutFiles;
        records.erase(withoutFiles, records.end());

        const std::set<std::string> stored = storedOnDestination(records, destinationID);
        alreadyStored += static_cast<int64_t>(stored.size());
        int64_t planned = 0;
        for (const AssetRecord& record : records) {
            if (stored.contains(record.id)) continue;
            tally.add(record);
            ++planned;
        }
        slot.plannedAssetCount = planned;
    }
    std::erase_if(slots, [](const BackupPlan::Slot& slot) { return slot.plannedAssetCount == 0; });

    const int64_t overhead =
        tally.assetCount() == 0 ? 0 : kFixedOverheadBytes + kOverheadBytesPerItem * tally.assetCount();
    BackupCapacity capacity = tally.evaluate(status.availableBytes, overhead, reserveBytes);

    std::optional<int64_t> unknownBytes;
    if (capacity.unknownResourceCount() > 0) {
        if (const auto average = averageStoredResourceBytes()) {
            int64_t product = 0;
            if (!__builtin_mul_overflow(capacity.unknownResourceCount(), *average, &product)) unknownBytes = product;
        }
    }

    return BackupPreflight{destinationID,
                           selection,
                           std::move(slots),
                           std::move(capacity),
                           undated,
                           alreadyStored,
                           skipped,
                           unknownBytes,
                           neighbours(statuses(), destinationID, status.volumeUUID)};
}

} // namespace pelorin
