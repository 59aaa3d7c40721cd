#include "PelorinCatalog/Hub/StorageHub.h"

#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/DriveChunkMemos.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace pelorin {

namespace {

/// Every chunk of a drive's catalog, refused whole (ArchiveIdentityError
/// `mismatch`) when the catalog has no identity or holds a chunk of another
/// library or destination. Our own writes never put such a chunk there, so
/// one means the file was altered; imported, it would tell the hub that
/// another drive holds copies it may never have seen.
std::vector<BackupChunk> chunksOfItsOwn(Catalog& archive) {
    const std::optional<ArchiveIdentity> identity = archive.archiveIdentity();
    if (!identity) throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    std::vector<BackupChunk> chunks = archive.chunks();
    for (const BackupChunk& chunk : chunks)
        if (chunk.sourceLibraryID() != identity->sourceLibraryID || chunk.destinationID() != identity->destinationID)
            throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    return chunks;
}

} // namespace

int64_t StorageHub::importCompletedChunks(Catalog& archive, std::stop_token stop) {
    const std::optional<ArchiveIdentity> identity = archive.archiveIdentity();
    if (!identity) throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    // A complete chunk of this drive whose manifest the hub holds byte for
    // byte, imported whole, would only be compared again and write nothing:
    // it is not decoded at all. The hub's copy is our own encoder's text, so
    // the facts SQLite read from it to offer it are the decoder's too.
    const bool thisLibrary = identity->sourceLibraryID == sourceLibraryID_;
    const auto held = [&](const UUID& id, const std::string& manifest) {
        return thisLibrary && catalog_->holdsStoredChunk(id, manifest, importedChunkKey + id.uuidString());
    };
    const std::vector<Catalog::ListedChunk> listed = archive.chunksUnlessHeld(*identity, held);
    for (const Catalog::ListedChunk& entry : listed)
        if (entry.chunk && (entry.chunk->sourceLibraryID() != identity->sourceLibraryID ||
                            entry.chunk->destinationID() != identity->destinationID))
            throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    int64_t imported = 0;
    for (const Catalog::ListedChunk& entry : listed) {
        throwIfCancelled(stop);
        if (entry.chunk) {
            if (entry.chunk->state() != BackupChunk::State::complete) continue;
            importIntoHub(*entry.chunk, nullptr, stop);
        }
        ++imported;
    }
    return imported;
}

int64_t StorageHub::reconcileConnectedDestinations(std::stop_token stop) {
    std::vector<StorageLocation> registered;
    try {
        registered = destinations();
    } catch (const std::exception&) {
        registered.clear();
    }
    int64_t total = 0;
    for (const StorageLocation& location : registered) {
        if (stop.stop_requested()) break;
        OpenedArchive opened;
        try {
            opened = openArchive(location.root.identity.destinationID);
        } catch (const std::exception&) {
            continue;  // not connected, replaced, or its catalog refused
        }
        try {
            total += importCompletedChunks(*opened.catalog, stop);
        } catch (const CancellationError&) {
            break;  // what was imported stays; the next call completes the rest
        } catch (const std::exception&) {
            // Counts nothing; the chunks imported before the failure stay.
        }
    }
    return total;
}

std::vector<BackupChunk> StorageHub::destinationChunks(const UUID& destinationID) {
    const OpenedArchive opened = openArchive(destinationID);
    std::vector<BackupChunk> list;
    try {
        list = chunksOfItsOwn(*opened.catalog);
    } catch (const std::exception&) {
        RefusedInputError::rethrowNaming(RefusedInputError::Subject::drive, opened.location.name);
    }
    std::stable_sort(list.begin(), list.end(), [](const BackupChunk& a, const BackupChunk& b) {
        const std::optional<Date>& startA = a.selection().start();
        const std::optional<Date>& startB = b.selection().start();
        if (startA.has_value() != startB.has_value()) return startA.has_value();
        if (startA && *startA != *startB) return *startA < *startB;
        return a.name() < b.name();
    });
    return list;
}

std::map<UUID, StorageHub::UnfinishedChunkCopies> StorageHub::copiesInUnfinishedChunks() {
    DriveChunkMemos once;
    return copiesInUnfinishedChunks(once);
}

std::map<UUID, StorageHub::UnfinishedChunkCopies>
StorageHub::copiesInUnfinishedChunks(DriveChunkMemos& decoded) {
    std::map<UUID, std::set<UUID>> chunksByDestination;
    try {
        for (const BackupPlan& plan : catalog_->backupPlans()) {
            // A running plan's chunk is still being written (or its run was
            // cut short and the next one repairs it); reading it at every
            // refresh of a run would cost more than it tells.
            if (plan.state == BackupPlan::State::running || plan.sourceLibraryID() != sourceLibraryID_) continue;
            for (const BackupPlan::Slot& slot : plan.slots)
                if (slot.chunkID && slot.state != BackupPlan::Slot::State::complete)
                    chunksByDestination[plan.destinationID()].insert(*slot.chunkID);
        }
    } catch (const std::exception&) {
        return {};
    }
    std::erase_if(decoded.byDestination, [&](const auto& entry) { return !chunksByDestination.contains(entry.first); });
    std::map<UUID, UnfinishedChunkCopies> result;
    for (const auto& [destinationID, chunkIDs] : chunksByDestination) {
        Catalog::DecodedChunks& memo = decoded.byDestination[destinationID];
        // The memo keeps only chunks read through it; holding more than are
        // asked about now means some are no longer unfinished.
        if (memo.size() > chunkIDs.size()) memo.clear();
        try {
            const OpenedArchive opened = openArchive(destinationID);
            // One receipt per item: a month planned again carries the
            // receipts of its earlier chunk.
            std::map<std::string, const AssetRecord*> receipts;
            std::vector<std::shared_ptr<const BackupChunk>> held;
            for (const UUID& chunkID : chunkIDs) {
                std::shared_ptr<const BackupChunk> chunk = opened.catalog->chunk(chunkID, memo);
                if (!chunk || chunk->sourceLibraryID() != sourceLibraryID_ || chunk->destinationID() != destinationID)
                    continue;
                for (const auto& [key, receipt] : chunk->receipts()) receipts.emplace(receipt.id, &receipt);
                held.push_back(std::move(chunk));
            }
            UnfinishedChunkCopies copies;
            catalog_->readStoredCopies(sourceLibraryID_, destinationID, 1, [&](Catalog::StoredCopies& stored) {
                for (const auto& [id, receipt] : receipts) {
                    if (!stored.rows(id).empty()) continue;  // a complete chunk there counts it already
                    ++copies.assets;
                    copies.resources += static_cast<int64_t>(receipt->resources.size());
                    for (const ResourceFile& resource : receipt->resources) {
                        // The sizes come from the drive: a hostile one must not overflow the sum.
                        const int64_t size = std::max<int64_t>(0, resource.byteSize.value_or(0));
                        copies.bytes = size > std::numeric_limits<int64_t>::max() - copies.bytes
                                           ? std::numeric_limits<int64_t>::max()
                                           : copies.bytes + size;
                    }
                }
            });
            if (copies.assets > 0) result.emplace(destinationID, copies);
        } catch (const std::exception&) {
            // Offline, replaced or unreadable: the hub's own figures stand.
        }
    }
    return result;
}

std::optional<int64_t> StorageHub::averageStoredResourceBytes() {
    return catalog_->db().read([&](SQLiteDatabase& db) -> std::optional<int64_t> {
        auto s = db.prepare("SELECT COUNT(*) AS n, COALESCE(SUM(json_extract(record, '$.resource.byteSize')), 0) AS b\n"
                            "FROM resourceReplica WHERE sourceID = ?");
        s.bind(1, sourceLibraryID_.uuidString());
        if (!s.step() || s.isNull(0)) return std::nullopt;
        const int64_t count = s.int64(0);
        if (count <= 0) return std::nullopt;
        const int64_t bytes = s.isNull(1) ? 0 : s.int64(1);
        return bytes / count;
    });
}

} // namespace pelorin
