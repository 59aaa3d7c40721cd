#pragma once
// The description-file receipts of one chunk's metadata snapshot, as the
// cleanup's check consults them: the snapshot is read and proven against the
// chunk's receipt exactly as `ChunkSidecarWriter::load` does, but only its
// list of sidecars is decoded. The members the snapshot also carries (most of its bytes) are never
// decoded: the check has them from the chunk, and the bytes are those the
// chunk's receipt names by SHA-256, so nothing in them can differ from what
// was written. A snapshot whose layout is not the usual one is decoded whole
// instead, and refused where that refuses it.
//
// A plain value, immutable once loaded: any thread may read it.

#include "PelorinCatalog/Execution/ChunkSidecars.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pelorin {

class ArchiveWriter;
class BackupChunk;

class SnapshotSidecarIndex {
public:
    /// A snapshot loaded before, with the SHA-256 of the bytes it came from.
    struct Memo {
        std::string sha256;
        std::shared_ptr<const SnapshotSidecarIndex> index;
    };

    /// The snapshot of `chunk` read through `writer` and proven: errors as
    /// `ChunkSidecarWriter::load` gives them. Laid out again only when the
    /// bytes just read differ from those `previous` came from; `previous`
    /// becomes what was read, or empty on an error.
    static std::shared_ptr<const SnapshotSidecarIndex> load(const BackupChunk& chunk, ArchiveWriter& writer,
                                                            Memo& previous);
    /// Lays out `text`, the proven snapshot of chunk `chunkID` of library
    /// `sourceLibraryID`: BackupChunkError `invalidManifest` when it names
    /// another, the shared decoder's errors for an entry (or, when it is
    /// decoded whole, anything) that fails to decode.
    static std::shared_ptr<const SnapshotSidecarIndex> fromText(std::string_view text, const UUID& chunkID,
                                                                const UUID& sourceLibraryID);

    /// The first entry for `assetID`, as `ChunkSourceMetadata::sidecar` gives it.
    std::optional<ChunkAssetSidecar> sidecar(std::string_view assetID) const;

private:
    SnapshotSidecarIndex() = default;

    /// Each item's first entry.
    std::unordered_map<std::string, ChunkAssetSidecar> entries_;
    /// The snapshot decoded whole, when its layout was not the usual one.
    std::shared_ptr<const ChunkSourceMetadata> whole_;
};

} // namespace pelorin
