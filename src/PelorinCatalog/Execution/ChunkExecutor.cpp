#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Execution/ProofPool.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Layout/BackupMerge.h"

#include <sqlite3.h>

#include <cstddef>
#include <optional>

namespace pelorin {

namespace {

[[noreturn]] void chunkRefused(BackupChunkError::Code code) { throw BackupChunkError(code); }

bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool isDriveFull(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const NativeStorageError& e) {
        return e.code() == NativeStorageError::Code::insufficientSpace;
    } catch (const SQLiteError& e) {
        return (e.code() & 0xff) == SQLITE_FULL;
    } catch (...) {
        return false;
    }
}

std::set<std::string> idsOf(const std::vector<AssetRecord>& records) {
    std::set<std::string> ids;
    for (const AssetRecord& r : records) ids.insert(r.id);
    return ids;
}

} // namespace

/// What one run knows beyond its arguments: the chunk as this run holds it
/// and the revision it saved last.
struct ChunkExecutor::Attempt {
    UUID id;
    BackupChunk chunk;
    int64_t expectedRevision = 0;
    /// Whether the completing write (with its publishing step) was begun.
    bool publishing = false;
};

ChunkExecutor::ChunkExecutor(Catalog& catalog, const WallClock& clock) : catalog_(catalog), clock_(clock) {}

ChunkRunCore ChunkExecutor::core() {
    return [this](const ChunkRunRequest& request, const ChunkRunSteps& steps) { run(request, steps); };
}

bool ChunkExecutor::isRunning(const UUID& id) const {
    std::lock_guard lock(mutex_);
    return active_.contains(id);
}

void ChunkExecutor::admit(const UUID& id) {
    std::lock_guard lock(mutex_);
    if (!active_.insert(id).second) chunkRefused(BackupChunkError::Code::invalidManifest);
}

void ChunkExecutor::release(const UUID& id) {
    std::lock_guard lock(mutex_);
    active_.erase(id);
}

void ChunkExecutor::run(const ChunkRunRequest& request, const ChunkRunSteps& steps) {
    // Admission comes first and holds the id before the catalog is read, so a
    // second run of the chunk cannot slip in between the read and the start.
    admit(request.id);
    struct Release {
        ChunkExecutor& executor;
        const UUID& id;
        ~Release() { executor.release(id); }
    } release{*this, request.id};

    std::optional<BackupChunk> loaded = catalog_.chunk(request.id);
    if (!loaded || !(loaded->sourceLibraryID() == request.sourceLibraryID) ||
        !(loaded->destinationID() == request.destinationID))
        chunkRefused(BackupChunkError::Code::invalidManifest);
    Attempt attempt{request.id, std::move(*loaded)};

    if (attempt.chunk.state() == BackupChunk::State::running) {
        if (!request.resumeInterrupted) chunkRefused(BackupChunkError::Code::invalidTransition);
        attempt.chunk.pause();
        catalog_.saveChunk(attempt.chunk);
    }
    attempt.chunk.begin();
    catalog_.saveChunk(attempt.chunk);
    attempt.expectedRevision = attempt.chunk.revision();

    try {
        runStarted(attempt, steps);
    } catch (...) {
        recordFailure(attempt, steps, std::current_exception());
    }
}

void ChunkExecutor::runStarted(Attempt& attempt, const ChunkRunSteps& steps) {
    throwIfCancelled(steps.stop);
    matchScan(attempt, steps.scan());

    const std::set<std::string> ids = attempt.chunk.assetIDs();
    // A member whose receipt an earlier run of this chunk stored is not
    // exported again; the check of every stored file below still covers it.
    std::set<std::string> pending;
    for (const std::string& id : ids)
        if (!attempt.chunk.receipts().contains(id)) pending.insert(id);
    std::set<std::string> reported;
    steps.exportItems(pending, [&](const AssetRecord& record) {
        if (!pending.contains(record.id) || !reported.insert(record.id).second)
            chunkRefused(BackupChunkError::Code::incomplete);
        // Kept even when a stop is pending: the item is stored and proven.
        keepReceipt(attempt, record);
    });
    throwIfCancelled(steps.stop);
    if (!catalog_.finishChunkIfVerified(ids)) chunkRefused(BackupChunkError::Code::incomplete);

    const std::vector<AssetRecord> verified = steps.verify(ids);
    if (verified.size() != attempt.chunk.members().size() || idsOf(verified) != ids)
        chunkRefused(BackupChunkError::Code::incomplete);
    for (const AssetRecord& record : verified) {
        throwIfCancelled(steps.stop);
        keepReceipt(attempt, record);
    }
    complete(attempt, steps);
}

void ChunkExecutor::keepReceipt(Attempt& attempt, const AssetRecord& record) {
    // A receipt already stored as it is stays as it is: nothing is written.
    const auto& receipts = attempt.chunk.receipts();
    if (const auto kept = receipts.find(record.id); kept != receipts.end() && kept->second == record) return;
    // The chunk in memory is the one saved last, advanced by one receipt:
    // the catalog stores that as one journal row and compares only it.
    // Most often the record is the one the catalog has just stored for the
    // item, already as the coding reproduces it: copying it through the
    // coding again, once per receipt on the one thread that keeps them all,
    // took an eighth of that thread.
    if (catalog_.isReproduced(record)) attempt.chunk.recordVerifiedAsReproduced(record);
    else attempt.chunk.recordVerified(record);
    catalog_.saveChunk(attempt.chunk);
    attempt.expectedRevision = attempt.chunk.revision();
}

std::optional<std::vector<AssetRecord>> ChunkExecutor::matchingScan(const BackupChunk& chunk,
                                                                    std::vector<AssetRecord> scanned) {
    const std::set<std::string> ids = chunk.assetIDs();
    std::vector<AssetRecord> kept;
    kept.reserve(chunk.members().size());
    for (AssetRecord& r : scanned) {
        if (ids.contains(r.id)) kept.push_back(std::move(r));
    }
    // Matched and stored in the form the shared coding reproduces, as the
    // chunk's own members are: each record round trips on its own, as a
    // member does, a month's thousands of them on every core.
    ProofPool::forEachIndex(kept.size(), 32, [&](std::size_t i) {
        kept[i] = jsonReproduction(kept[i]);
    });
    if (kept.size() != chunk.members().size() || idsOf(kept) != ids) return std::nullopt;
    for (const AssetRecord& r : kept) {
        if (!chunk.matchesSource(r)) return std::nullopt;
    }
    return kept;
}

void ChunkExecutor::matchScan(Attempt& attempt, std::vector<AssetRecord> scanned) {
    const BackupChunk& chunk = attempt.chunk;
    const std::set<std::string> ids = chunk.assetIDs();
    std::optional<std::vector<AssetRecord>> kept = matchingScan(chunk, std::move(scanned));
    if (!kept) chunkRefused(BackupChunkError::Code::sourceChanged);
    // The reads, the records and the jobs share one transaction rather than
    // one each per item; nothing is written unless every member matches.
    DatabaseQueue::Group oneTransaction(catalog_.db());
    // The members' stored records in one read rather than one read each,
    // in the order of the scan they are merged with.
    std::vector<std::string> order;
    order.reserve(kept->size());
    for (const AssetRecord& r : *kept) order.push_back(r.id);
    const std::vector<std::optional<AssetRecord>> earlier = catalog_.assets(order);
    // Merged in place: an item the catalog does not hold yet is its scanned
    // record as it is, which is not copied.
    std::vector<AssetRecord>& merged = *kept;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        if (!earlier[i]) continue;
        AssetRecord one = BackupMerge::merge(merged[i], earlier[i]);
        // An item edited again keeps its earlier edit's copied files in the
        // merge, beside this edit's: the chunk copies the item as it is now,
        // and its export replaces the stored files with exactly these, so the
        // earlier edit's entries stay out of the chunk's record. Without this
        // every run of the month stopped as though the library had changed.
        if (!chunk.matchesSource(one)) one.resources = std::move(merged[i].resources);
        merged[i] = std::move(one);
    }
    for (const AssetRecord& r : merged) {
        if (!chunk.matchesSource(r)) chunkRefused(BackupChunkError::Code::sourceChanged);
    }
    catalog_.upsert(merged);
    // A std::set is already in ascending byte order.
    catalog_.enqueue(std::vector<std::string>(ids.begin(), ids.end()));
    oneTransaction.commit();
}

void ChunkExecutor::complete(Attempt& attempt, const ChunkRunSteps& steps) {
    const std::string path = steps.captureMetadata();
    throwIfCancelled(steps.stop);
    if (steps.metadataReceipt) {
        const MetadataSnapshotReceipt receipt = steps.metadataReceipt(path);
        if (receipt.relativePath() != path) chunkRefused(BackupChunkError::Code::incomplete);
        attempt.chunk.complete(receipt, Date::now(clock_));
    } else {
        attempt.chunk.complete(path, Date::now(clock_));
    }
    attempt.publishing = true;
    const BackupChunk& completed = attempt.chunk;
    // Nothing after this save reads the chunk in memory (a failure reads the
    // stored one): the catalog keeps it rather than a copy.
    catalog_.saveChunkPublishing(std::move(attempt.chunk),
                                 [&](const std::string& manifest) { steps.publishCompletion(completed, manifest); });
}

void ChunkExecutor::recordFailure(const Attempt& attempt, const ChunkRunSteps& steps, std::exception_ptr stepError) {
    const bool driveFull = isDriveFull(stepError);
    try {
        if (attempt.publishing && steps.repairLostCompletion) {
            // A repair that cannot be made leaves the failure to be recorded;
            // the next run's start tries again while the chunk is running.
            bool repaired = false;
            try {
                repaired = steps.repairLostCompletion();
            } catch (...) {
            }
            if (repaired) return;
        }
        std::optional<BackupChunk> stored = catalog_.chunk(attempt.id);
        if (stored && stored->revision() == attempt.expectedRevision &&
            stored->state() == BackupChunk::State::running) {
            if (isCancellation(stepError)) stored->pause();
            else stored->fail();
            catalog_.saveChunk(*stored);
        }
    } catch (...) {
        if (!driveFull) throw;
    }
    std::rethrow_exception(stepError);
}

} // namespace pelorin
