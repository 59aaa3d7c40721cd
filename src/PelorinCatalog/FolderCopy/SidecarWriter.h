#pragma once
// Writes the JSON and XMP sidecars of one item beside its primary file in a
// folder library, for every engine that changes an item's record there (the
// folder copy after copying it, the analysis after analysing it).
//
// The primary file's relative path comes from the catalog and is outside
// input: it and both sidecar paths must pass
// `FolderCopyEngine::isSafeCatalogPath`, and the folder is reached beneath
// the root without following links. A sidecar already there whose JSON names
// another item is never replaced (two items whose names differ only in case
// or extension can share one base name); an unreadable or foreign file
// counts as no owner. Each file is replaced atomically (temporary file,
// sync, rename), the JSON first: a failing JSON write leaves the XMP as it
// was. A writer that makes many files durable at once (the folder copy's
// batches) leaves out the syncs: readers still see the old file or the
// whole new one, but a power cut may leave either sidecar empty or gone
// until the caller's own sync, and nothing may count on them before it.
//
// Stateless beyond its borrowed services; any thread may call it, several at
// once. The file layer and identifier source must outlive it.

#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/AssetRecord.h"

namespace pelorin {

class FileSystem;
class IdentifierSource;

class SidecarWriter {
public:
    /// Whether each sidecar is synced before and after its rename, or left
    /// for the caller to make durable.
    enum class Durability { synced, callerSyncs };

    SidecarWriter(LibraryLayout layout, FileSystem& files, IdentifierSource& identifiers,
                  Durability durability = Durability::synced)
        : layout_(std::move(layout)), files_(files), identifiers_(identifiers), durability_(durability) {}

    /// Writes both sidecars of `record`; does nothing for a record without a
    /// primary file path. Throws UnsafeCatalogPathError for an unsafe path,
    /// FileSystemError EEXIST when the JSON sidecar belongs to another item,
    /// and FileSystemError for a failed write.
    void write(const AssetRecord& record) const;

private:
    LibraryLayout layout_;
    FileSystem& files_;
    IdentifierSource& identifiers_;
    Durability durability_;
};

} // namespace pelorin
