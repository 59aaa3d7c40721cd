/*
 * Answers the BackupHub calls from registered destinations, each with its archive catalog, and
 * from a hub catalog of its own. A complete chunk enters the hub catalog through importIntoHub,
 * and storedOnDestination later reads those chunks to tell which items a destination already
 * holds. The lock covers the destinations, the offline set and the import counts, but is not held
 * while an import writes to the hub catalog, so imports can overlap and be counted.
 */
#include "FakeBackupHub.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupChunkError.h"

#include <algorithm>

namespace pelorin::test {

namespace {

/// The same files, by role and name, in the same order.
bool sameResources(const AssetRecord& stored, const AssetRecord& current) {
    // Both end iterators are given, so lists of different lengths compare unequal and neither is
    // read past its end.
    return std::equal(stored.resources.begin(), stored.resources.end(), current.resources.begin(),
                      current.resources.end(), [](const ResourceFile& a, const ResourceFile& b) {
                          return a.role == b.role && a.originalFilename == b.originalFilename;
                      });
}

} // namespace

FakeBackupHub::FakeBackupHub(UUID sourceLibraryID, std::filesystem::path staging)
    : sourceLibraryID_(sourceLibraryID), staging_(std::move(staging)) {}

void FakeBackupHub::addDestination(StorageLocation location, std::shared_ptr<Catalog> archive) {
    std::lock_guard lock(mutex_);
    // Copied out first, because the next line moves `location` away. Adding the same ID again
    // replaces the earlier entry.
    const UUID id = location.root.identity.destinationID;
    destinations_[id] = OpenedArchive{std::move(location), std::move(archive)};
}

void FakeBackupHub::setOffline(const UUID& destinationID, bool offline) {
    std::lock_guard lock(mutex_);
    if (offline) offline_.insert(destinationID);
    else offline_.erase(destinationID);
}

std::vector<UUID> FakeBackupHub::imported() const {
    std::lock_guard lock(mutex_);
    return imported_;
}

int FakeBackupHub::mostImportsAtOnce() const {
    std::lock_guard lock(mutex_);
    return mostImportsAtOnce_;
}

OpenedArchive FakeBackupHub::openArchive(const UUID& destinationID) {
    std::lock_guard lock(mutex_);
    const auto found = destinations_.find(destinationID);
    if (found == destinations_.end()) throw NativeStorageError(NativeStorageError::Code::unknownDestination);
    if (offline_.contains(destinationID))
        throw NativeStorageError::destinationOffline(found->second.location.name);
    // An archive catalog with no identity is refused just like one bound to another archive.
    const auto identity = found->second.catalog->archiveIdentity();
    if (!identity || !(*identity == found->second.location.root.identity))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    return found->second;
}

std::vector<AssetRecord> FakeBackupHub::records(const BackupPlan::Slot& slot, NativeBackupSource& source) {
    std::vector<AssetRecord> kept;
    // Undated items have no interval to query, so they are asked for separately, and any that
    // carry a creation date are dropped.
    if (slot.id == "undated") {
        for (AssetRecord& r : source.undatedRecords())
            if (!r.creationDate) kept.push_back(std::move(r));
        return kept;
    }
    const auto& selection = slot.selection;
    if (!selection.start() || !selection.endExclusive()) return kept;
    // The interval only narrows the query; the selection itself decides which records stay.
    for (AssetRecord& r : source.records(*selection.start(), *selection.endExclusive()))
        if (selection.contains(r)) kept.push_back(std::move(r));
    return kept;
}

std::set<std::string> FakeBackupHub::storedOnDestination(const std::vector<AssetRecord>& records,
                                                         const UUID& destinationID) {
    std::set<std::string> stored;
    const std::vector<BackupChunk> chunks = hub_.chunks();
    for (const AssetRecord& record : records) {
        for (const BackupChunk& chunk : chunks) {
            if (chunk.state() != BackupChunk::State::complete || !(chunk.destinationID() == destinationID) ||
                !(chunk.sourceLibraryID() == sourceLibraryID_))
                continue;
            const auto receipt = chunk.receipts().find(record.id);
            // A receipt with other files does not end the search, as another chunk may hold the
            // item as it is now.
            if (receipt != chunk.receipts().end() && sameResources(receipt->second, record)) {
                stored.insert(record.id);
                break;
            }
        }
    }
    return stored;
}

void FakeBackupHub::importIntoHub(const BackupChunk& chunk) {
    {
        std::lock_guard lock(mutex_);
        mostImportsAtOnce_ = std::max(mostImportsAtOnce_, ++importsUnderWay_);
    }
    // Lowers the count on every way out, so an import that throws does not inflate later peaks.
    struct UnderWay {
        FakeBackupHub& hub;
        ~UnderWay() {
            std::lock_guard lock(hub.mutex_);
            --hub.importsUnderWay_;
        }
    } underWay{*this};
    if (beforeImport) beforeImport(chunk);
    // Checked before the first write, so an unfinished chunk leaves the hub catalog unchanged.
    if (chunk.state() != BackupChunk::State::complete) throw BackupChunkError(BackupChunkError::Code::invalidManifest);
    hub_.importChunk(chunk);
    std::vector<AssetRecord> batch;
    for (const auto& [id, record] : chunk.receipts()) {
        batch.push_back(record);
        if (batch.size() == 200) {
            hub_.upsert(batch);
            batch.clear();
        }
    }
    // Writes the remainder: 450 receipts go as 200, 200 and 50. After exactly 200, or with no
    // receipts, this batch is empty.
    hub_.upsert(batch);
    {
        // Reached only once all writes succeeded, so a failed import is not listed.
        std::lock_guard lock(mutex_);
        imported_.push_back(chunk.id());
    }
}

} // namespace pelorin::test
