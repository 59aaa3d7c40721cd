// The photo library's records of one plan slot. The filters guard against a
// source that answers with items on or beyond a slot's boundary, which would
// otherwise be backed up in two months or in none.

#include "PelorinCatalog/Hub/StorageHub.h"

namespace pelorin {

std::vector<AssetRecord> StorageHub::slotRecords(const BackupPlan::Slot& slot, NativeBackupSource& source,
                                                 RecordUse use) {
    const bool full = use == RecordUse::manifest;
    std::vector<AssetRecord> kept;
    if (slot.id == BackupPlan::Slot::undatedID) {
        for (AssetRecord& record : full ? source.undatedRecords() : source.comparableUndatedRecords())
            if (!record.creationDate) kept.push_back(std::move(record));
        return kept;
    }
    const BackupSelection& selection = slot.selection;
    if (!selection.start() || !selection.endExclusive()) return kept;
    const Date start = *selection.start(), end = *selection.endExclusive();
    for (AssetRecord& record : full ? source.records(start, end) : source.comparableRecords(start, end))
        if (selection.contains(record)) kept.push_back(std::move(record));
    return kept;
}

std::vector<AssetRecord> StorageHub::records(const BackupPlan::Slot& slot, NativeBackupSource& source) {
    return slotRecords(slot, source);
}

} // namespace pelorin
