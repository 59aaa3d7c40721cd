#pragma once
// What the cleanup's checks decoded of each drive's records: its chunk
// manifests and the sidecar lists of their metadata snapshots, kept from one
// check to the next batch so that a batch decodes only what changed on the drive since. Every
// reuse is decided on the bytes read at that moment (the stored manifest and
// journal compared whole, a snapshot by the SHA-256 of the file just read),
// so what a check sees is exactly what a fresh decode would give.
//
// A plain value owned by the engine. Each drive's entries are made on its
// worker and then used by the one thread that reads that drive.
//
// A run also keeps each drive's catalog open between its batches, and
// closes them when it ends: a drive is not held busy beyond the run.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/SnapshotSidecarIndex.h"
#include "PelorinCatalog/Execution/BackupHub.h"
#include "PelorinCore/Foundation/UUID.h"

#include <map>
#include <optional>
#include <utility>

#include <sys/types.h>

namespace pelorin {

struct DecodedDriveRecords {
    /// By destination.
    std::map<UUID, Catalog::DecodedChunks> chunks;
    /// By destination, then chunk.
    std::map<UUID, std::map<UUID, SnapshotSidecarIndex::Memo>> snapshots;

    /// A drive's catalog held open from one batch of a run to the next:
    /// opening it (its schema read and parsed again) cost a batch more than
    /// its reads did. The file is the one that was opened: the catalog is
    /// used again only while its path still names that file.
    struct OpenCatalog {
        OpenedArchive archive;
        std::optional<std::pair<dev_t, ino_t>> file;
    };
    /// By destination; kept only while `keepCatalogs` is set (a run).
    std::map<UUID, OpenCatalog> catalogs;
    bool keepCatalogs = false;

    void clear() {
        chunks.clear();
        snapshots.clear();
    }
};

} // namespace pelorin
