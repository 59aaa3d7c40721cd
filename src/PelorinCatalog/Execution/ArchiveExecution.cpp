#include "PelorinCatalog/Execution/ArchiveExecution.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Records/ExportJob.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <span>

namespace pelorin {

namespace {

[[noreturn]] void refuseArchive() { throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch); }
[[noreturn]] void chunkFails(BackupChunkError::Code code) { throw BackupChunkError(code); }

/// Runs `body`; a catalog write that found the drive full becomes the
/// drive-full condition of the destination `name`.
template <class Body>
void withDriveFullAsSpace(const std::string& name, Body&& body) {
    try {
        body();
    } catch (const SQLiteError& e) {
        if ((e.code() & 0xff) == SQLITE_FULL) throw NativeStorageError::insufficientSpace(name);
        throw;
    }
}

/// Runs `body` in one batch of the writer: its reads share the root's proof
/// and the folders, its publishes are made durable together before it
/// returns; the root is proven in full once more afterwards.
template <class Body>
auto inOneBatch(ArchiveWriter& writer, Body&& body) {
    writer.beginBatch();
    struct EndBatch {
        ArchiveWriter& writer;
        ~EndBatch() { writer.endBatch(); }
    } endBatch{writer};
    auto result = body();
    if (const ArchiveWriter::Committed committed = writer.commitBatch(); committed.error)
        std::rethrow_exception(committed.error);
    writer.endBatch();
    writer.validate();
    return result;
}

std::span<const uint8_t> manifestBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// The stored file has exactly its recorded size and SHA-256; `incomplete` otherwise.
void verifyArchivedResource(const ResourceFile& resource, ArchiveWriter& writer) {
    const ArchiveWriter::Published stored = writer.digest(*resource.relativePath);
    if (stored.byteSize != *resource.byteSize || stored.sha256 != *resource.sha256)
        chunkFails(BackupChunkError::Code::incomplete);
}

/// Every stored file of `record`, read one after another.
void verifyArchivedRecord(const AssetRecord& record, ArchiveWriter& writer) {
    if (!BackupChunk::hasVerifiedResources(record)) chunkFails(BackupChunkError::Code::incomplete);
    for (const ResourceFile& resource : record.resources) verifyArchivedResource(resource, writer);
}

} // namespace

namespace {

/// `verifyArchivedRecords` of the records `recordAt(0)` ... `recordAt(count - 1)`,
/// which the caller keeps where they are rather than copying them.
template <class RecordAt>
void verifyArchivedEach(std::size_t count, const RecordAt& recordAt, ArchiveWriter& writer) {
    // The checks in the order one thread would make them; a record without
    // verified resources is a check that fails, and nothing after it counts.
    std::vector<const ResourceFile*> checks;
    for (std::size_t r = 0; r < count; ++r) {
        const AssetRecord& record = recordAt(r);
        if (!BackupChunk::hasVerifiedResources(record)) {
            checks.push_back(nullptr);
            break;
        }
        for (const ResourceFile& resource : record.resources) checks.push_back(&resource);
    }
    const auto check = [&](std::size_t i) {
        const ResourceFile* resource = checks[i];
        if (!resource) chunkFails(BackupChunkError::Code::incomplete);
        verifyArchivedResource(*resource, writer);
    };

    // Checked on every core, taken in order. Every check before the first
    // failing one is still made, so the error passed on is the one the
    // checks made in order would have met first.
    constexpr std::size_t checksPerThread = 8;
    ProofPool::forEachIndex(checks.size(), checksPerThread, check);
}

/// Every receipt of `chunk`, checked as `verifyArchivedRecords` checks them in key order.
void verifyArchivedReceipts(const BackupChunk& chunk, ArchiveWriter& writer) {
    std::vector<const AssetRecord*> receipts;
    receipts.reserve(chunk.receipts().size());
    for (const auto& [id, record] : chunk.receipts()) receipts.push_back(&record);
    verifyArchivedEach(receipts.size(), [&](std::size_t i) -> const AssetRecord& { return *receipts[i]; }, writer);
}

} // namespace

void verifyArchivedRecords(const std::vector<AssetRecord>& records, ArchiveWriter& writer) {
    verifyArchivedEach(records.size(), [&](std::size_t i) -> const AssetRecord& { return records[i]; }, writer);
}

void verifyArchivedMetadata(const BackupChunk& chunk, ArchiveWriter& writer) {
    const auto& receipt = chunk.metadataSnapshot();
    if (!receipt) chunkFails(BackupChunkError::Code::incomplete);
    const ArchiveWriter::Published stored = writer.digest(receipt->relativePath());
    if (stored.byteSize != receipt->byteSize() || stored.sha256 != receipt->sha256())
        chunkFails(BackupChunkError::Code::incomplete);
}

ArchiveExecution::ArchiveExecution(Catalog& catalog, const ArchiveRoot::Access& access, ChunkRunCore core)
    : catalog_(catalog), access_(access), core_(std::move(core)) {}

std::string ArchiveExecution::manifestPath(const UUID& id, int64_t revision) {
    return "chunks/" + id.uuidString() + "/" + std::to_string(revision) + ".json";
}

std::string ArchiveExecution::admitDestination(const UUID& sourceLibraryID, const ArchiveRoot& root) {
    const auto identity = catalog_.archiveIdentity();
    if (!identity || !(*identity == root.identity)) refuseArchive();
    for (const StorageLocation& location : catalog_.storageLocations(sourceLibraryID)) {
        // The bookmark may have been refreshed since; the folder itself may not.
        if (location.root.identity == root.identity && location.root.volumeID == root.volumeID &&
            location.root.inode == root.inode)
            return location.name;
    }
    refuseArchive();
}

void ArchiveExecution::runArchived(const UUID& id, const UUID& sourceLibraryID, const ArchiveRoot& root,
                                   bool resumeInterrupted, const ScanStep& scan, const ExportStep& exportItems,
                                   const CaptureStep& captureMetadata, std::stop_token stop) {
    if (!(root.identity.sourceLibraryID == sourceLibraryID)) refuseArchive();
    const auto identity = catalog_.archiveIdentity();
    if (!identity || !(*identity == root.identity)) refuseArchive();
    const std::shared_ptr<const BackupChunk> admitted = catalog_.sharedChunk(id);
    if (!admitted || !(admitted->sourceLibraryID() == sourceLibraryID) ||
        !(admitted->destinationID() == root.identity.destinationID))
        refuseArchive();
    const std::string name = admitDestination(sourceLibraryID, root);

    withDriveFullAsSpace(name, [&] {
        withArchiveWriter(root, access_, ArchiveWriter::Options{name, stop}, [&](ArchiveWriter& writer) {
            ChunkRunSteps steps;
            steps.scan = [&] {
                writer.validate();
                return scan(admitted->assetIDs());
            };
            steps.exportItems = [&](const std::set<std::string>& ids, const ChunkRunSteps::ItemProven& proven) {
                exportAndRecord(*admitted, ids, writer, exportItems, proven);
            };
            steps.verify = [&](const std::set<std::string>& ids) {
                return inOneBatch(writer, [&] { return verifyStored(ids, writer); });
            };
            steps.captureMetadata = [&] { return captureMetadata(writer); };
            steps.metadataReceipt = [&](const std::string& path) {
                const ArchiveWriter::Published stored = writer.digest(path);
                return MetadataSnapshotReceipt(path, stored.byteSize, stored.sha256);
            };
            steps.publishCompletion = [&](const BackupChunk& completed, const std::string& manifest) {
                inOneBatch(writer, [&] {
                    publishManifest(completed, manifest, writer);
                    return true;
                });
            };
            // Under the lease this run already holds: a second lease would be refused.
            steps.repairLostCompletion = [&] {
                const std::optional<int64_t> next = revisionToRepair(id);
                if (!next || !manifestLinked(writer, id, *next)) return false;
                // Not cut short by a stop: the completion is already on the drive.
                reconcileWith(writer, id, *next, sourceLibraryID, root, {});
                return true;
            };
            steps.stop = stop;
            core_(ChunkRunRequest{id, sourceLibraryID, root.identity.destinationID, resumeInterrupted}, steps);
        });
    });
}

void ArchiveExecution::exportAndRecord(const BackupChunk& admitted, const std::set<std::string>& ids,
                                       ArchiveWriter& writer, const ExportStep& exportItems,
                                       const ChunkRunSteps::ItemProven& proven) {
    // Each item is checked, recorded and reported the moment it is stored,
    // so what a run proved stays proven when it ends before the rest.
    std::set<std::string> returned;
    exportItems(ids, writer, [&](std::vector<AssetRecord> stored) {
        // Reading a group's files back is most of the cost of recording it,
        // so they are all read on every core first and each outcome kept;
        // the receipts then follow in order, as if each file were read just
        // before its own, so the error met and the receipts kept before it
        // stay those of the checks one by one. Only the hand-over's own
        // thread reads on through a stop: a read that stopped elsewhere is
        // made again there.
        std::vector<std::exception_ptr> failed(stored.size());
        std::vector<char> stopped(stored.size(), 0);
        constexpr std::size_t recordsPerThread = 4;
        ProofPool::forEachIndex(stored.size(), recordsPerThread, [&](std::size_t i) {
            try {
                verifyArchivedRecord(stored[i], writer);
            } catch (const CancellationError&) {
                stopped[i] = 1;
            } catch (...) {
                failed[i] = std::current_exception();
            }
        });
        // One catalog transaction for the group; a receipt that fails is
        // undone alone, the ones before it are still committed.
        std::optional<DatabaseQueue::Group> oneWrite;
        if (stored.size() > 1) oneWrite.emplace(catalog_.db());
        std::vector<Catalog::PreparedExport> prepared = catalog_.prepareExported(std::move(stored));
        for (std::size_t i = 0; i < prepared.size(); ++i) {
            const AssetRecord& r = prepared[i].exported;
            if (!ids.contains(r.id) || !returned.insert(r.id).second) chunkFails(BackupChunkError::Code::incomplete);
            if (!admitted.matchesSource(r)) chunkFails(BackupChunkError::Code::sourceChanged);
            if (failed[i]) std::rethrow_exception(failed[i]);
            if (stopped[i]) verifyArchivedRecord(r, writer);
            // What the scan merge kept (a title today's database copy could not
            // give, say) stays: only the stored copies come from the export. The
            // record comes back as the verify step reads it, so an equal receipt
            // is not written twice.
            const ExportJob verified{r.id, ExportState::verified, 0, std::nullopt, std::nullopt};
            proven(catalog_.storeExported(std::move(prepared[i]), verified));
        }
        if (oneWrite) oneWrite->commit();
    });
    if (returned != ids) chunkFails(BackupChunkError::Code::incomplete);
}

std::vector<AssetRecord> ArchiveExecution::verifyStored(const std::set<std::string>& ids, ArchiveWriter& writer) {
    // A std::set is already in ascending byte order.
    std::vector<AssetRecord> records;
    records.reserve(ids.size());
    for (std::optional<AssetRecord>& record : catalog_.assets(std::vector<std::string>(ids.begin(), ids.end()))) {
        if (!record) chunkFails(BackupChunkError::Code::incomplete);
        records.push_back(std::move(*record));
    }
    verifyArchivedRecords(records, writer);
    return records;
}

void ArchiveExecution::publishManifest(const BackupChunk& chunk, const std::string& text, ArchiveWriter& writer) {
    verifyArchivedReceipts(chunk, writer);
    verifyArchivedMetadata(chunk, writer);
    writer.validate();
    const auto limit = BackupChunk::maximumManifestBytes(static_cast<int64_t>(chunk.members().size()));
    if (static_cast<int64_t>(text.size()) > limit)
        throw ChunkRecordLimitError::writing(chunk.name(), static_cast<int64_t>(text.size()), limit);
    writer.write(manifestBytes(text), manifestPath(chunk.id(), chunk.revision()), ArchiveWriter::ExistingFilePolicy::refuse);
}

BackupChunk ArchiveExecution::readManifest(ArchiveWriter& writer, const UUID& id, int64_t revision,
                                           int64_t maximumBytes) {
    const auto limit = std::clamp<int64_t>(maximumBytes, 1, ArchiveWriter::maxLargeReadBytes);
    const std::string path = manifestPath(id, revision);
    std::vector<uint8_t> bytes;
    try {
        bytes = writer.readLarge(path, limit);
    } catch (const ArchiveIdentityError& e) {
        // Refused for its size, it is told as a record too large to read,
        // not as a damaged file.
        if (e.kind() != ArchiveIdentityError::Kind::invalidIdentity) throw;
        std::optional<int64_t> size;
        try {
            size = writer.fileSize(path);
        } catch (const std::exception&) {
        }
        if (size && *size > limit) throw ChunkRecordLimitError::reading(*size, limit);
        throw;
    }
    return JsonCoding<BackupChunk>::decodeText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

BackupChunk ArchiveExecution::loadChunk(const ArchiveRoot& root, const UUID& id, int64_t revision,
                                        int64_t maximumBytes, const ArchiveRoot::Access& access,
                                        std::stop_token stop) {
    if (revision < 1) chunkFails(BackupChunkError::Code::invalidManifest);
    BackupChunk chunk = withArchiveWriter(root, access, ArchiveWriter::Options{{}, stop}, [&](ArchiveWriter& writer) {
        return readManifest(writer, id, revision, maximumBytes);
    });
    if (!(chunk.id() == id) || chunk.revision() != revision || chunk.state() != BackupChunk::State::complete ||
        !(chunk.sourceLibraryID() == root.identity.sourceLibraryID) ||
        !(chunk.destinationID() == root.identity.destinationID))
        chunkFails(BackupChunkError::Code::invalidManifest);
    return chunk;
}

void ArchiveExecution::reconcileArchivedCompletion(const UUID& id, int64_t revision, const UUID& sourceLibraryID,
                                                   const ArchiveRoot& root, std::stop_token stop) {
    if (revision < 1 || !(root.identity.sourceLibraryID == sourceLibraryID)) refuseArchive();
    const std::string name = admitDestination(sourceLibraryID, root);

    withDriveFullAsSpace(name, [&] {
        withArchiveWriter(root, access_, ArchiveWriter::Options{name, stop}, [&](ArchiveWriter& writer) {
            reconcileWith(writer, id, revision, sourceLibraryID, root, stop);
        });
    });
}

void ArchiveExecution::reconcileWith(ArchiveWriter& writer, const UUID& id, int64_t revision,
                                     const UUID& sourceLibraryID, const ArchiveRoot& root, std::stop_token stop) {
    throwIfCancelled(stop);
    // The catalog's chunk is read first only for its item count, which
    // bounds how much of the manifest (outside input) is read at all.
    const std::optional<BackupChunk> stored = catalog_.chunk(id);
    if (!stored) chunkFails(BackupChunkError::Code::invalidManifest);
    const BackupChunk archived = readManifest(
        writer, id, revision, BackupChunk::maximumManifestBytes(static_cast<int64_t>(stored->members().size())));
    if (!(archived.id() == id) || archived.revision() != revision ||
        archived.state() != BackupChunk::State::complete || archived.schemaVersion() != 2 ||
        !(archived.sourceLibraryID() == sourceLibraryID) ||
        !(archived.destinationID() == root.identity.destinationID) || !stored->hasSameScope(archived))
        chunkFails(BackupChunkError::Code::invalidManifest);
    const bool same = *stored == archived;
    // The completion's manifest was linked but the catalog write that
    // carried it was not committed.
    const bool lostCompletion = stored->state() == BackupChunk::State::running &&
                                archived.revision() == stored->revision() + 1 &&
                                stored->receipts() == archived.receipts();
    if (!same && !lostCompletion) chunkFails(BackupChunkError::Code::invalidManifest);
    verifyArchivedReceipts(archived, writer);
    verifyArchivedMetadata(archived, writer);
    throwIfCancelled(stop);
    writer.validate();
    catalog_.saveChunk(archived);
}

bool ArchiveExecution::manifestLinked(ArchiveWriter& writer, const UUID& id, int64_t revision) {
    try {
        writer.fileSize(manifestPath(id, revision));
        return true;
    } catch (const FileSystemError& e) {
        if (e.code() == ENOENT) return false;
        throw;
    }
}

std::optional<int64_t> ArchiveExecution::revisionToRepair(const UUID& id) {
    // Shared with the catalog rather than copied: only two fields are read,
    // at the start of every month's run.
    const std::shared_ptr<const BackupChunk> stored = catalog_.sharedChunk(id);
    if (!stored || stored->state() != BackupChunk::State::running || stored->revision() >= BackupChunk::maximumRevision)
        return std::nullopt;
    return stored->revision() + 1;
}

bool ArchiveExecution::repairLostCompletion(const UUID& id, const UUID& sourceLibraryID, const ArchiveRoot& root,
                                            std::stop_token stop) {
    const std::optional<int64_t> next = revisionToRepair(id);
    if (!next) return false;
    const bool linked = withArchiveWriter(root, access_, ArchiveWriter::Options{{}, stop},
                                          [&](ArchiveWriter& writer) { return manifestLinked(writer, id, *next); });
    if (!linked) return false;
    reconcileArchivedCompletion(id, *next, sourceLibraryID, root, stop);
    return true;
}

} // namespace pelorin
