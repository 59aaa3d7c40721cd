#pragma once
// The archive side of chunk execution: runs one chunk whose files go into a
// destination archive, under one exclusive writer lease for the whole run,
// with steps that prove what is stored by reading it back; publishes the
// completed chunk's manifest "chunks/<ID>/<revision>.json" inside the catalog
// write that completes it; reads such a manifest back; and repairs a catalog
// whose chunk lags one revision behind a manifest already on the drive (a
// completion whose catalog write was lost after its manifest was linked).
//
// The catalog is the destination's own archive catalog. The core that owns
// the chunk's state changes is passed in (`ChunkRunCore`).
//
// A full drive is the drive-full condition wherever it is met: ENOSPC or
// EDQUOT from the writer, and SQLITE_FULL from a write of the archive catalog
// (which lives on the drive), end the call with NativeStorageError
// `insufficientSpace` carrying the destination's registered name.
//
// Ownership and threads: the catalog, the access services and the core must
// outlive this object. Operations may be called from any thread; each holds
// the destination's exclusive lease for as long as it reads or writes it, so
// two of them on one destination never overlap (the second fails with
// `writerBusy`). The writer's own lock is taken only inside each of its calls.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Execution/ChunkRunSteps.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;

class ArchiveExecution {
public:
    /// The items as the photo library has them now.
    using ScanStep = std::function<std::vector<AssetRecord>(const std::set<std::string>&)>;
    /// Hands over exported items' records, several at once, in the order
    /// they are to be receipted. When one of them fails, the records before
    /// it are kept and the call throws its error.
    using ItemsExported = std::function<void(std::vector<AssetRecord>)>;
    /// Copies the items' resources into the archive through the lease and
    /// hands over one record per item, once all its resources are stored
    /// (items stored together may be handed over in one call), whose
    /// resources carry the stored copies' path, size and SHA-256. The
    /// records may be handed over on another thread than the step's caller,
    /// one call at a time, each ended before the next and all before the
    /// step returns.
    using ExportStep = std::function<void(const std::set<std::string>&, ArchiveWriter&, const ItemsExported&)>;
    /// Writes the chunk's metadata snapshot through the lease; gives its path.
    using CaptureStep = std::function<std::string(ArchiveWriter&)>;

    ArchiveExecution(Catalog& catalog, const ArchiveRoot::Access& access, ChunkRunCore core);

    /// The archive-relative path of a chunk's manifest at `revision`.
    static std::string manifestPath(const UUID& id, int64_t revision);

    /// Runs chunk `id` into the archive at `root`. Before anything is leased
    /// or written: the root must be of `sourceLibraryID`, the catalog's
    /// archive identity must be the root's, the chunk must exist for that
    /// library and destination, and a registered location must have the
    /// root's identity, volume and inode; otherwise ArchiveIdentityError
    /// `mismatch` (catalog read errors pass on). Then the core runs under an
    /// exclusive lease (`writerBusy` when taken). The export and verify steps
    /// and the completion re-read every stored resource, failing with
    /// BackupChunkError `incomplete` on any difference. After the core
    /// returns, cancellation and a changed root are still reported although
    /// the chunk is complete.
    void runArchived(const UUID& id, const UUID& sourceLibraryID, const ArchiveRoot& root, bool resumeInterrupted,
                     const ScanStep& scan, const ExportStep& exportItems, const CaptureStep& captureMetadata,
                     std::stop_token stop);

    /// Stores the completed chunk of the manifest at `revision` when the
    /// catalog holds that very chunk, or holds it running one revision
    /// earlier with the same receipts, and every stored file it names still
    /// proves. `mismatch` for a revision below 1, a root of another library,
    /// or a catalog or registration that does not belong to the root;
    /// BackupChunkError `invalidManifest` for any other misfit (nothing
    /// changed then); the manifest's read errors pass on.
    void reconcileArchivedCompletion(const UUID& id, int64_t revision, const UUID& sourceLibraryID,
                                     const ArchiveRoot& root, std::stop_token stop);

    /// When the catalog holds chunk `id` running and the drive already holds
    /// its manifest at the next revision (the completion's catalog write was
    /// lost after the manifest was linked), stores that completion through
    /// `reconcileArchivedCompletion` and gives true; false when there is
    /// nothing to repair. The repair's errors pass on. A run makes the same
    /// repair under its own lease when its completion fails, before the
    /// failure is recorded.
    bool repairLostCompletion(const UUID& id, const UUID& sourceLibraryID, const ArchiveRoot& root,
                              std::stop_token stop);

    /// The completed chunk of the manifest at `revision`, read under an
    /// exclusive lease with at most `maximumBytes` read (callers derive it
    /// with `BackupChunk::maximumManifestBytes` from the chunk's item count).
    /// `invalidManifest` for a revision below 1 (nothing touched) or a
    /// manifest of another chunk, revision, state, library or destination.
    static BackupChunk loadChunk(const ArchiveRoot& root, const UUID& id, int64_t revision, int64_t maximumBytes,
                                 const ArchiveRoot::Access& access, std::stop_token stop);

private:
    /// Checks the catalog's identity and registration against `root`; gives
    /// the registered name.
    std::string admitDestination(const UUID& sourceLibraryID, const ArchiveRoot& root);
    void exportAndRecord(const BackupChunk& admitted, const std::set<std::string>& ids, ArchiveWriter& writer,
                         const ExportStep& exportItems, const ChunkRunSteps::ItemProven& proven);
    std::vector<AssetRecord> verifyStored(const std::set<std::string>& ids, ArchiveWriter& writer);
    /// Writes `text`, the catalog's manifest of the completed `chunk`, once
    /// every file it names proves.
    static void publishManifest(const BackupChunk& chunk, const std::string& text, ArchiveWriter& writer);
    void reconcileWith(ArchiveWriter& writer, const UUID& id, int64_t revision, const UUID& sourceLibraryID,
                       const ArchiveRoot& root, std::stop_token stop);
    /// The revision a lost completion of chunk `id` would have, when the
    /// catalog holds the chunk running.
    std::optional<int64_t> revisionToRepair(const UUID& id);
    static bool manifestLinked(ArchiveWriter& writer, const UUID& id, int64_t revision);
    static BackupChunk readManifest(ArchiveWriter& writer, const UUID& id, int64_t revision, int64_t maximumBytes);

    Catalog& catalog_;
    ArchiveRoot::Access access_;
    ChunkRunCore core_;
};

/// Every record carries verified resources whose stored files have exactly
/// the recorded size and SHA-256; BackupChunkError `incomplete` otherwise
/// (the writer's errors, such as a missing file, pass on unchanged). Many
/// files are read and hashed on several threads at once; the error is the
/// one a check of the files one by one, in order, would meet first.
void verifyArchivedRecords(const std::vector<AssetRecord>& records, ArchiveWriter& writer);

/// The chunk's snapshot receipt names a stored file of exactly its size and
/// SHA-256; `incomplete` otherwise, or when there is no receipt.
void verifyArchivedMetadata(const BackupChunk& chunk, ArchiveWriter& writer);

} // namespace pelorin
