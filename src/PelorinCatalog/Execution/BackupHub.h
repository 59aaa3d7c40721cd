#pragma once
// What a plan run needs of the storage hub: its catalog and staging folder,
// the opening of a registered destination's archive, the records of one plan
// slot, which of them a destination already stores, and the import of a
// completed chunk into the hub catalog.
//
// An interface; the storage hub implements it, tests use a fake. Every
// operation may be called from any thread and blocks until done.

#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

class Catalog;

/// A registered destination opened for a run: its record (name and root)
/// and its archive catalog, which the caller shares while it runs.
struct OpenedArchive {
    StorageLocation location;
    std::shared_ptr<Catalog> catalog;
};

class BackupHub {
public:
    virtual ~BackupHub() = default;

    /// The hub catalog, which holds the plans and the imported chunks.
    virtual Catalog& catalog() = 0;
    /// The existing folder under which each chunk run makes its staging folders.
    virtual std::filesystem::path stagingDirectory() const = 0;

    /// The destination's record and archive catalog, after proving that its
    /// folder is the registered one. NativeStorageError `unknownDestination`
    /// or `destinationOffline` (with the name); ArchiveIdentityError
    /// `mismatch` when the catalog belongs to another archive; the catalog's
    /// opening errors unchanged.
    virtual OpenedArchive openArchive(const UUID& destinationID) = 0;

    /// The source's records of one slot: for the undated slot its undated
    /// records, for a dated slot those of its date range that the slot's
    /// selection contains, otherwise none. Source errors pass on.
    virtual std::vector<AssetRecord> records(const BackupPlan::Slot& slot, NativeBackupSource& source) = 0;

    /// The ids of those records whose current resources the destination
    /// already stores in a complete chunk.
    virtual std::set<std::string> storedOnDestination(const std::vector<AssetRecord>& records,
                                                      const UUID& destinationID) = 0;

    /// Copies a complete chunk and its members' verified records into the hub
    /// catalog; BackupChunkError `invalidManifest` for any other chunk.
    virtual void importIntoHub(const BackupChunk& chunk) = 0;
    /// The same with the chunk's manifest as the shared coding makes it (the
    /// text the destination's catalog handle encoded it into when it stored
    /// it), which a hub may store instead of encoding the chunk again.
    virtual void importEncodedIntoHub(const BackupChunk& chunk, const std::string& manifest) {
        static_cast<void>(manifest);
        importIntoHub(chunk);
    }
};

} // namespace pelorin
