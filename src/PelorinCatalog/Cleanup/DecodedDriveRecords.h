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

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/SnapshotSidecarIndex.h"
#include "PelorinCore/Foundation/UUID.h"

#include <map>

namespace pelorin {

struct DecodedDriveRecords {
    /// By destination.
    std::map<UUID, Catalog::DecodedChunks> chunks;
    /// By destination, then chunk.
    std::map<UUID, std::map<UUID, SnapshotSidecarIndex::Memo>> snapshots;

    void clear() {
        chunks.clear();
        snapshots.clear();
    }
};

} // namespace pelorin
