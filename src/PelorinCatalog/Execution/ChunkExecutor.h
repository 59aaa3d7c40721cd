#pragma once
// Carries one backup chunk through its whole life on one catalog: from
// planned, paused or failed to running, through the caller's scan, export and
// verify steps, one saved receipt per item, the caller's metadata capture, to
// complete in one catalog write together with the caller's publishing step.
// Every state change is saved the moment it is made, and so is each receipt
// the export reports as it goes. A run that takes over a chunk exports only
// the members without a stored receipt: the verify step still checks every
// stored file, and a receipt kept unchanged is not written again. Any failure after the
// start leaves the stored chunk paused (the run was cancelled) or failed (any
// other error), so an interrupted chunk is always found in a known state.
//
// The failure rule touches the chunk only when the catalog still holds it
// running at the revision this run saved last: the re-loaded chunk, never the
// one in memory, is paused or failed, so a receipt or completion made in
// memory but not saved is never written by it. When the completion failed
// after publishing began, the caller's `repairLostCompletion` runs first: a
// completion that reached the destination although its catalog write did not
// is stored rather than contradicted by a failed revision.
//
// A full destination stays the drive-full condition: when the step error is
// NativeStorageError `insufficientSpace` (or SQLite's "disk full") and the
// failure rule's own read or save fails too, as it will on a full drive, the
// drive-full error is the one reported.
//
// Cost: one JSON round trip of the chunk's records, one catalog read per item
// for the merge, one write for all records, one for the job queue, and one
// catalog write per receipt whose cost does not grow with the chunk (the
// chunk is kept in memory and advanced one receipt at a time, which is what
// the catalog stores as a single journal row).
//
// Ownership and threads: the catalog and the clock must outlive the executor.
// `run` may be called from any thread; runs of different chunks may overlap
// (each runs on its caller's thread and calls its own steps one at a time),
// while a second run of a chunk this executor is running is refused at once.
// The executor's mutex guards only the set of running ids and is never held
// while a step or the catalog is called.

#include "PelorinCatalog/Execution/ChunkRunSteps.h"
#include "PelorinCore/Foundation/UUID.h"

#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace pelorin {

class Catalog;
class WallClock;

class ChunkExecutor {
public:
    ChunkExecutor(Catalog& catalog, const WallClock& clock);
    ChunkExecutor(const ChunkExecutor&) = delete;
    ChunkExecutor& operator=(const ChunkExecutor&) = delete;

    /// Runs chunk `request.id` with `steps` (every step but
    /// `metadataReceipt` and `repairLostCompletion` must be set). Errors:
    /// BackupChunkError `invalidManifest` when this executor is running the
    /// chunk already, or the chunk is missing or of another library or
    /// destination (nothing changed); `invalidTransition` for a chunk stored
    /// running without `resumeInterrupted`, or complete (nothing changed);
    /// catalog errors before the start, chunk as last saved. After the start:
    /// CancellationError (chunk paused); `sourceChanged` for a scan missing,
    /// doubling or changing a member; `incomplete` for an export or verify
    /// that does not account for every member, or a snapshot receipt of
    /// another path, or an export reporting an item it was not given or one
    /// twice; the steps' and the chunk's own errors unchanged (chunk
    /// failed).
    void run(const ChunkRunRequest& request, const ChunkRunSteps& steps);

    /// This executor's run as the core an archived run plugs in.
    ChunkRunCore core();

    /// Whether a run on this executor is running chunk `id` now.
    bool isRunning(const UUID& id) const;

    /// The records of `scanned` that belong to `chunk`, in the form the
    /// shared coding reproduces, when they are exactly one per member and
    /// every one still matches its member; nothing otherwise.
    static std::optional<std::vector<AssetRecord>> matchingScan(const BackupChunk& chunk,
                                                                std::vector<AssetRecord> scanned);

private:
    struct Attempt;
    void admit(const UUID& id);
    void release(const UUID& id);
    void runStarted(Attempt& attempt, const ChunkRunSteps& steps);
    void matchScan(Attempt& attempt, std::vector<AssetRecord> scanned);
    /// Records and saves `record` as its member's receipt unless an equal one is kept.
    void keepReceipt(Attempt& attempt, const AssetRecord& record);
    void complete(Attempt& attempt, const ChunkRunSteps& steps);
    void recordFailure(const Attempt& attempt, const ChunkRunSteps& steps, std::exception_ptr stepError);

    Catalog& catalog_;
    const WallClock& clock_;
    mutable std::mutex mutex_;
    std::set<UUID> active_;  // guarded by mutex_
};

} // namespace pelorin
