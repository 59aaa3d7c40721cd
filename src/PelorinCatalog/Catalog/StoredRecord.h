#pragma once
// Decoding of the `record` texts of the catalog's tables. A catalog on a drive
// is outside input: a text longer than Catalog::kMaxRecordBytes is refused
// before it is parsed (a chunk's manifest has a cap of its own, growing with
// its member count), and the shared decoder caps its nesting.
//
// Pure functions without state; any thread.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelorin {

/// Throws DecodingError (dataCorrupted) for a text longer than the cap.
inline void requireStoredRecordSize(std::string_view text) {
    if (text.size() > Catalog::kMaxRecordBytes)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "record",
                            "A stored record of " + std::to_string(text.size()) + " bytes is longer than " +
                                std::to_string(Catalog::kMaxRecordBytes) + ".");
}

/// The stored record decoded with the shared decoder, after the size check.
template <class T>
T decodeStoredRecord(std::string_view text) {
    requireStoredRecordSize(text);
    return JSONDecoder::pelorin().decode<T>(text);
}

/// The longest stored manifest of a chunk with `memberCount` members, its
/// waiting receipts included: the cap of any record, or what a manifest of
/// that many members may hold (`BackupChunk::maximumManifestBytes`) when that
/// is more, so that a chunk of many items (a large undated set) is stored and
/// read like any other.
std::size_t maxStoredChunkBytes(int64_t memberCount);

/// The columns a stored chunk of table `backupChunk` is read with: its
/// manifest text, then the bytes of its journal rows (item ids and receipts),
/// so that its cap is known before the text is copied out.
const std::string& storedChunkColumns();

/// The cap of the chunk whose row `row` (read with storedChunkColumns())
/// gives its manifest in `column`: the cap of its member count (none for text
/// that is not a JSON object or has no member list). The members are counted
/// only where the manifest and its journal together are longer than any record
/// may be: up to that length every cap holds whatever the count, and counting
/// would read each month's megabytes once more on every read for nothing.
std::size_t storedChunkCap(const SQLiteStatement& row, int column);

/// The chunk manifest in column `column` of `row` (read with
/// storedChunkColumns()) decoded without its journal: DecodingError
/// (dataCorrupted), before it is parsed, when it is longer than its cap.
BackupChunk decodeStoredChunk(const SQLiteStatement& row, int column);

} // namespace pelorin
