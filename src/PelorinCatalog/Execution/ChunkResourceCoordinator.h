#pragma once
// Backs one chunk up from a photo-library source onto one destination archive:
// after checking that source, chunk and archive belong together, it runs the
// chunk's archived execution with three steps built from the source — a scan
// of the items; an export that downloads every resource of every member it is
// given into a staging folder and publishes it at the path the catalog
// reserved for it, handing each member over once its last resource is
// published; and the capture of the chunk's metadata. The source is asked whether it is
// still usable before and after every scan, download and capture, and every
// member is looked up again after each of its downloads, so a library that
// changed, went away or lost its access fails the chunk.
//
// At its start a run first repairs a completion whose manifest reached the
// drive while its catalog write did not; such a chunk is complete and is not
// run again.
//
// Resources are staged ahead on a few threads of the coordinator's own,
// several at once, bounded by a count and by the bytes staged on this
// computer's disk: each is downloaded into a file of its own in the export's
// one staging folder, accepted, proven (its decode, the expensive part) and
// then copied and hashed into a temporary file beside its place in the
// archive. They are published strictly in the chunk's order on the calling
// thread, each only after its own staging and proof passed (the publish only
// hands the copy to the writer's batch), so the archive, the receipts and
// the outcome are those of one resource at a time: the first failing
// resource in order decides the error, every resource before it published
// first, and what was staged beyond it is discarded with its staging file.
//
// Publishes run in batches of the writer: a group of members (a count or a
// byte total, see Lookahead) is written, then made durable and named by one
// commit, and only then handed over in chunk order to be checked and
// receipted, so a receipt never names a file a crash could still take away.
// A group also closes once it has been open for a short time, at the end of
// the export and before a failure or a stop is passed on, keeping the
// receipts of what it stored; one catalog transaction records its
// receipts. Closing a group cuts off the publishes made so far; their
// commit runs on a thread of its own and then the group's hand-over on
// another, while the next group is staged and published (and the group
// before is still being handed over); closing the next group waits for
// that commit and the hand-overs before it, so no receipt comes before its
// files are durable, and commits and receipts keep chunk order. A commit's
// or hand-over's error is passed on when a later group closes (or the
// export ends or fails), in chunk order; the groups after it are not
// receipted, and files named meanwhile stay without receipts, as after a
// kill.
// A library failure found by the calling thread first lets every resource
// before it finish, as they would have finished before it ran. Cancellation
// discards everything staged and not yet published, after the workers in
// flight returned.
//
// Ownership and threads: the catalog, the archived execution, the access
// services and the exporter must outlive this object; it keeps no state
// between calls. The member scans and the publishes run one at a time on
// the calling thread, under the archived execution's exclusive lease; the
// commits (the syncs and names of a group's files) one group at a time, in
// chunk order, on a thread of the export's own, and the hand-overs (the
// archived execution's checks, whose reads may spread over the cores, and
// its catalog writes) likewise on another; each resource's staging (the source's checks and download, the
// exporter), `prove` and `prepare` (the copy written ahead through the same
// lease) run on the worker threads, several resources at once, so the
// source and the exporter must accept calls from several threads. The
// workers, the commit thread and the hand-over thread live for one export
// and are joined before it returns or throws.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCatalog/Execution/StagedResource.h"
#include "PelorinCore/Backup/ChunkResourceSource.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/BootClock.h"

#include <chrono>
#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace pelorin {

class Catalog;
class StagingFolder;

/// How a chunk's resources are staged on this computer. Both parts run on
/// the coordinator's threads and must accept calls from several at once.
struct ResourceExporter {
    /// Makes the export's one staging folder beneath `stagingParent` (an
    /// absolute path, else ArchiveIdentityError `invalidIdentity`), once per
    /// export, before its first resource is staged.
    std::function<std::shared_ptr<StagingFolder>(const std::filesystem::path& stagingParent)> makeStaging;
    /// Stages one resource: gives `download` a fresh staging file of its own
    /// in `staging` (shared with the resources staged beside it; a name from
    /// its `uniqueName`), checks what arrived (through the lease `writer`,
    /// which it must not publish with) and returns it staged. Runs on the
    /// coordinator's worker threads, several at once.
    std::function<std::unique_ptr<StagedResource>(
        const ResourceFile& resource, ArchiveWriter& writer, const std::shared_ptr<StagingFolder>& staging,
        const std::function<void(const std::filesystem::path&)>& download, std::stop_token stop)>
        stage;
};

/// The archive resource exporter as a `ResourceExporter`, staging through
/// `files` in a folder named with `identifiers` (both must outlive it).
ResourceExporter archiveResourceExporter(FileSystem& files, IdentifierSource& identifiers);

class ChunkResourceCoordinator {
public:
    /// How far staging runs ahead of publishing.
    struct Lookahead {
        /// Resources staged at once, the one being published included (at
        /// least one; one means no staging ahead).
        std::size_t resources = 1;
        /// Bytes staged at once, judged by each next resource's size hint;
        /// a single resource larger than this is still staged alone.
        std::int64_t bytes = 0;
        /// Threads proving staged resources (at least one).
        std::size_t provers = 1;
        /// Members whose files one commit makes durable together (at
        /// least one), and the bytes after which a group closes earlier.
        /// A group's hand-over takes about as long as publishing it, plus
        /// a part of its own (threads, a catalog transaction, two syncs):
        /// with half as many members, the calling thread of a year of
        /// small photos waited twice as long in all for hand-overs.
        std::size_t groupItems = 256;
        std::int64_t groupBytes = std::int64_t{256} * 1024 * 1024;
        /// How long a group stays open before it closes though it is not
        /// full, measured on `clock` (none: no time limit), so items that
        /// arrive slowly still get their receipts as they go.
        BootClock::duration groupTime = std::chrono::seconds(2);
        const BootClock* clock = nullptr;

        /// A prover per core this process may use and eight times as many
        /// resources, so the downloads and publishes of the calling thread
        /// (mostly waiting on the disks) run ahead of the proofs, and the
        /// provers stay busy while it waits for a slow proof in order or
        /// for a commit; 512 MiB.
        static Lookahead forThisComputer();
    };

    ChunkResourceCoordinator(Catalog& catalog, ArchiveExecution& execution, const ArchiveRoot::Access& access,
                             ResourceExporter exporter, Lookahead lookahead = Lookahead::forThisComputer());

    /// Runs chunk `id` from `source` into the archive at `root`. Before the
    /// chunk is touched: ArchiveIdentityError `mismatch` for a source of
    /// another library or a chunk missing or of another library or
    /// destination; CancellationError; the source's `validate()` error. Then
    /// the archived execution's outcome: BackupChunkError `sourceChanged` for
    /// a member missing, doubled or changed, or an id given that is no
    /// member (also when found so right after one of its downloads), `invalidManifest` when the
    /// reserved paths do not fit a member's resources; a download that fails
    /// for the item itself: NativeStorageError `cannotContinue` with a
    /// sentence naming the item and its file (the source's NativeStorageError,
    /// identity, chunk and cancellation errors pass unchanged); and the
    /// source's other calls', exporter's, writer's and `captureMetadata`'s
    /// errors unchanged.
    void runResources(const UUID& id, const ArchiveRoot& root, ChunkResourceSource& source,
                      const std::filesystem::path& stagingParent, bool resumeInterrupted,
                      const ArchiveExecution::CaptureStep& captureMetadata, std::stop_token stop);

private:
    void exportMembers(const BackupChunk& chunk, const std::set<std::string>& requested, ArchiveWriter& writer,
                       const ArchiveRoot& root, ChunkResourceSource& source,
                       const std::filesystem::path& stagingParent, const ArchiveExecution::ItemsExported& handOver,
                       std::stop_token stop);

    Catalog& catalog_;
    ArchiveExecution& execution_;
    ArchiveRoot::Access access_;
    ResourceExporter exporter_;
    Lookahead lookahead_;
};

} // namespace pelorin
