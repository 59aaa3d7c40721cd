#pragma once
// Backs one chunk up from a photo-library source onto one destination archive:
// after checking that source, chunk and archive belong together, it runs the
// chunk's archived execution with three steps built from the source — a scan
// of the items; an export that downloads every resource of every member into
// a staging folder and publishes it at the path the catalog reserved for it;
// and the capture of the chunk's metadata. The source is asked whether it is
// still usable before and after every scan, download and capture, and every
// member is looked up again after each of its downloads, so a library that
// changed, went away or lost its access fails the chunk.
//
// At its start a run first repairs a completion whose manifest reached the
// drive while its catalog write did not; such a chunk is complete and is not
// run again.
//
// Ownership and threads: the catalog, the archived execution, the access
// services and the exporter must outlive this object; it keeps no state
// between calls. Source calls, downloads and exports run strictly one at a
// time on the calling thread, under the archived execution's exclusive lease.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Execution/ArchiveExecution.h"
#include "PelorinCore/Backup/ChunkResourceSource.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace pelorin {

class Catalog;

/// Moves one resource into the archive: gives `download` a fresh staging file
/// beneath `stagingParent`, publishes what arrived at `relativePath` through
/// the lease with `policy`, and returns `resource` completed with that path
/// and the stored copy's size, SHA-256 and embedded metadata.
using ResourceExporter = std::function<ResourceFile(
    const ResourceFile& resource, const std::string& relativePath, ArchiveWriter& writer,
    const std::filesystem::path& stagingParent, ArchiveWriter::ExistingFilePolicy policy,
    const std::function<void(const std::filesystem::path&)>& download, std::stop_token stop)>;

/// The archive resource exporter as a `ResourceExporter`, staging through
/// `files` with folder names from `identifiers` (both must outlive it).
ResourceExporter archiveResourceExporter(FileSystem& files, IdentifierSource& identifiers);

class ChunkResourceCoordinator {
public:
    ChunkResourceCoordinator(Catalog& catalog, ArchiveExecution& execution, const ArchiveRoot::Access& access,
                             ResourceExporter exporter);

    /// Runs chunk `id` from `source` into the archive at `root`. Before the
    /// chunk is touched: ArchiveIdentityError `mismatch` for a source of
    /// another library or a chunk missing or of another library or
    /// destination; CancellationError; the source's `validate()` error. Then
    /// the archived execution's outcome: BackupChunkError `sourceChanged` for
    /// a member missing, doubled, changed or not requested (also when found
    /// so right after one of its downloads), `invalidManifest` when the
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
    std::vector<AssetRecord> exportMembers(const BackupChunk& chunk, const std::set<std::string>& requested,
                                           ArchiveWriter& writer, const ArchiveRoot& root,
                                           ChunkResourceSource& source, const std::filesystem::path& stagingParent,
                                           std::stop_token stop);

    Catalog& catalog_;
    ArchiveExecution& execution_;
    ArchiveRoot::Access access_;
    ResourceExporter exporter_;
};

} // namespace pelorin
