#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <deque>
#include <future>
#include <optional>
#include <sched.h>
#include <thread>

namespace pelorin {

namespace {

/// Throws `sourceChanged` unless `found` is the one current record of
/// `member`, still the item the chunk planned.
void requireUnchanged(const BackupChunk& chunk, const std::string& member, const std::vector<AssetRecord>& found) {
    if (found.size() != 1 || found.front().id != member || !chunk.matchesSource(found.front()))
        throw BackupChunkError(BackupChunkError::Code::sourceChanged);
}

/// The one current record of `member`, still the item the chunk planned.
AssetRecord rescannedMember(const BackupChunk& chunk, const std::string& member, ChunkResourceSource& source) {
    std::vector<AssetRecord> found = source.scan({member});
    requireUnchanged(chunk, member, found);
    return std::move(found.front());
}

/// Downloads one resource; an error of the item itself (not of access,
/// space, the destination, the chunk or a stop) becomes a sentence that names
/// the item and its file, so the user knows what to fix. A drive unplugged
/// or moved meanwhile fails the download too (its staging place went with
/// it): that is said of the drive, never blamed on the item.
void downloadNamingTheItem(ChunkResourceSource& source, const AssetRecord& record, std::int64_t index,
                           const std::filesystem::path& staged, const ArchiveWriter& writer,
                           const ArchiveRoot::Access& access, std::stop_token stop) {
    try {
        source.download(record, index, staged, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const NativeStorageError&) {
        throw;
    } catch (const ArchiveIdentityError&) {
        throw;
    } catch (const BackupChunkError&) {
        throw;
    } catch (const std::exception& e) {
        // In full: a lease's quick proofs only ask whether the held folder
        // still answers, which a moved one does.
        try {
            writer.root().resolve(access);
        } catch (const std::exception&) {
            throw NativeStorageError::destinationOffline(writer.destinationName());
        }
        const auto& name = record.resources.at(static_cast<size_t>(index)).originalFilename;
        throw NativeStorageError::cannotContinue(
            "The backup stopped because \u201C" + (name.empty() ? std::string("a file") : name) + "\u201D (item " +
            record.id + ") could not be read from the photo library: " + e.what() +
            ". Repair or remove that item, then resume the backup.");
    }
}

/// The archive exporter's staged resource, always with a proof to run.
class ArchiveStagedResource final : public StagedResource {
public:
    explicit ArchiveStagedResource(ArchiveResourceExporter::Staged staged) : staged_(std::move(staged)) {}

    std::int64_t byteSize() const override { return staged_.byteSize(); }
    bool needsProof() const override { return true; }
    void prove(std::stop_token stop) override { staged_.prove(stop); }
    void prepare(const std::string& relativePath, ArchiveWriter& writer, std::stop_token stop) override {
        staged_.prepare(relativePath, writer, stop);
    }
    ResourceFile publish(const std::string& relativePath, ArchiveWriter& writer,
                         ArchiveWriter::ExistingFilePolicy policy, std::stop_token stop) override {
        return staged_.publish(relativePath, writer, policy, stop);
    }

private:
    ArchiveResourceExporter::Staged staged_;
};

/// Where a staged resource goes once published.
struct Destination {
    std::size_t member;
    std::size_t resource;
    std::string relativePath;
};

/// Members whose resources are all published, waiting for a commit to make
/// them durable; handed over in chunk order once it has. The group closes
/// when it holds enough members or bytes, at the end of the export, and
/// before a failure or a stop ends it, so what was stored keeps its receipt.
///
/// Closing a group cuts the writer's batch: the publishes made so far are
/// the group's, those after it the next group's. The cut's commit (the syncs
/// and names) runs on a thread of its own, and then the group's hand-over
/// (each item checked and its receipt recorded, one catalog transaction for
/// the group) on another, each one group at a time and in chunk order,
/// while the calling thread stages and publishes the next group: a group's
/// commit overlaps the hand-over of the group before it. Closing the next
/// group waits until the commit has ended and every hand-over before this
/// group's, so at most one group commits and one is handed over while the
/// next fills. A group's files are named and synced before its receipts are
/// recorded, and commits and receipts come in chunk order. A failed commit
/// or hand-over is passed on at the next close, or at the end or failure of
/// the export, in chunk order: the groups after it are never handed over,
/// and, once the calling thread knows, never committed (their temporary
/// files go with their cuts); files named meanwhile stay without receipts,
/// as after a kill, and the next run finds them. The hand-over thread keeps
/// a group's receipts though a stop is requested meanwhile, as the close
/// before a stop does.
class CommitGroup {
public:
    CommitGroup(ArchiveWriter& writer, const ArchiveExecution::ItemsExported& handOver,
                const ChunkResourceCoordinator::Lookahead& limits)
        : writer_(writer), handOver_(handOver), limits_(limits) {}
    ~CommitGroup() {
        awaitAll();
        writer_.ignoreStopOn({});
    }
    CommitGroup(const CommitGroup&) = delete;
    CommitGroup& operator=(const CommitGroup&) = delete;

    /// `record` has all its resources published, the last just now.
    void stored(AssetRecord record, std::int64_t bytes) {
        if (waiting_.empty() && limits_.clock) opened_ = limits_.clock->now();
        waiting_.push_back(Waiting{std::move(record), writer_.uncommitted()});
        bytes_ += bytes;
        if (waiting_.size() >= std::max<std::size_t>(limits_.groupItems, 1) || bytes_ >= limits_.groupBytes) close();
        else closeIfDue();
    }

    /// Closes the group once it has been open for its time.
    void closeIfDue() {
        if (!waiting_.empty() && limits_.clock && limits_.clock->now() - opened_ >= limits_.groupTime) close();
    }

    /// Cuts the group's publishes off; waits for the commit of the group
    /// closed before and for the hand-overs before that one, throwing the
    /// first error among them in chunk order (this group's files then go
    /// unnamed); then starts committing and handing this one over.
    void close() {
        auto closing = std::make_shared<Closing>(Closing{writer_.cutBatch(), std::move(waiting_), {}});
        waiting_.clear();
        bytes_ = 0;
        if (committing_.valid()) committing_.wait();
        while (handingOver_.size() > 1) finishOldest();
        if (previous_ && previous_->committed.error) {
            // Passed on by its hand-over, after any error before it.
            finishAll();
            failed_ = true;
            std::rethrow_exception(previous_->committed.error);
        }
        if (closing->cut.size() == 0 && closing->waiting.empty()) return;
        if (!handOverThread_) {
            committer_.emplace(1);
            handOverThread_.emplace(1);
            // The thread's first job names it to the writer; jobs run in order.
            handOverThread_->submit([this] { writer_.ignoreStopOn(std::this_thread::get_id()); });
        }
        committing_ = committer_->submit([this, closing] {
            try {
                closing->committed = writer_.commit(std::move(closing->cut));
            } catch (...) {
                closing->committed.error = std::current_exception();
            }
        }).share();
        handingOver_.push_back(handOverThread_->submit([this, closing, committed = committing_] {
            committed.get();
            handOverDurable(*closing);
        }));
        previous_ = std::move(closing);
    }

    /// Closes the last group and waits for it. Throws as `close`, then the
    /// first error of the groups still closing, in chunk order.
    void finish() {
        close();
        finishAll();
    }

    /// Before the export's failure (or stop) is passed on: keeps what is
    /// stored, unless a group failed. Gives the error to pass on instead, if
    /// any: that of a group still closing when the failure came, which
    /// happened first in chunk order. Its own other errors give way to the
    /// one being passed on.
    std::exception_ptr closeBeforeFailure() noexcept {
        if (failed_) return nullptr;
        if (std::exception_ptr earlier = awaitAll()) return earlier;
        writer_.ignoreStop(true);
        try {
            finish();
        } catch (...) {
        }
        writer_.ignoreStop(false);
        return nullptr;
    }

private:
    struct Waiting {
        AssetRecord record;
        std::size_t publishes; // the writer's uncommitted publishes once this one's were made
    };
    /// A closed group: its publishes, cut off, its members, and what its
    /// commit made of the publishes (written by the commit, read once it
    /// has ended).
    struct Closing {
        ArchiveWriter::Cut cut;
        std::deque<Waiting> waiting;
        ArchiveWriter::Committed committed;
    };

    /// On the hand-over thread, once the group's commit has ended: hands over
    /// together the members whose files the commit made durable, so that
    /// they are checked together and recorded in one catalog transaction;
    /// then throws the commit's error, if any. Nothing once a hand-over
    /// before it failed: its error is the one passed on.
    void handOverDurable(Closing& closing) {
        if (handOverFailed_) return;
        try {
            std::vector<AssetRecord> records;
            for (Waiting& w : closing.waiting) {
                if (w.publishes > closing.committed.named) break;
                records.push_back(std::move(w.record));
            }
            if (!records.empty()) handOver_(std::move(records));
            if (closing.committed.error) std::rethrow_exception(closing.committed.error);
        } catch (...) {
            handOverFailed_ = true;
            throw;
        }
    }

    /// Waits for the oldest hand-over not waited for; throws its error.
    void finishOldest() {
        std::future<void> oldest = std::move(handingOver_.front());
        handingOver_.pop_front();
        try {
            oldest.get();
        } catch (...) {
            failed_ = true;
            throw;
        }
    }

    /// Waits for every group still closing; gives the first error in chunk order.
    std::exception_ptr awaitAll() noexcept {
        std::exception_ptr first;
        if (committing_.valid()) committing_.wait();
        while (!handingOver_.empty()) {
            try {
                finishOldest();
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        return first;
    }

    /// Waits for every group still closing; throws the first error in chunk order.
    void finishAll() {
        if (std::exception_ptr error = awaitAll()) std::rethrow_exception(error);
    }

    ArchiveWriter& writer_;
    const ArchiveExecution::ItemsExported& handOver_;
    ChunkResourceCoordinator::Lookahead limits_;
    std::deque<Waiting> waiting_;
    std::int64_t bytes_ = 0;
    BootClock::time_point opened_{};  // when the first waiting member arrived
    bool failed_ = false;
    /// Set on the hand-over thread when a hand-over fails.
    std::atomic<bool> handOverFailed_{false};
    /// The group closed last, whose commit `committing_` runs; the commit,
    /// and the hand-overs not waited for yet, oldest first: read and waited
    /// for only on the calling thread, which closes the groups.
    std::shared_ptr<Closing> previous_;
    std::shared_future<void> committing_;
    std::deque<std::future<void>> handingOver_;
    /// Last, so that they are joined before the members their jobs use go.
    std::optional<ProofPool> committer_;
    std::optional<ProofPool> handOverThread_;
};

/// The members exported so far, in order, each passed to the commit group
/// once its last resource is published.
class ExportedMembers {
public:
    explicit ExportedMembers(CommitGroup& group) : group_(group) {}

    /// Adds the next member, with its resources still to publish; gives its place.
    std::size_t add(AssetRecord record) {
        unpublished_.push_back(record.resources.size());
        bytes_.push_back(0);
        records_.push_back(std::move(record));
        return records_.size() - 1;
    }
    /// Member `member` while it still has resources to publish.
    AssetRecord& at(std::size_t member) { return records_.at(member); }

    /// Stores a published resource; passes the member on when it was its last.
    void published(const Destination& to, ResourceFile stored) {
        bytes_.at(to.member) += stored.byteSize.value_or(0);
        records_.at(to.member).resources.at(to.resource) = std::move(stored);
        // Its last resource: the record is the group's from now on.
        if (--unpublished_.at(to.member) == 0) group_.stored(std::move(records_[to.member]), bytes_[to.member]);
    }

private:
    CommitGroup& group_;
    std::vector<AssetRecord> records_;
    std::vector<std::size_t> unpublished_;
    std::vector<std::int64_t> bytes_;
};

/// The resources being staged or staged and not yet published, oldest
/// first. Each is downloaded, accepted, proven and copied ahead by a job on a
/// pool of the window's own, several at once; they are published on the
/// calling thread in the order they were added. Whatever is still here when
/// it goes away is discarded: the jobs are asked to stop and awaited, then
/// the staged files removed.
class StagedWindow {
public:
    /// Stages one resource on a worker; gets the stop of the window's jobs.
    using StageStep = std::function<std::unique_ptr<StagedResource>(std::stop_token)>;

    StagedWindow(const ChunkResourceCoordinator::Lookahead& limits, std::stop_token stop)
        : limits_(limits), linkedStop_(stop, RequestStop{&jobStop_}) {}
    ~StagedWindow() { discard(); }
    StagedWindow(const StagedWindow&) = delete;
    StagedWindow& operator=(const StagedWindow&) = delete;

    /// Whether one more resource of about `sizeHint` bytes may be staged.
    bool hasRoomFor(std::int64_t sizeHint) const {
        return staged_.empty() ||
               (staged_.size() < std::max<std::size_t>(limits_.resources, 1) && bytes_ + sizeHint <= limits_.bytes);
    }

    /// Starts staging a resource of about `sizeHint` bytes for `destination`:
    /// `stage`, then the proof and the copy that its publish through
    /// `writer` will name, run on the pool.
    void add(StageStep stage, Destination destination, std::int64_t sizeHint, ArchiveWriter& writer) {
        Entry entry{std::make_unique<Slot>(), std::move(destination), std::max<std::int64_t>(sizeHint, 0), {}};
        if (!pool_) pool_.emplace(limits_.provers);
        entry.ready = pool_->submit([this, number = added_++, slot = entry.slot.get(), stage = std::move(stage),
                                     path = entry.destination.relativePath, &writer, stop = jobStop_.get_token()] {
            try {
                // Once an earlier resource failed, its error ends the export
                // before this one is reached: nothing more to download.
                if (firstFailed_.load() < number) throw CancellationError();
                slot->resource = stage(stop);
                if (!slot->resource->needsProof()) return; // copied when published
                slot->resource->prove(stop);
                slot->resource->prepare(path, writer, stop);
            } catch (...) {
                std::size_t seen = firstFailed_.load();
                while (number < seen && !firstFailed_.compare_exchange_weak(seen, number)) {
                }
                throw;
            }
        });
        bytes_ += entry.bytes;
        staged_.push_back(std::move(entry));
    }

    /// Publishes the oldest resources whose jobs already ended, stopping at
    /// the first still running. Throws as `publishOldest`.
    void publishReady(ExportedMembers& exported, ArchiveWriter& writer, std::stop_token stop) {
        while (!staged_.empty() &&
               staged_.front().ready.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            publishOldest(exported, writer, stop);
    }

    /// Waits for the oldest resource's job and publishes it into its place
    /// in `exported`. Throws its staging's, proof's, publish's or
    /// hand-over's error; the resource is gone either way.
    void publishOldest(ExportedMembers& exported, ArchiveWriter& writer, std::stop_token stop) {
        staged_.front().ready.wait();
        Entry oldest = std::move(staged_.front());
        staged_.pop_front();
        bytes_ -= oldest.bytes;
        oldest.ready.get();
        const Destination& to = oldest.destination;
        exported.published(to, oldest.slot->resource->publish(
                                   to.relativePath, writer, ArchiveWriter::ExistingFilePolicy::reuseIfIdentical, stop));
    }

    void publishAll(ExportedMembers& exported, ArchiveWriter& writer, std::stop_token stop) {
        while (!staged_.empty()) publishOldest(exported, writer, stop);
    }

private:
    /// Filled by the job; read only after its future is ready.
    struct Slot {
        std::unique_ptr<StagedResource> resource;
    };
    struct Entry {
        std::unique_ptr<Slot> slot;
        Destination destination;
        std::int64_t bytes; // the size hint it was let in with
        std::future<void> ready;
    };
    struct RequestStop {
        std::stop_source* source;
        void operator()() const noexcept { source->request_stop(); }
    };

    void discard() noexcept {
        jobStop_.request_stop();
        for (Entry& entry : staged_)
            if (entry.ready.valid()) entry.ready.wait(); // its staging file is still being written or read
        staged_.clear();
    }

    ChunkResourceCoordinator::Lookahead limits_;
    std::stop_source jobStop_;
    std::stop_callback<RequestStop> linkedStop_;
    std::size_t added_ = 0;
    /// The number of the first resource, in the order added, whose job
    /// failed; read and written by the jobs, which end before it goes.
    std::atomic<std::size_t> firstFailed_{std::numeric_limits<std::size_t>::max()};
    std::optional<ProofPool> pool_;
    std::deque<Entry> staged_;
    std::int64_t bytes_ = 0;
};

/// Runs `step` for one resource; when it fails for anything but a stop,
/// every resource staged before it is published first, as it would have been
/// before the step began, so an earlier failure is still the one reported.
template <typename Step>
void afterEarlierOnesOnFailure(StagedWindow& window, ExportedMembers& exported, ArchiveWriter& writer,
                               std::stop_token stop, Step&& step) {
    try {
        step();
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        window.publishAll(exported, writer, stop);
        throw;
    }
}

} // namespace

ResourceExporter archiveResourceExporter(FileSystem& files, IdentifierSource& identifiers) {
    ResourceExporter exporter;
    exporter.makeStaging = [&files, &identifiers](const std::filesystem::path& stagingParent) {
        if (!stagingParent.is_absolute()) throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity);
        return std::make_shared<StagingFolder>(files, identifiers, stagingParent,
                                               ArchiveResourceExporter::stagingPrefix);
    };
    exporter.stage = [&files](const ResourceFile& resource, ArchiveWriter& writer,
                              const std::shared_ptr<StagingFolder>& staging,
                              const std::function<void(const std::filesystem::path&)>& download,
                              std::stop_token stop) -> std::unique_ptr<StagedResource> {
        return std::make_unique<ArchiveStagedResource>(
            ArchiveResourceExporter::stageInto(files, staging, resource, writer, download, stop));
    };
    return exporter;
}

ChunkResourceCoordinator::Lookahead ChunkResourceCoordinator::Lookahead::forThisComputer() {
    const std::size_t cores = std::max<std::size_t>(ProofPool::usableCores(), 2);
    Lookahead lookahead;
    // Resources are published in order, so the window stalls once every
    // resource behind the oldest one is staged: with twice as many as the
    // provers, one HEIC whose proof took twice the average (a JPEG's is far
    // shorter) or one group commit left most of the cores idle.
    lookahead.resources = 8 * cores;
    lookahead.bytes = std::int64_t{512} * 1024 * 1024;
    lookahead.provers = cores;
    return lookahead;
}

ChunkResourceCoordinator::ChunkResourceCoordinator(Catalog& catalog, ArchiveExecution& execution,
                                                   const ArchiveRoot::Access& access, ResourceExporter exporter,
                                                   Lookahead lookahead)
    : catalog_(catalog), execution_(execution), access_(access), exporter_(std::move(exporter)),
      lookahead_(lookahead) {}

void ChunkResourceCoordinator::runResources(const UUID& id, const ArchiveRoot& root, ChunkResourceSource& source,
                                            const std::filesystem::path& stagingParent, bool resumeInterrupted,
                                            const ArchiveExecution::CaptureStep& captureMetadata,
                                            std::stop_token stop) {
    const UUID library = source.sourceLibraryID();
    if (!(library == root.identity.sourceLibraryID)) throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    const std::shared_ptr<const BackupChunk> chunk = catalog_.sharedChunk(id);
    if (!chunk || !(chunk->sourceLibraryID() == library) || !(chunk->destinationID() == root.identity.destinationID))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    throwIfCancelled(stop);
    source.validate();
    if (execution_.repairLostCompletion(id, library, root, stop)) return;

    const auto scan = [&](const std::set<std::string>& ids) {
        source.validate();
        std::vector<AssetRecord> records = source.scan(ids);
        source.validate();
        return records;
    };
    const auto exportItems = [&](const std::set<std::string>& requested, ArchiveWriter& writer,
                                 const ArchiveExecution::ItemsExported& handOver) {
        exportMembers(*chunk, requested, writer, root, source, stagingParent, handOver, stop);
    };
    const auto capture = [&](ArchiveWriter& writer) {
        source.validate();
        std::string path = captureMetadata(writer);
        source.validate();
        return path;
    };
    execution_.runArchived(id, library, root, resumeInterrupted, scan, exportItems, capture, stop);
}

void ChunkResourceCoordinator::exportMembers(const BackupChunk& chunk, const std::set<std::string>& requested,
                                             ArchiveWriter& writer, const ArchiveRoot& root,
                                             ChunkResourceSource& source, const std::filesystem::path& stagingParent,
                                             const ArchiveExecution::ItemsExported& handOver, std::stop_token stop) {
    const std::map<std::string, std::vector<std::string>> paths =
        catalog_.reserveChunkExportPaths(chunk.id(), root, stop, access_);
    const std::set<std::string> members = chunk.assetIDs();
    if (!std::includes(members.begin(), members.end(), requested.begin(), requested.end()))
        throw BackupChunkError(BackupChunkError::Code::sourceChanged);
    // Files are published in batches that one commit makes durable; a
    // member is handed over (and receipted) only after that.
    writer.beginBatch();
    struct EndBatch {
        ArchiveWriter& writer;
        ~EndBatch() { writer.endBatch(); }
    } endBatch{writer};
    CommitGroup group(writer, handOver, lookahead_);
    ExportedMembers exported(group);
    // One staging folder for the whole export, made when the first resource
    // is staged; each resource has a file of its own in it. It goes with the
    // last staged file that holds it.
    std::shared_ptr<StagingFolder> staging;
    try {
        StagedWindow window(lookahead_, stop);
        for (const AssetRecord& member : chunk.members()) {
            if (!requested.contains(member.id)) continue;  // kept from an earlier run
            window.publishReady(exported, writer, stop);
            group.closeIfDue();
            std::optional<AssetRecord> scanned;
            afterEarlierOnesOnFailure(window, exported, writer, stop, [&] {
                throwIfCancelled(stop);
                source.validate();
                scanned = rescannedMember(chunk, member.id, source);
                const auto reserved = paths.find(scanned->id);
                if (reserved == paths.end() || reserved->second.size() != scanned->resources.size())
                    throw BackupChunkError(BackupChunkError::Code::invalidManifest);
            });
            const std::size_t m = exported.add(std::move(*scanned));
            // The workers read their own copy: the one in `exported` takes
            // the published resources meanwhile.
            const auto record = std::make_shared<const AssetRecord>(exported.at(m));
            const std::vector<std::string>& reserved = paths.at(record->id);
            for (size_t j = 0; j < record->resources.size(); ++j) {
                const std::int64_t sizeHint = record->resources[j].byteSize.value_or(0);
                while (!window.hasRoomFor(sizeHint)) window.publishOldest(exported, writer, stop);
                if (!staging) {
                    afterEarlierOnesOnFailure(window, exported, writer, stop, [&] {
                        throwIfCancelled(stop);
                        writer.validate();
                        staging = exporter_.makeStaging(stagingParent);
                    });
                }
                const auto index = static_cast<std::int64_t>(j);
                StagedWindow::StageStep stage = [this, &chunk, &source, &writer, staging, record,
                                                 index](std::stop_token jobStop) {
                    const auto download = [&](const std::filesystem::path& staged) {
                        throwIfCancelled(jobStop);
                        source.validate();
                        downloadNamingTheItem(source, *record, index, staged, writer, access_, jobStop);
                        source.validate();
                        // Only compared: the record stored is the one scanned before.
                        requireUnchanged(chunk, record->id, source.scanComparable({record->id}));
                    };
                    return exporter_.stage(record->resources[static_cast<size_t>(index)], writer, staging, download,
                                           jobStop);
                };
                window.add(std::move(stage), Destination{m, j, reserved[j]}, sizeHint, writer);
            }
        }
        window.publishAll(exported, writer, stop);
        group.finish();
    } catch (...) {
        if (std::exception_ptr earlier = group.closeBeforeFailure()) std::rethrow_exception(earlier);
        throw;
    }
    source.validate();
}

} // namespace pelorin
