/*
 * Writes a chunk's metadata beside its archived files and reads it back proven. `publish` works
 * block by block: helper threads encode and copy sidecars ahead, then the calling thread publishes
 * them in member order and gathers their receipts into one snapshot, written last within the same
 * writer batch. Reading goes the other way: `readProven` checks the stored bytes against the
 * receipt the chunk carries, then `load` checks whose snapshot they are, decoding them unless the
 * caller's `Decoded` already has that digest. Both directions share one length limit and the JSON
 * codings at the end.
 */
#include "PelorinCatalog/Execution/ChunkSidecars.h"

#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ChunkRecordLimitError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/HelperThreads.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Layout/Sidecar.h"
#include "Platform/Files/FileSystemError.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace pelorin {

namespace {

// The span borrows the string's storage, so the string must outlive it and stay unchanged while it
// is in use.
std::span<const uint8_t> sidecarBytes(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

/// Members whose sidecars are made at once, between their publishes.
constexpr std::size_t kSidecarBlock = 256;

/// One sidecar's text, and its copy written ahead at its preferred path.
struct PreparedSidecar {
    std::string preferred;
    std::string text;
    std::optional<ArchiveWriter::Prepared> copy;

    // The text is moved into the member before copying starts, because the block supplier hands
    // out a view of it and a later name clash needs the same text again.
    void prepare(std::string path, std::string content, ArchiveWriter& writer, std::stop_token stop) {
        preferred = std::move(path);
        text = std::move(content);
        bool given = false;
        copy = writer.prepare(preferred, [&]() -> std::optional<std::span<const uint8_t>> {
            // The whole text goes out as a single block; the second call returns nothing, which
            // ends the content.
            if (given) return std::nullopt;
            given = true;
            return sidecarBytes(text);
        }, stop);
    }
};

/// A member's JSON and XMP sidecars, made from its verified record.
struct PreparedSidecars {
    PreparedSidecar json;
    PreparedSidecar xmp;
    Rebuildability rebuildability;

    void prepare(const AssetRecord& verified, ArchiveWriter& writer, std::stop_token stop) {
        const auto primary = verified.primaryResource();
        // Both sidecar names derive from the primary resource's stored path, so a record without
        // one fails here, before either sidecar is encoded or copied.
        if (!primary || !primary->relativePath) throw BackupChunkError(BackupChunkError::Code::incomplete);
        json.prepare(LibraryLayout::sidecarPath(*primary->relativePath, "json"), JSONEncoder::pelorin().encode(verified),
                     writer, stop);
        xmp.prepare(LibraryLayout::sidecarPath(*primary->relativePath, "xmp"), Sidecar::xmp(verified), writer, stop);
        rebuildability = Rebuildability::evaluate(verified, true);
    }
};

/// `publishReusing` of a sidecar whose copy at its preferred path was made ahead.
MetadataSnapshotReceipt publishPreparedReusing(PreparedSidecar& sidecar, ArchiveWriter& writer) {
    constexpr auto reuse = ArchiveWriter::ExistingFilePolicy::reuseIfIdentical;
    try {
        // The prepared copy is moved out, so a sidecar can be published this way just once. Its
        // path and text stay behind for the fallback below.
        const auto stored = writer.publishPrepared(std::move(*sidecar.copy), reuse);
        return MetadataSnapshotReceipt(sidecar.preferred, stored.byteSize, stored.sha256);
    } catch (const FileSystemError& e) {
        if (e.code() != EEXIST) throw;
    }
    const std::span<const uint8_t> bytes = sidecarBytes(sidecar.text);
    // The copy was made for the preferred path and is already given up, so the alternative file is
    // written afresh from the kept text.
    const std::string alternative = ChunkSidecarWriter::suffixedPath(sidecar.preferred, crypto::sha256Hex(bytes));
    const auto stored = writer.write(bytes, alternative, reuse);
    return MetadataSnapshotReceipt(alternative, stored.byteSize, stored.sha256);
}

} // namespace

// A snapshot without an `assets` list gives the same empty answer as an unknown ID. The entry is
// returned as a copy, so it does not depend on the snapshot's lifetime.
std::optional<ChunkAssetSidecar> ChunkSourceMetadata::sidecar(std::string_view assetID) const {
    if (!assets) return std::nullopt;
    for (const ChunkAssetSidecar& entry : *assets) {
        if (entry.assetID == assetID) return entry;
    }
    return std::nullopt;
}

std::string ChunkSidecarWriter::suffixedPath(const std::string& preferred, std::string_view sha256) {
    const size_t slash = preferred.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = preferred.rfind('.');
    // A dot counts as the start of an extension only within the last path component. With a digest
    // starting 0123456789abcdef, "a/b.json" has its slash at 1 and its dot at 3 and becomes
    // "a/b-0123456789ab.json"; in "a.b/c" the dot at 1 lies before the name's start at 4, so the
    // result is "a.b/c-0123456789ab".
    const bool hasExtension = dot != std::string::npos && dot >= nameStart;
    const std::string stem = hasExtension ? preferred.substr(0, dot) : preferred;
    const std::string extension = hasExtension ? preferred.substr(dot) : std::string();
    return stem + "-" + std::string(sha256.substr(0, 12)) + extension;
}

MetadataSnapshotReceipt ChunkSidecarWriter::publishReusing(std::span<const uint8_t> bytes,
                                                           const std::string& preferred, ArchiveWriter& writer) {
    constexpr auto reuse = ArchiveWriter::ExistingFilePolicy::reuseIfIdentical;
    try {
        const auto stored = writer.write(bytes, preferred, reuse);
        return MetadataSnapshotReceipt(preferred, stored.byteSize, stored.sha256);
    } catch (const FileSystemError& e) {
        // Under `reuseIfIdentical` an identical file is no error, so EEXIST means different
        // content holds the name. The second write is outside the try, so a clash there reaches
        // the caller.
        if (e.code() != EEXIST) throw;
    }
    const std::string alternative = suffixedPath(preferred, crypto::sha256Hex(bytes));
    const auto stored = writer.write(bytes, alternative, reuse);
    return MetadataSnapshotReceipt(alternative, stored.byteSize, stored.sha256);
}

std::string ChunkSidecarWriter::publish(const BackupChunk& chunk, const std::map<std::string, AssetRecord>& receipts,
                                        const std::string& sourceName, ArchiveWriter& writer, Date capturedAt,
                                        IdentifierSource& identifiers, std::stop_token stop) {
    // Every file below is made durable by one commit at the end, the
    // snapshot with the sidecars it lists.
    writer.beginBatch();
    // Declared after `beginBatch` has succeeded, so the batch is ended on return and on throw
    // alike, in both cases after the commit has been attempted.
    struct EndBatch {
        ArchiveWriter& writer;
        ~EndBatch() { writer.endBatch(); }
    } endBatch{writer};
    std::string path;
    try {
        std::vector<ChunkAssetSidecar> assets;
        assets.reserve(chunk.members().size());
        const std::vector<AssetRecord>& members = chunk.members();
        // Members up to the first without a verified record; that one is
        // reported in its place, after those before it were published.
        std::vector<const AssetRecord*> verified;
        verified.reserve(members.size());
        // Stopping at the first gap keeps positions in `verified` equal to positions in `members`,
        // which the receipts below rely on. With members A, B, C and records for A and C, just A
        // is prepared and published, then `incomplete` is thrown for B. The pointers refer into
        // `receipts`, which must not change during the call.
        for (const AssetRecord& member : members) {
            const auto found = receipts.find(member.id);
            if (found == receipts.end()) break;
            verified.push_back(&found->second);
        }
        // The sidecars of a block of members are encoded and copied on the
        // helper threads, then published in member order on this one: the
        // outcome and the files are those of one member at a time. The
        // publishes run while no copy does, so they never queue for the
        // writer's lock behind the copies.
        const std::size_t threads = HelperThreads::usableCores();
        // Working in blocks bounds how many sidecar texts are held at once: 600 members are
        // handled as 256, 256 and 88.
        for (std::size_t first = 0; first < verified.size(); first += kSidecarBlock) {
            const std::size_t count = std::min(kSidecarBlock, verified.size() - first);
            std::vector<PreparedSidecars> block(count);
            // Kept per member: the members before the first failure are
            // published before it is thrown, in its place. Those not begun
            // by then are not made, since nothing of them is published.
            std::vector<std::exception_ptr> failures(count);
            try {
                HelperThreads::forEachIndex(count, threads, HelperThreads::AfterFailure::stop, [&](std::size_t i) {
                    try {
                        block[i].prepare(*verified[first + i], writer, stop);
                    } catch (...) {
                        // Each index writes its own slot, so no lock is needed. Throwing again is
                        // what tells `forEachIndex` to begin no more indexes.
                        failures[i] = std::current_exception();
                        throw;
                    }
                });
            } catch (...) {
                // Thrown below, after the members before it.
            }
            for (std::size_t i = 0; i < count; ++i) {
                // Tested before the stored failure, so a requested stop is reported as a
                // cancellation even when a copy also failed. An index that was never begun has
                // neither a failure nor a copy; the loop must meet the failed index before
                // reaching it.
                throwIfCancelled(stop);
                if (failures[i]) std::rethrow_exception(failures[i]);
                PreparedSidecars& next = block[i];
                MetadataSnapshotReceipt jsonReceipt = publishPreparedReusing(next.json, writer);
                MetadataSnapshotReceipt xmpReceipt = publishPreparedReusing(next.xmp, writer);
                // The ID comes from the planned member, the key its verified record was looked up
                // by.
                assets.push_back(ChunkAssetSidecar{members[first + i].id, std::move(jsonReceipt),
                                                   std::move(xmpReceipt), next.rebuildability});
            }
        }
        // Also covers a stop requested after the last member, and a run in which no member had a
        // record and the loop never ran.
        throwIfCancelled(stop);
        if (verified.size() < members.size()) throw BackupChunkError(BackupChunkError::Code::incomplete);
        // The snapshot carries the planned members, not the verified records. The initializers
        // follow the field order of `ChunkSourceMetadata`, so a field added there needs its place
        // here.
        const ChunkSourceMetadata snapshot{chunk.id(),     chunk.sourceLibraryID(), capturedAt,
                                           sourceName,     chunk.members(),         ChunkSourceMetadata::currentFormat,
                                           std::move(assets)};
        path = "metadata/" + chunk.id().uuidString() + "/source-metadata-" + UUID::newFrom(identifiers).uuidString() +
               ".json";
        const std::string text = JSONEncoder::pelorin().encode(snapshot);
        // Never a snapshot that loading would refuse: the chunk could then
        // never be cleaned up.
        if (const int64_t limit = maximumSnapshotBytes(static_cast<int64_t>(chunk.members().size()));
            static_cast<int64_t>(text.size()) > limit)
            throw ChunkRecordLimitError::writing(chunk.name(), static_cast<int64_t>(text.size()), limit);
        // `refuse` makes an already taken name an error, so an earlier snapshot is not adopted as
        // this run's.
        writer.write(sidecarBytes(text), path, ArchiveWriter::ExistingFilePolicy::refuse);
        // A failed commit is returned rather than thrown; rethrowing it keeps the path from being
        // returned for files that may not be durable.
        if (const ArchiveWriter::Committed committed = writer.commitBatch(); committed.error)
            std::rethrow_exception(committed.error);
    } catch (...) {
        // What was written before the failure stays, as each file would
        // had it been published on its own.
        writer.commitBatch();
        // The original failure is what the caller gets; an error returned by the commit just above
        // is not reported.
        throw;
    }
    return path;
}

// Used by `publish` and `readProven` alike. Lowering it would make larger snapshots already stored
// unreadable.
int64_t ChunkSidecarWriter::maximumSnapshotBytes(int64_t memberCount) {
    return BackupChunk::maximumManifestBytes(memberCount);
}

// An empty `Decoded` forces a full decode, and the result is copied out of the shared constant
// snapshot.
ChunkSourceMetadata ChunkSidecarWriter::load(const BackupChunk& chunk, ArchiveWriter& writer) {
    Decoded none;
    return *load(chunk, writer, none);
}

ChunkSidecarWriter::ProvenSnapshotBytes ChunkSidecarWriter::readProven(const BackupChunk& chunk, ArchiveWriter& writer) {
    const auto& receipt = chunk.metadataSnapshot();
    if (chunk.state() != BackupChunk::State::complete || !receipt)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    ProvenSnapshotBytes read{writer.readLarge(receipt->relativePath(),
                                              maximumSnapshotBytes(static_cast<int64_t>(chunk.members().size()))),
                             {}};
    read.sha256 = crypto::sha256Hex(read.bytes);
    // The digest is taken from the bytes in memory, so what the caller decodes is exactly what was
    // proven, without a second read of the file.
    if (static_cast<int64_t>(read.bytes.size()) != receipt->byteSize() || read.sha256 != receipt->sha256())
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    return read;
}

std::shared_ptr<const ChunkSourceMetadata> ChunkSidecarWriter::load(const BackupChunk& chunk, ArchiveWriter& writer,
                                                                    Decoded& previous) {
    Decoded read;
    // Emptying `previous` first means that any exception below leaves it empty rather than holding
    // a stale snapshot.
    std::swap(read, previous);
    const ProvenSnapshotBytes proven = readProven(chunk, writer);
    if (!read.snapshot || read.sha256 != proven.sha256)
        read = Decoded{proven.sha256,
                       std::make_shared<const ChunkSourceMetadata>(
                           JSONDecoder::pelorin().decode<ChunkSourceMetadata>(proven.text()))};
    // Runs for a reused snapshot too, since matching bytes do not show that they belong to the
    // chunk asked for now.
    if (!(read.snapshot->chunkID == chunk.id()) || !(read.snapshot->sourceLibraryID == chunk.sourceLibraryID()))
        throw BackupChunkError(BackupChunkError::Code::invalidManifest);
    // Stored after the checks have passed; the caller and `previous` then share one decoded
    // snapshot.
    previous = read;
    return read.snapshot;
}

// The key names are part of the stored format: decoding requires all four, so renaming one would
// make existing snapshots with sidecar entries fail to load.
void JsonCoding<ChunkAssetSidecar>::encode(Json& out, const ChunkAssetSidecar& value) {
    JsonObjectWriter w(out);
    w.required("assetID", value.assetID);
    w.required("json", value.json);
    w.required("xmp", value.xmp);
    w.required("rebuildability", value.rebuildability);
}

ChunkAssetSidecar JsonCoding<ChunkAssetSidecar>::decode(const JsonReader& in) {
    in.requireObject();
    return ChunkAssetSidecar{in.required<std::string>("assetID"), in.required<MetadataSnapshotReceipt>("json"),
                             in.required<MetadataSnapshotReceipt>("xmp"), in.required<Rebuildability>("rebuildability")};
}

void JsonCoding<ChunkSourceMetadata>::encode(Json& out, const ChunkSourceMetadata& value) {
    JsonObjectWriter w(out);
    w.required("chunkID", value.chunkID);
    w.required("sourceLibraryID", value.sourceLibraryID);
    w.required("capturedAt", value.capturedAt);
    w.required("sourceName", value.sourceName);
    w.requiredEach("members", value.members);
    w.optional("format", value.format);
    w.optionalEach("assets", value.assets);
}

// `format` and `assets` may be absent, so a snapshot without them still decodes, and `sidecar`
// then finds nothing. The format number is passed on without being compared with `currentFormat`.
ChunkSourceMetadata JsonCoding<ChunkSourceMetadata>::decode(const JsonReader& in) {
    in.requireObject();
    return ChunkSourceMetadata{in.required<UUID>("chunkID"),
                               in.required<UUID>("sourceLibraryID"),
                               in.required<Date>("capturedAt"),
                               in.required<std::string>("sourceName"),
                               in.required<std::vector<AssetRecord>>("members"),
                               in.optional<int64_t>("format"),
                               in.optional<std::vector<ChunkAssetSidecar>>("assets")};
}

} // namespace pelorin
