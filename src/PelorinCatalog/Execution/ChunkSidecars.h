#pragma once
// The metadata a chunk leaves on its destination so that the archive
// describes itself without our catalogs: beside every item's primary file a
// JSON and an XMP sidecar, and for the chunk one metadata snapshot
// "metadata/<chunk ID>/source-metadata-<UUID>.json" listing the members, the
// receipt of every sidecar and each item's rebuildability.
//
// A sidecar never replaces a file: when a different one already has its name
// (the record changed since an earlier run), it goes beside it under a name
// carrying the first 12 hexadecimal digits of its own SHA-256, so publishing
// the same content again finds its own earlier file. Every snapshot gets a new
// name. Nothing here removes files.
//
// `ChunkSourceMetadata` and `ChunkAssetSidecar` are plain values. The writer
// operations run on the caller's thread while it holds the destination's
// exclusive lease; every file call takes the lease's own lock. `publish`
// encodes and copies the sidecars of a block of members at a time on the
// process's helper threads (ArchiveWriter::prepare), all done before it
// publishes them in member order on the caller's thread, returns or throws.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/MetadataSnapshotReceipt.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/Rebuildability.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

struct ChunkAssetSidecar {
    std::string assetID;
    MetadataSnapshotReceipt json;
    MetadataSnapshotReceipt xmp;
    Rebuildability rebuildability;

    friend bool operator==(const ChunkAssetSidecar&, const ChunkAssetSidecar&) = default;
};

struct ChunkSourceMetadata {
    /// The snapshot format written now.
    static constexpr int64_t currentFormat = 2;

    UUID chunkID;
    UUID sourceLibraryID;
    Date capturedAt;
    std::string sourceName;
    /// The chunk's members as planned, in chunk order.
    std::vector<AssetRecord> members;
    std::optional<int64_t> format;
    /// One entry per member, in member order.
    std::optional<std::vector<ChunkAssetSidecar>> assets;

    /// The first entry of `assets` for `assetID`, if any.
    std::optional<ChunkAssetSidecar> sidecar(std::string_view assetID) const;

    friend bool operator==(const ChunkSourceMetadata&, const ChunkSourceMetadata&) = default;
};

class ChunkSidecarWriter {
public:
    ChunkSidecarWriter() = delete;

    /// The longest snapshot of a chunk of `memberCount` members, written or
    /// read back: what its manifest may hold
    /// (`BackupChunk::maximumManifestBytes`), since a snapshot carries each
    /// member with the receipts of two sidecars, never more than a member
    /// with its verified record.
    static int64_t maximumSnapshotBytes(int64_t memberCount);

    /// Writes every member's JSON then XMP sidecar from its verified record in
    /// `receipts`, then the snapshot; gives the snapshot's archive-relative
    /// path. BackupChunkError `incomplete` for a member without a verified
    /// record, primary resource or stored path; CancellationError before an
    /// item once `stop` is requested; the writer's and coders' errors
    /// unchanged; ChunkRecordLimitError (writing), the snapshot not written, when
    /// it would be longer than `maximumSnapshotBytes`. The files are published in one
    /// batch of the writer (which
    /// must not be in one already): durable together when this returns, and
    /// those written before a failure still committed.
    static std::string publish(const BackupChunk& chunk, const std::map<std::string, AssetRecord>& receipts,
                               const std::string& sourceName, ArchiveWriter& writer, Date capturedAt,
                               IdentifierSource& identifiers, std::stop_token stop);

    /// Publishes `bytes` at `preferred`, or, when a different file has that
    /// name, beside it with "-" and 12 digits of their SHA-256 before the
    /// extension; an identical file at either name is reused. The receipt of
    /// the file used. A different file at both names: the writer's EEXIST.
    static MetadataSnapshotReceipt publishReusing(std::span<const uint8_t> bytes, const std::string& preferred,
                                                  ArchiveWriter& writer);

    /// The alternative name of `preferred` for content with digest `sha256`.
    static std::string suffixedPath(const std::string& preferred, std::string_view sha256);

    /// The bytes of a complete chunk's snapshot and their SHA-256, proven
    /// against its receipt: `incomplete` for another size or digest, or a
    /// chunk that is not complete or has no receipt (nothing read then); the
    /// writer's errors (a file over `maximumSnapshotBytes` among them)
    /// unchanged. Says nothing of whose snapshot the bytes are.
    struct ProvenSnapshotBytes {
        std::vector<uint8_t> bytes;
        std::string sha256;
        std::string_view text() const {
            return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    };
    static ProvenSnapshotBytes readProven(const BackupChunk& chunk, ArchiveWriter& writer);

    /// The snapshot of a complete chunk, proven against its receipt
    /// (`incomplete` for another size or digest, or a chunk that is not
    /// complete or has no receipt, nothing read then); `invalidManifest` for
    /// a snapshot of another chunk or library; the writer's errors (a file
    /// over `maximumSnapshotBytes` among them) unchanged.
    static ChunkSourceMetadata load(const BackupChunk& chunk, ArchiveWriter& writer);
    /// A snapshot loaded before, with the SHA-256 of the bytes it was decoded from.
    struct Decoded {
        std::string sha256;
        std::shared_ptr<const ChunkSourceMetadata> snapshot;
    };
    /// `load`, the file read and proven the same way, but not decoded again
    /// when the bytes just read have the SHA-256 of those `previous` was
    /// decoded from. `previous` becomes what was read, or empty on an error.
    static std::shared_ptr<const ChunkSourceMetadata> load(const BackupChunk& chunk, ArchiveWriter& writer,
                                                           Decoded& previous);
};

template <>
struct JsonCoding<ChunkAssetSidecar> {
    static void encode(Json& out, const ChunkAssetSidecar& value);
    static ChunkAssetSidecar decode(const JsonReader& in);
};

template <>
struct JsonCoding<ChunkSourceMetadata> {
    static void encode(Json& out, const ChunkSourceMetadata& value);
    static ChunkSourceMetadata decode(const JsonReader& in);
};

} // namespace pelorin
