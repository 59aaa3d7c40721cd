#include "PelorinCatalog/Execution/BackupRunner.h"

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/Execution/ChunkSidecars.h"
#include "PelorinCatalog/Execution/MeteredSource.h"
#include "PelorinCatalog/Execution/StagedResource.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sqlite3.h>

namespace pelorin {

namespace {

using SlotState = BackupPlan::Slot::State;
using Phase = BackupProgress::Phase;

bool isFinished(const BackupPlan::Slot& slot) { return BackupPlan::Slot::isFinished(slot.state); }

int64_t resourceCount(const BackupChunk& chunk) {
    int64_t total = 0;
    for (const AssetRecord& member : chunk.members()) total += static_cast<int64_t>(member.resources.size());
    return total;
}

/// Stores a new chunk in the drive's own catalog, which lives on the drive:
/// a full drive met there is the drive-full condition of `name`. A chunk
/// given as an rvalue is kept by the catalog rather than copied.
template <class Chunk>
void saveOnDrive(Catalog& catalog, Chunk&& chunk, const std::string& name) {
    try {
        catalog.saveChunk(std::forward<Chunk>(chunk));
    } catch (const SQLiteError& e) {
        if ((e.code() & 0xff) == SQLITE_FULL) throw NativeStorageError::insufficientSpace(name);
        throw;
    }
}

/// A staged resource that counts into the run's progress once it is
/// published. Counting at the download would count files staged ahead and
/// then discarded (the drive filled up, the run stopped) that never reached
/// the drive, and again when a later run downloads them once more.
class PublishCountingResource final : public StagedResource {
public:
    PublishCountingResource(std::unique_ptr<StagedResource> staged, RunnerActivity& activity)
        : staged_(std::move(staged)), activity_(activity) {}

    std::int64_t byteSize() const override { return staged_->byteSize(); }
    bool needsProof() const override { return staged_->needsProof(); }
    void prove(std::stop_token stop) override { staged_->prove(stop); }
    void prepare(const std::string& relativePath, ArchiveWriter& writer, std::stop_token stop) override {
        staged_->prepare(relativePath, writer, stop);
    }
    ResourceFile publish(const std::string& relativePath, ArchiveWriter& writer,
                         ArchiveWriter::ExistingFilePolicy policy, std::stop_token stop) override {
        ResourceFile stored = staged_->publish(relativePath, writer, policy, stop);
        activity_.recordCopied(stored.byteSize.value_or(0));
        return stored;
    }

private:
    std::unique_ptr<StagedResource> staged_;
    RunnerActivity& activity_;
};

/// The receipts `earlier` holds for members of `chunk` that are still the
/// items `earlier` planned.
std::vector<const AssetRecord*> carriedReceipts(const BackupChunk& chunk, const BackupChunk& earlier) {
    std::vector<const AssetRecord*> carried;
    for (const AssetRecord& member : chunk.members()) {
        const auto receipt = earlier.receipts().find(member.id);
        if (receipt != earlier.receipts().end() && earlier.matchesSource(member) &&
            chunk.matchesSource(receipt->second))
            carried.push_back(&receipt->second);
    }
    return carried;
}

/// Gives `chunk`, just stored as planned, the `carried` receipts of the
/// chunk before it, and stores it paused.
void carryReceipts(Catalog& catalog, BackupChunk& chunk, const std::vector<const AssetRecord*>& carried,
                   const std::string& name) {
    if (carried.empty()) return;
    chunk.begin();
    saveOnDrive(catalog, chunk, name);
    for (const AssetRecord* receipt : carried) {
        chunk.recordVerified(*receipt);
        saveOnDrive(catalog, chunk, name);
    }
    chunk.pause();
    saveOnDrive(catalog, chunk, name);
}

/// Ends `earlier`, the chunk of a month now planned again, so that the drive
/// keeps nothing of it but what the new chunk takes over: every file of it
/// that no `carried` receipt names goes (earlier versions of edited items,
/// files published without a receipt yet, which the new chunk copies again,
/// and the temporary files of a run killed while writing), and the chunk is
/// stored failed, so nothing resumes it. Done before the new chunk exists:
/// a run cut short here leaves the slot on `earlier`, which the next run
/// plans again from the files that stayed.
void retireChunk(const OpenedArchive& archive, const ArchiveRoot::Access& access, const BackupChunk& earlier,
                 const std::vector<const AssetRecord*>& carried, std::stop_token stop) {
    std::set<std::string> kept;
    for (const AssetRecord* receipt : carried)
        for (const ResourceFile& file : receipt->resources)
            if (file.relativePath) kept.insert(*file.relativePath);
    withArchiveWriter(archive.location.root, access, {archive.location.name, stop}, [&](ArchiveWriter& writer) {
        // A receipt carried into `earlier` names a file in the folder of the
        // chunk before it.
        for (const auto& [key, receipt] : earlier.receipts())
            for (const ResourceFile& file : receipt.resources)
                if (file.relativePath && !kept.contains(*file.relativePath)) writer.removeStored(*file.relativePath);
        writer.removeAllBut("resources/" + earlier.id().uuidString(), kept);
        writer.sweepLeftovers("chunks/" + earlier.id().uuidString());
    });
    if (earlier.state() == BackupChunk::State::failed) return;
    BackupChunk ended = earlier;
    if (ended.state() != BackupChunk::State::running) {
        ended.begin();
        saveOnDrive(*archive.catalog, ended, archive.location.name);
    }
    ended.fail();
    saveOnDrive(*archive.catalog, ended, archive.location.name);
}

} // namespace

/// A finished slot's chunk on its way into the hub catalog.
struct HubImport {
    size_t slot;
    int64_t backedUpAssetCount;
    std::future<void> done;  // of std::async: its end is awaited whatever way the walk ends
};

/// One run's plan, its open destination, the slot it is working on and the
/// hub import of the slot before, while that runs.
struct BackupRunner::Walk {
    BackupPlan plan;
    std::optional<OpenedArchive> archive;
    std::optional<size_t> currentSlot;
    std::optional<HubImport> importing;
    /// The failure of an import, which ends the run for its slot. Never a
    /// stop's doing: the import does not heed one.
    std::exception_ptr importError;
    /// The drive's name once it is open, kept after it is let go: a failure
    /// about what is on it is told by that name.
    std::optional<std::string> destinationName;
    /// Whether this run has begun to change the drive (a chunk planned,
    /// retired or executed), which the sentence of a failure tells.
    bool changedDrive = false;
};

BackupRunner::BackupRunner(BackupHub& hub, NativeBackupSource& source, std::optional<InternalDiskGuard> diskGuard,
                           std::shared_ptr<const VolumeSpaceProvider> spaceProvider, BackupClock clock,
                           const WallClock& systemClock, const ArchiveRoot::Access& access,
                           ResourceExporter exporter, RunnerActivity::ProgressReport onProgress)
    : hub_(hub), source_(source), systemClock_(systemClock), access_(access), exporter_(std::move(exporter)),
      activity_(std::move(diskGuard), std::move(spaceProvider), clock, std::move(onProgress)) {}

BackupRunner::~BackupRunner() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex_);
        thread = std::move(thread_);
    }
    // The jthread asks the run to stop and waits for it.
}

void BackupRunner::setDiskGuard(std::optional<InternalDiskGuard> guard) { activity_.setDiskGuard(std::move(guard)); }

void BackupRunner::setLookahead(ChunkResourceCoordinator::Lookahead lookahead) {
    std::lock_guard lock(mutex_);
    lookahead_ = lookahead;
}
std::optional<InternalDiskGuard> BackupRunner::currentDiskGuard() const { return activity_.currentDiskGuard(); }
BackupProgress BackupRunner::currentProgress() const { return activity_.currentProgress(); }

bool BackupRunner::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<double> BackupRunner::etaSeconds(const BackupProgress& p) {
    if (p.totalCopied < 20 || !(p.activeSeconds >= 30.0) || p.remainingAssets <= 0) return std::nullopt;
    const double left = std::max(
        0.0, static_cast<double>(p.remainingAssets) * p.resourcesPerAsset - static_cast<double>(p.resourcesDone));
    const double rate = static_cast<double>(p.totalCopied) / p.activeSeconds;
    return left / rate;
}

std::string BackupRunner::driveFullSentence(const std::string& destinationName) {
    return "\u201C" + destinationName +
           "\u201D is full (it reached the space you asked Pelorin to keep free). Connect another drive and continue "
           "there, or free space on this one and resume.";
}

bool BackupRunner::start(const UUID& planID) {
    std::unique_lock lock(mutex_);
    // Whoever heard the last run end may start the next at once, while that
    // run's thread still lets go of its drive: wait for it rather than refuse.
    idle_.wait(lock, [this] { return !running_ || !told_; });
    if (running_) throw NativeStorageError(NativeStorageError::Code::busy);
    const std::optional<BackupPlan> plan = hub_.catalog().backupPlan(planID);
    if (!plan || !plan->isOpen()) return false;
    activity_.update(
        [&](BackupProgress& p) {
            p = BackupProgress{};
            p.planID = plan->id();
            p.slotCount = static_cast<int64_t>(plan->slots.size());
        },
        false);
    // The previous run has ended (running_ is false); its thread only returns.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::jthread([this, planID](std::stop_token stop) { run(planID, stop); });
    return true;
}

void BackupRunner::pause() {
    std::lock_guard lock(mutex_);
    if (running_) thread_.request_stop();
}

void BackupRunner::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
}

void BackupRunner::ended() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        told_ = false;
    }
    idle_.notify_all();
}

bool BackupRunner::savePlan(const BackupPlan& plan) {
    try {
        hub_.catalog().saveBackupPlan(plan);
        return true;
    } catch (...) {
        return false;
    }
}

void BackupRunner::run(const UUID& planID, std::stop_token stop) {
    struct End {
        BackupRunner& runner;
        ~End() { runner.ended(); }
    } end{*this};

    std::optional<BackupPlan> plan;
    try {
        plan = hub_.catalog().backupPlan(planID);
    } catch (...) {
        return;
    }
    if (!plan) return;
    Walk walk{std::move(*plan), std::nullopt, std::nullopt, std::nullopt, nullptr, std::nullopt, false};
    walk.plan.state = BackupPlan::State::running;
    walk.plan.lastError.reset();
    savePlan(walk.plan);
    activity_.update([](BackupProgress& p) { p.phase = Phase{}; p.phase.kind = Phase::Kind::preparing; }, true);

    try {
        walk.archive = hub_.openArchive(walk.plan.destinationID());
        walk.destinationName = walk.archive->location.name;
        activity_.clearActiveSince();
        activity_.accrueActiveTime();
        walkSlots(walk, stop);
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        bool cancelled = stop.stop_requested();
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (...) {
        }
        // The earlier slot's import ends first; its failure came first in plan order.
        awaitImport(walk);
        if (walk.importError) {
            error = walk.importError;
            cancelled = false;
        }
        walk.archive.reset();
        recordOutcome(walk, error, cancelled);
    }
}

void BackupRunner::walkSlots(Walk& walk, std::stop_token stop) {
    const std::vector<size_t> sequence = walk.plan.runSequence();
    for (size_t position = 0; position < sequence.size(); ++position) {
        const size_t index = sequence[position];
        if (isFinished(walk.plan.slots[index])) continue;
        throwIfCancelled(stop);
        workSlot(walk, position, index, stop);
        walk.currentSlot.reset();
    }
    // The drive is let go of (its catalog closed and checkpointed) while the
    // last month goes into the hub, which reads nothing on the drive.
    walk.archive.reset();
    awaitImport(walk);
    if (walk.importError) std::rethrow_exception(walk.importError);
    walk.plan.state = BackupPlan::State::complete;
    if (!savePlan(walk.plan)) {
        // Not reported as complete while the stored plan says otherwise.
        throw NativeStorageError::cannotContinue(
            "The backup finished, but Pelorin could not record that. Resume the backup to record it.");
    }
    tellOutcome([&](BackupProgress& p) {
        p.phase = Phase{};
        p.phase.kind = Phase::Kind::complete;
        p.slotIndex = static_cast<int64_t>(walk.plan.slots.size());
    });
}

void BackupRunner::workSlot(Walk& walk, size_t position, size_t index, std::stop_token stop) {
    walk.currentSlot = index;
    BackupPlan::Slot& slot = walk.plan.slots[index];
    int64_t remaining = 0;
    for (size_t i = 0; i < walk.plan.slots.size(); ++i) {
        // The slot whose import is still running has nothing left to copy.
        const bool importing = walk.importing && walk.importing->slot == i;
        if (!isFinished(walk.plan.slots[i]) && !importing) remaining += walk.plan.slots[i].plannedAssetCount;
    }
    activity_.update(
        [&](BackupProgress& p) {
            p.slotIndex = static_cast<int64_t>(position);
            p.slotTitle = slot.title;
            p.resourcesDone = 0;
            p.resourcesTotal = 0;
            p.phase = Phase{};
            p.phase.kind = Phase::Kind::preparing;
            p.remainingAssets = remaining;
        },
        true);

    const OpenedArchive& archive = *walk.archive;
    const std::filesystem::path folder = archive.location.root.resolve(access_);
    if (const auto free = activity_.spaceProvider().availableBytes(folder); free && *free < walk.plan.reserveBytes)
        throw NativeStorageError::insufficientSpace(archive.location.name);

    const bool plannedBefore = slot.chunkID.has_value();
    if (!plannedBefore && !planChunk(walk, slot, nullptr, stop)) return;
    std::shared_ptr<const BackupChunk> chunk = archive.catalog->sharedChunk(*slot.chunkID);
    if (!chunk) throw BackupChunkError(BackupChunkError::Code::invalidManifest);
    if (plannedBefore && chunk->state() != BackupChunk::State::complete) {
        // A chunk planned before an item of it was edited or removed would
        // fail at every run: the month is planned again as it is now.
        source_.validate();
        if (!ChunkExecutor::matchingScan(*chunk, source_.scan(chunk->assetIDs()))) {
            if (!planChunk(walk, slot, &*chunk, stop)) return;
            chunk = archive.catalog->sharedChunk(*slot.chunkID);
            if (!chunk) throw BackupChunkError(BackupChunkError::Code::invalidManifest);
        }
    }
    if (chunk->state() != BackupChunk::State::complete) executeChunk(walk, slot, *chunk, stop);
    finishSlot(walk, index, *slot.chunkID, std::move(chunk));
}

bool BackupRunner::planChunk(Walk& walk, BackupPlan::Slot& slot, const BackupChunk* earlier, std::stop_token stop) {
    const OpenedArchive& archive = *walk.archive;
    std::vector<AssetRecord> withResources;
    for (AssetRecord& r : hub_.records(slot, source_)) {
        if (!r.resources.empty()) withResources.push_back(std::move(r));
    }
    const std::set<std::string> stored = hub_.storedOnDestination(withResources, walk.plan.destinationID());
    std::vector<AssetRecord> pending;
    // Moved, not copied: below, `withResources` is only counted.
    for (AssetRecord& r : withResources) {
        if (!stored.contains(r.id)) pending.push_back(std::move(r));
    }
    if (pending.empty()) {
        if (earlier) {
            walk.changedDrive = true;
            retireChunk(archive, access_, *earlier, {}, stop);
        }
        slot.state = withResources.empty() ? SlotState::empty : SlotState::alreadyStored;
        slot.backedUpAssetCount = static_cast<int64_t>(withResources.size());
        savePlan(walk.plan);
        return false;
    }
    BackupChunk chunk(walk.plan.sourceLibraryID(), walk.plan.destinationID(),
                      walk.plan.name + " \u00B7 " + slot.title, slot.selection, pending, Date::now(systemClock_),
                      access_.identifiers);
    walk.changedDrive = true;
    std::vector<const AssetRecord*> carried;
    if (earlier) {
        carried = carriedReceipts(chunk, *earlier);
        retireChunk(archive, access_, *earlier, carried, stop);
    }
    const UUID id = chunk.id();
    if (carried.empty()) {
        // The month's chunk is read back from the catalog from here on.
        saveOnDrive(*archive.catalog, std::move(chunk), archive.location.name);
    } else {
        saveOnDrive(*archive.catalog, chunk, archive.location.name);
        carryReceipts(*archive.catalog, chunk, carried, archive.location.name);
    }
    slot.chunkID = id;
    savePlan(walk.plan);
    return true;
}

void BackupRunner::executeChunk(Walk& walk, BackupPlan::Slot& slot, const BackupChunk& chunk, std::stop_token stop) {
    walk.changedDrive = true;
    slot.state = SlotState::running;
    slot.lastError.reset();
    savePlan(walk.plan);
    const int64_t total = resourceCount(chunk);
    activity_.update(
        [&](BackupProgress& p) {
            p.phase = Phase{};
            p.phase.kind = Phase::Kind::copying;
            p.resourcesTotal = total;
            p.resourcesPerAsset = chunk.members().empty()
                                      ? 1.0
                                      : static_cast<double>(total) / static_cast<double>(chunk.members().size());
        },
        true);

    const OpenedArchive& archive = *walk.archive;
    Catalog& catalog = *archive.catalog;
    // A run killed in the middle of a publish leaves its temporary file in a
    // folder this run may never publish into again.
    withArchiveWriter(archive.location.root, access_, {archive.location.name, stop}, [&](ArchiveWriter& writer) {
        writer.sweepLeftovers("resources/" + chunk.id().uuidString());
        writer.sweepLeftovers("chunks/" + chunk.id().uuidString());
    });
    MeteredSource metered(source_, archive.location.root, archive.location.name, walk.plan.reserveBytes, activity_,
                          access_);
    ChunkExecutor executor(catalog, systemClock_);
    ArchiveExecution execution(catalog, access_, executor.core());
    ChunkResourceCoordinator::Lookahead lookahead = [this] {
        std::lock_guard lock(mutex_);
        return lookahead_.value_or(ChunkResourceCoordinator::Lookahead::forThisComputer());
    }();
    lookahead.clock = &activity_.clock().boot();
    const std::string sourceName = source_.displayName();
    const UUID id = chunk.id();
    ResourceExporter counted = exporter_;
    counted.stage = [this](const ResourceFile& resource, ArchiveWriter& writer,
                           const std::shared_ptr<StagingFolder>& staging,
                           const std::function<void(const std::filesystem::path&)>& download,
                           std::stop_token stopStaging) -> std::unique_ptr<StagedResource> {
        return std::make_unique<PublishCountingResource>(
            exporter_.stage(resource, writer, staging, download, stopStaging), activity_);
    };
    ChunkResourceCoordinator coordinator(catalog, execution, access_, counted, lookahead);
    coordinator.runResources(
        id, archive.location.root, metered, hub_.stagingDirectory(), chunk.state() == BackupChunk::State::running,
        [&](ArchiveWriter& writer) {
            const std::shared_ptr<const BackupChunk> current = catalog.sharedChunk(id);
            if (!current) throw BackupChunkError(BackupChunkError::Code::invalidManifest);
            return ChunkSidecarWriter::publish(*current, current->receipts(), sourceName, writer,
                                               Date::now(systemClock_), access_.identifiers, stop);
        },
        stop);
}

void BackupRunner::finishSlot(Walk& walk, size_t index, const UUID& chunkID,
                              std::shared_ptr<const BackupChunk> started) {
    // Read on the run's thread, the only one that uses the drive's catalog;
    // the chunk and its text are immutable, so the import's thread shares them.
    Catalog::ChunkWithManifest stored = walk.archive->catalog->sharedChunkWithManifest(chunkID);
    if (!stored.chunk || stored.chunk->state() != BackupChunk::State::complete)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    awaitImport(walk);
    if (walk.importError) std::rethrow_exception(walk.importError);
    const int64_t members = static_cast<int64_t>(stored.chunk->members().size());
    walk.importing = HubImport{
        index, members,
        std::async(std::launch::async, [this, stored = std::move(stored), started = std::move(started)]() mutable {
            // The month's chunk, as it started and as it completed, is let go
            // on this thread: when this is the last hold on it, freeing its
            // thousands of records is no work for the run's thread, which
            // plans the next month meanwhile.
            const Catalog::ChunkWithManifest held = std::move(stored);
            started.reset();
            // The completion this run just stored was encoded once already; the
            // hub stores that text rather than encode the month again.
            if (held.manifest)
                hub_.importEncodedIntoHub(*held.chunk, *held.manifest);
            else
                hub_.importIntoHub(*held.chunk);
        })};
}

void BackupRunner::awaitImport(Walk& walk) {
    if (!walk.importing) return;
    HubImport import = std::move(*walk.importing);
    walk.importing.reset();
    try {
        import.done.get();
    } catch (...) {
        // The run ends for the imported slot; the one under way was only cut short.
        if (walk.currentSlot && *walk.currentSlot != import.slot)
            walk.plan.slots[*walk.currentSlot].state = SlotState::paused;
        walk.currentSlot = import.slot;
        walk.importError = std::current_exception();
        return;
    }
    BackupPlan::Slot& slot = walk.plan.slots[import.slot];
    slot.state = SlotState::complete;
    slot.backedUpAssetCount = import.backedUpAssetCount;
    savePlan(walk.plan);
}

void BackupRunner::recordOutcome(Walk& walk, std::exception_ptr error, bool cancelled) {
    BackupPlan::Slot* slot = walk.currentSlot ? &walk.plan.slots[*walk.currentSlot] : nullptr;
    std::optional<std::string> driveFullName;
    std::string sentence;
    try {
        std::rethrow_exception(error);
    } catch (const NativeStorageError& e) {
        if (e.code() == NativeStorageError::Code::insufficientSpace) driveFullName = e.payload();
        sentence = NativeStorageError::describe(e);
    } catch (const std::exception& e) {
        // Once the drive is open, what cannot be read on it is told by its
        // name, with what this run had written to it.
        using Changes = NativeStorageError::Changes;
        sentence = walk.destinationName ? NativeStorageError::describe(e, *walk.destinationName,
                                                                       walk.changedDrive ? Changes::copiesKept
                                                                                         : Changes::none)
                                        : NativeStorageError::describe(e);
    } catch (...) {
        sentence = "The backup stopped because of an unknown error.";
    }

    Phase phase;
    if (!cancelled && driveFullName) {
        if (slot) {
            slot->state = SlotState::paused;
            slot->lastError.reset();
        }
        walk.plan.state = BackupPlan::State::driveFull;
        walk.plan.lastError = driveFullSentence(*driveFullName);
        phase = Phase::driveFull(*driveFullName);
    } else if (cancelled) {
        if (slot) slot->state = SlotState::paused;
        walk.plan.state = BackupPlan::State::paused;
        walk.plan.lastError.reset();
        phase.kind = Phase::Kind::paused;
    } else {
        if (slot) {
            slot->state = SlotState::failed;
            slot->lastError = sentence;
        }
        walk.plan.state = BackupPlan::State::failed;
        walk.plan.lastError = sentence;
        phase = Phase::failed(sentence);
    }
    savePlan(walk.plan);
    tellOutcome([&](BackupProgress& p) {
        p.phase = phase;
        p.spaceWait.reset();
    });
}

void BackupRunner::tellOutcome(const std::function<void(BackupProgress&)>& change) {
    {
        std::lock_guard lock(mutex_);
        told_ = true;
    }
    activity_.update(change, true);
}

} // namespace pelorin
