#pragma once
// Runs one stored backup plan onto its destination archive: walks the plan's
// month slots in run order, turns each unfinished slot into a chunk stored in
// the destination's archive catalog, runs the chunk through the chunk
// resource coordinator with a metered copy of the photo library, copies each
// completed chunk into the hub catalog and saves the plan after every slot
// change. Progress (phase, slot, counts, bytes, waits for this computer's
// disk, active time) is reported through the callback, and every run ends as
// complete, paused (stopped), drive full or failed with a sentence.
//
// An unfinished chunk whose items were edited or removed in the library
// since it was planned would fail at every run: a run that finds its slot's
// chunk so plans the month again as the library holds it now, carrying over
// the receipts of the items still as they were, so only the changed items
// and those never proven are copied. The earlier chunk is ended there and
// then, and the drive keeps none of its files but those carried over: each
// current file of the month lies on the drive once.
//
// A plan save that fails never stops the run, but the run is complete only
// once the plan saved as complete: otherwise it ends as failed, so a screen
// never shows success that the stored plan contradicts.
//
// A finished slot's chunk is copied into the hub catalog on a thread of its
// own while the run goes on with the next slot: at most one such import is
// under way, they happen in slot order, and the slot is saved complete (by
// the run's thread) only once its import succeeded. An import that fails
// ends the run as failed for its slot. However else the run ends, it first
// waits for the import, so a slot imported is a slot saved complete and the
// run's end is reported only after it. A run killed meanwhile leaves the
// slot with its chunk complete on the drive; the next run imports it again.
//
// Ownership and threads: the hub, the source, the clocks and the access
// services must outlive the runner. At most one run exists at a time; it runs
// on the runner's own std::jthread with a stop source of its own, and its hub
// import (std::async) ends before it does. The hub is called from both at
// once, as BackupHub allows. Every public operation may be called from any
// thread (the progress callback included, which runs on the run's thread and
// may read `currentProgress`). Destroying the runner stops a run and waits
// for it.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Execution/BackupHub.h"
#include "PelorinCatalog/Execution/BackupProgress.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCore/Backup/BackupClock.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace pelorin {

class WallClock;

class BackupRunner {
public:
    /// `clock` measures waits and active time; `systemClock` dates new chunks
    /// and snapshots; `exporter` moves each resource into the archive (in the
    /// program: `archiveResourceExporter`).
    BackupRunner(BackupHub& hub, NativeBackupSource& source, std::optional<InternalDiskGuard> diskGuard,
                 std::shared_ptr<const VolumeSpaceProvider> spaceProvider, BackupClock clock,
                 const WallClock& systemClock, const ArchiveRoot::Access& access, ResourceExporter exporter,
                 RunnerActivity::ProgressReport onProgress);
    ~BackupRunner();
    BackupRunner(const BackupRunner&) = delete;
    BackupRunner& operator=(const BackupRunner&) = delete;

    /// How far each chunk's staging runs ahead of its publishes (the
    /// progress clock is the runner's own whatever `lookahead.clock` says);
    /// by default ChunkResourceCoordinator::Lookahead::forThisComputer().
    /// Used by the chunks started after the call.
    void setLookahead(ChunkResourceCoordinator::Lookahead lookahead);

    /// A wait in progress uses the new guard from its next poll on.
    void setDiskGuard(std::optional<InternalDiskGuard> guard);
    std::optional<InternalDiskGuard> currentDiskGuard() const;
    bool isRunning() const;
    BackupProgress currentProgress() const;

    /// Starts a run of the stored plan: true when a run began; false for a
    /// plan that is missing, complete or continued. NativeStorageError `busy`
    /// while a run exists that has not yet reported its end (one that has is
    /// waited for); the hub catalog's read error passes on.
    bool start(const UUID& planID);
    /// Asks the run, if any, to stop; it then records itself as paused.
    void pause();
    /// Returns once no run exists.
    void waitUntilIdle();

    /// The estimated seconds left: nothing before 20 copied resources and 30
    /// seconds of active time, or when no items remain.
    static std::optional<double> etaSeconds(const BackupProgress& progress);

    /// The sentence a plan stores when its destination reached the reserve.
    static std::string driveFullSentence(const std::string& destinationName);

private:
    struct Walk;
    void run(const UUID& planID, std::stop_token stop);
    void walkSlots(Walk& walk, std::stop_token stop);
    /// Works slot `index`, at `position` of the run order, to its end.
    void workSlot(Walk& walk, size_t position, size_t index, std::stop_token stop);
    /// Plans the slot's pending items as a new chunk, stored with the
    /// receipts `earlier` (the slot's previous chunk, if any) holds for items
    /// still as planned, and points the slot at it; `earlier` is ended first
    /// and its files that no carried receipt names are removed. False when
    /// nothing is pending: the slot is then finished as empty or already
    /// stored.
    bool planChunk(Walk& walk, BackupPlan::Slot& slot, const BackupChunk* earlier, std::stop_token stop);
    void executeChunk(Walk& walk, BackupPlan::Slot& slot, const BackupChunk& chunk, std::stop_token stop);
    /// Reads the slot's completed chunk from the drive and starts its import
    /// into the hub, once the import before it has been awaited. `started`,
    /// the chunk the slot was worked with, is let go by the import.
    void finishSlot(Walk& walk, size_t index, const UUID& chunkID, std::shared_ptr<const BackupChunk> started);
    /// Waits for the hub import under way, if any; never throws. Once it
    /// succeeded its slot is saved complete; once it failed, the walk keeps
    /// its error, the run's slot becomes the import's, and the later slot the
    /// run was working on is left paused for the next run.
    void awaitImport(Walk& walk);
    void recordOutcome(Walk& walk, std::exception_ptr error, bool cancelled);
    /// Reports how the run ended; from then on a start waits for the run's
    /// thread to let go instead of refusing as busy.
    void tellOutcome(const std::function<void(BackupProgress&)>& change);
    /// Saves the plan; gives false (and goes on) when the save failed.
    bool savePlan(const BackupPlan& plan);
    void ended();

    BackupHub& hub_;
    NativeBackupSource& source_;
    const WallClock& systemClock_;
    ArchiveRoot::Access access_;
    const ResourceExporter exporter_;
    RunnerActivity activity_;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    bool running_ = false;  // guarded by mutex_
    bool told_ = false;     // the run has reported its end; guarded by mutex_
    std::jthread thread_;   // guarded by mutex_
    std::optional<ChunkResourceCoordinator::Lookahead> lookahead_; // guarded by mutex_
};

} // namespace pelorin
