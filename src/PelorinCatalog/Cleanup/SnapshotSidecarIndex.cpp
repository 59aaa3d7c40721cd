/*
 * Answers which sidecar entry a chunk's metadata snapshot holds for an asset, without decoding the
 * rest of the snapshot. `load` reads and proves the bytes, then reuses the caller's memo or passes
 * the text to `fromText`. That walks the raw JSON spans and decodes entries of the asset list, or
 * falls back to decoding the whole document. `sidecar` then looks in whichever of the two forms
 * was filled.
 */
#include "PelorinCatalog/Cleanup/SnapshotSidecarIndex.h"

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/JsonSpans.h"

#include <vector>

namespace pelorin {

namespace {

/// The value of `key` among `members`; none when it is absent or given twice.
std::optional<std::string_view> onlyValue(const std::vector<JsonSpans::Member>& members, std::string_view key,
                                          bool& repeated) {
    std::optional<std::string_view> found;
    for (const JsonSpans::Member& member : members) {
        if (member.key != key) continue;
        // Set here but never cleared, so one flag can gather the outcome of several calls. On a
        // repeat the last value is still returned, so callers must test the flag before trusting
        // it.
        if (found) repeated = true;
        found = member.value;
    }
    return found;
}

} // namespace

std::shared_ptr<const SnapshotSidecarIndex> SnapshotSidecarIndex::load(const BackupChunk& chunk, ArchiveWriter& writer,
                                                                       Memo& previous) {
    Memo read;
    // Emptied before anything can throw, so a failed read or layout leaves the caller no stale
    // index.
    std::swap(read, previous);
    const ChunkSidecarWriter::ProvenSnapshotBytes proven = ChunkSidecarWriter::readProven(chunk, writer);
    // The same bytes name the same chunk: what was laid out for it stands.
    if (!read.index || read.sha256 != proven.sha256)
        read = Memo{proven.sha256, fromText(proven.text(), chunk.id(), chunk.sourceLibraryID())};
    previous = read;
    return read.index;
}

std::shared_ptr<const SnapshotSidecarIndex> SnapshotSidecarIndex::fromText(std::string_view text, const UUID& chunkID,
                                                                           const UUID& sourceLibraryID) {
    std::shared_ptr<SnapshotSidecarIndex> index(new SnapshotSidecarIndex());
    const JSONDecoder decoder = JSONDecoder::pelorin();
    // False means an unfamiliar layout and leads to the fallback; a wrong ID or an entry that
    // fails to decode throws straight past it.
    const auto laidOut = [&]() -> bool {
        const auto top = JsonSpans::objectMembers(text);
        if (!top) return false;
        bool repeated = false;
        const auto chunkText = onlyValue(*top, "chunkID", repeated);
        const auto libraryText = onlyValue(*top, "sourceLibraryID", repeated);
        const auto assetsText = onlyValue(*top, "assets", repeated);
        if (repeated || !chunkText || !libraryText) return false;
        const auto chunkIDText = JsonSpans::stringValue(*chunkText);
        const auto libraryIDText = JsonSpans::stringValue(*libraryText);
        const auto chunk = chunkIDText ? UUID::parse(*chunkIDText) : std::nullopt;
        const auto library = libraryIDText ? UUID::parse(*libraryIDText) : std::nullopt;
        if (!chunk || !library) return false;
        if (!(*chunk == chunkID) || !(*library == sourceLibraryID))
            throw BackupChunkError(BackupChunkError::Code::invalidManifest);
        // Written before description files existed: no entries at all.
        if (!assetsText || *assetsText == "null") return true;
        const auto entries = JsonSpans::arrayElements(*assetsText);
        if (!entries) return false;
        for (const std::string_view entry : *entries) {
            const auto fields = JsonSpans::objectMembers(entry);
            if (!fields) return false;
            bool idRepeated = false;
            const auto idText = onlyValue(*fields, "assetID", idRepeated);
            const auto id = idText && !idRepeated ? JsonSpans::stringValue(*idText) : std::nullopt;
            if (!id) return false;
            // The first entry wins: with assets A, B, A the third is skipped without being
            // decoded.
            if (!index->entries_.contains(*id))
                index->entries_.emplace(*id, decoder.decode<ChunkAssetSidecar>(entry));
        }
        return true;
    };
    if (!laidOut()) {
        // Not the usual layout: the whole decoder has the last word.
        index->entries_.clear();
        auto decoded = std::make_shared<const ChunkSourceMetadata>(decoder.decode<ChunkSourceMetadata>(text));
        if (!(decoded->chunkID == chunkID) || !(decoded->sourceLibraryID == sourceLibraryID))
            throw BackupChunkError(BackupChunkError::Code::invalidManifest);
        // Set only once both IDs match; from here on a non-null `whole_` tells `sidecar` to ignore
        // `entries_`.
        index->whole_ = std::move(decoded);
    }
    return index;
}

std::optional<ChunkAssetSidecar> SnapshotSidecarIndex::sidecar(std::string_view assetID) const {
    if (whole_) return whole_->sidecar(assetID);
    // The map's default hash takes only a `std::string`, hence the temporary key.
    const auto found = entries_.find(std::string(assetID));
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

} // namespace pelorin
