// What one destination holds of many items, read in one transaction. A whole
// library is tested month by month, and decoding each month's manifests whole
// (members, receipts and their metadata) would cost far more than the test:
// the state and each member's text are found in one pass over the stored
// record, and of the members asked about only the compared fields are decoded.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/JsonSpans.h"
#include "PelorinCore/Records/MediaKind.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

namespace pelorin {

namespace {

/// Whether one chunk's rows hold every position 0..resourceCount-1 and no other.
bool coversEveryResource(const std::vector<int64_t>& positions, size_t resourceCount) {
    std::vector<bool> seen(resourceCount, false);
    size_t distinct = 0;
    for (const int64_t position : positions) {
        if (position < 0 || static_cast<size_t>(position) >= resourceCount) return false;
        if (!seen[static_cast<size_t>(position)]) {
            seen[static_cast<size_t>(position)] = true;
            ++distinct;
        }
    }
    return distinct == resourceCount;
}

constexpr const char* kRowsSQL =
    "SELECT chunkID, resourceIndex FROM resourceReplica WHERE sourceID=? AND assetID=? AND destinationID=?\n"
    "ORDER BY chunkID,resourceIndex LIMIT ?";

// The rows of many items at once: the same rows and order as kRowsSQL gives
// each, grouped by item (the limit per item is kept while reading).
constexpr size_t kBatchIDs = 500;
std::string batchRowsSQL(size_t ids) {
    std::string sql =
        "SELECT assetID, chunkID, resourceIndex FROM resourceReplica WHERE sourceID=?1 AND destinationID=?2\n"
        "AND assetID IN (";
    for (size_t i = 0; i < ids; ++i) sql += (i == 0 ? "?" : ",?") + std::to_string(i + 3);
    return sql + ")\nORDER BY assetID,chunkID,resourceIndex";
}

UUID chunkIdentifier(const std::string& text) {
    const auto chunkID = UUID::parse(text);
    if (!chunkID)
        throw DecodingError(DecodingError::Kind::dataCorrupted, "resourceReplica.chunkID", "Not a chunk identifier.");
    return *chunkID;
}

// The stored manifest as it stands. Its layout is read in one pass here
// rather than through SQLite's JSON functions: those parse the record (which
// runs to megabytes in a large month) once per function called, and load it
// from the table once per column that names it.
// The row only: its record, a month's members (megabytes), is read from the
// pages straight into memory of our own.
constexpr const char* kChunkRecordSQL = "SELECT rowid FROM backupChunk WHERE id=?";

/// The value of `key` among `members`; none when it is absent or given twice
/// (readers differ on which of two they take, so only the whole decoder judges).
std::optional<std::string_view> onlyValue(const std::vector<JsonSpans::Member>& members, std::string_view key) {
    std::optional<std::string_view> found;
    for (const JsonSpans::Member& member : members) {
        if (member.key != key) continue;
        if (found) return std::nullopt;
        found = member.value;
    }
    return found;
}

/// What `BackupChunk::sameSource` compares of a stored member (kind, dates,
/// resources), decoded from those fields alone by the shared coders; the rest
/// of the member is left unread, which is most of its cost. Throws
/// DecodingError wherever decoding the member whole fails on these fields, and
/// for one of them given twice (readers differ on which of two they take).
AssetRecord comparedFields(const Catalog::StoredCopies::MemberFields& fields) {
    if (fields.repeated) throw DecodingError(DecodingError::Kind::dataCorrupted, "", "A compared field is given twice.");
    if (!fields.kind || !fields.resources)
        throw DecodingError(DecodingError::Kind::keyNotFound, "", "A compared field is missing.");
    // The plain forms (a known kind's name, a date as a number) are read
    // directly; anything else goes to the shared coders, which also raise
    // their errors.
    const JSONDecoder decoder = JSONDecoder::pelorin();
    const auto optionalDate = [&](const std::optional<std::string_view>& text) -> std::optional<Date> {
        if (!text || *text == "null") return std::nullopt;
        double seconds = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), seconds);
        if (error == std::errc() && end == text->data() + text->size() && std::isfinite(seconds))
            return Date(seconds);
        return decoder.decode<Date>(*text);
    };
    AssetRecord compared;
    const auto kindName = JsonSpans::stringValue(*fields.kind);
    const auto knownKind = kindName ? mediaKindFromRawValue(*kindName) : std::nullopt;
    compared.kind = knownKind ? *knownKind : decoder.decode<MediaKind>(*fields.kind);
    compared.creationDate = optionalDate(fields.creationDate);
    compared.modificationDate = optionalDate(fields.modificationDate);
    compared.resources = decoder.decode<std::vector<ResourceFile>>(*fields.resources);
    return compared;
}

} // namespace

Catalog::StoredCopies::StoredCopies(SQLiteDatabase& db, const UUID& sourceLibraryID, const UUID& destinationID,
                                    int rowLimit)
    : db_(db),
      sourceID_(sourceLibraryID.uuidString()),
      destinationID_(destinationID.uuidString()),
      rowLimit_(rowLimit),
      rowsStatement_(db.prepare(kRowsSQL)) {}

std::vector<Catalog::StoredCopies::Row> Catalog::StoredCopies::rows(const std::string& assetID) {
    rowsStatement_.reset();
    rowsStatement_.bindAll(sourceID_, assetID, destinationID_, rowLimit_);
    std::vector<Row> result;
    while (rowsStatement_.step()) result.push_back(Row{chunkIdentifier(rowsStatement_.text(0)), rowsStatement_.int64(1)});
    return result;
}

std::map<std::string, std::vector<Catalog::StoredCopies::Row>> Catalog::StoredCopies::rowsOf(
    const std::vector<std::string>& assetIDs) {
    std::map<std::string, std::vector<Row>> result;
    const std::set<std::string> unique(assetIDs.begin(), assetIDs.end());
    std::vector<std::string> ids(unique.begin(), unique.end());
    for (size_t begin = 0; begin < ids.size(); begin += kBatchIDs) {
        const size_t count = std::min(kBatchIDs, ids.size() - begin);
        auto prepared = batchRows_.find(count);
        if (prepared == batchRows_.end()) prepared = batchRows_.emplace(count, db_.prepare(batchRowsSQL(count))).first;
        SQLiteStatement& read = prepared->second;
        read.reset();
        read.bind(1, sourceID_);
        read.bind(2, destinationID_);
        for (size_t i = 0; i < count; ++i) read.bind(static_cast<int>(i + 3), ids[begin + i]);
        std::vector<Row>* current = nullptr;
        std::string currentID;
        while (read.step()) {
            std::string assetID = read.text(0);
            if (!current || assetID != currentID) {
                currentID = assetID;
                current = &result[std::move(assetID)];
            }
            if (static_cast<int64_t>(current->size()) < rowLimit_)
                current->push_back(Row{chunkIdentifier(read.text(1)), read.int64(2)});
        }
        read.reset();
    }
    return result;
}

std::optional<Catalog::StoredCopies::ChunkEntry> Catalog::StoredCopies::readNarrowly(const std::string& chunkID) {
    if (!chunkRecord_) chunkRecord_.emplace(db_.prepare(kChunkRecordSQL));
    SQLiteStatement& read = *chunkRecord_;
    read.reset();
    read.bind(1, chunkID);
    if (!read.step()) return ChunkEntry{};  // no such chunk
    ChunkEntry entry;
    // Under the statement, so the record is the one the row had when found.
    entry.record = std::make_unique<const std::string>(db_.readValue("backupChunk", "record", read.int64(0)));
    read.reset();
    const std::string_view record = *entry.record;

    // One pass checks the whole record and finds each member's fields.
    const auto outline = JsonSpans::outline(record, "members");
    if (!outline) return std::nullopt;
    const std::vector<JsonSpans::Member>& top = outline->members;
    const auto stateText = onlyValue(top, "state");
    const auto membersText = onlyValue(top, "members");
    if (!stateText || !membersText || !membersText->starts_with('[')) return std::nullopt;
    const auto stateName = JsonSpans::stringValue(*stateText);
    if (!stateName) return std::nullopt;
    const auto state = BackupChunk::stateFromRawValue(*stateName);
    if (!state) return std::nullopt;
    entry.state = state;
    // A chunk that is not complete never counts; its members are not needed.
    if (*state != BackupChunk::State::complete) {
        entry.record.reset();
        return entry;
    }
    if (!outline->listed) return std::nullopt;  // a member that is not an object
    entry.members.reserve(outline->listed->size());
    for (const std::vector<JsonSpans::Member>& fields : *outline->listed) {
        // Each member's id, and where the fields the test compares lie
        // (decoded only for the members asked about).
        std::optional<std::string_view> idText;
        bool idRepeated = false;
        MemberFields compared;
        for (const JsonSpans::Member& field : fields) {
            const std::string_view key = field.key;
            if (key == "id") {
                idRepeated = idRepeated || idText.has_value();
                idText = field.value;
                continue;
            }
            std::optional<std::string_view>* slot = key == "kind"               ? &compared.kind
                                                    : key == "creationDate"     ? &compared.creationDate
                                                    : key == "modificationDate" ? &compared.modificationDate
                                                    : key == "resources"        ? &compared.resources
                                                                                : nullptr;
            if (!slot) continue;
            if (*slot) compared.repeated = true;
            *slot = field.value;
        }
        const auto id = idText && !idRepeated ? JsonSpans::stringValue(*idText) : std::nullopt;
        if (!id) return std::nullopt;
        if (!entry.members.emplace(BackupChunk::memberKey(*id), compared).second) return std::nullopt;
    }
    // No members at all: the whole decoder has the last word.
    if (entry.members.empty()) return std::nullopt;
    return entry;
}

Catalog::StoredCopies::ChunkEntry Catalog::StoredCopies::readWhole(const UUID& chunkID) {
    ChunkEntry entry;
    auto stored = storedChunk(chunkID, db_);
    if (!stored) return entry;
    entry.state = stored->chunk.state();
    entry.whole = std::move(stored->chunk);
    return entry;
}

Catalog::StoredCopies::ChunkEntry& Catalog::StoredCopies::entry(const UUID& chunkID) {
    if (const auto found = chunks_.find(chunkID); found != chunks_.end()) return found->second;
    std::optional<ChunkEntry> narrow;
    try {
        narrow = readNarrowly(chunkID.uuidString());
    } catch (const SQLiteError&) {
        // Malformed JSON among others; the whole read reports what is wrong.
    }
    // The statement may not keep its read open past this chunk.
    if (chunkRecord_) chunkRecord_->reset();
    return chunks_.emplace(chunkID, narrow ? std::move(*narrow) : readWhole(chunkID)).first->second;
}

std::optional<BackupChunk::State> Catalog::StoredCopies::chunkState(const UUID& chunkID) {
    return entry(chunkID).state;
}

bool Catalog::StoredCopies::chunkMatchesSource(const UUID& chunkID, const AssetRecord& record) {
    ChunkEntry& chunk = entry(chunkID);
    if (chunk.state != BackupChunk::State::complete) return false;
    if (chunk.whole) return chunk.whole->matchesSource(record);
    const auto member = chunk.members.find(BackupChunk::memberKey(record.id));
    if (member == chunk.members.end()) return false;
    std::optional<AssetRecord> decoded;
    try {
        decoded = comparedFields(member->second);
    } catch (const DecodingError&) {
        chunk = readWhole(chunkID);
        return chunk.state == BackupChunk::State::complete && chunk.whole->matchesSource(record);
    }
    return BackupChunk::sameSource(*decoded, record);
}

std::set<std::string> Catalog::StoredCopies::holdingCurrent(const std::vector<AssetRecord>& records) {
    std::set<std::string> stored;
    if (records.empty()) return stored;
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const AssetRecord& record : records) ids.push_back(record.id);
    const std::map<std::string, std::vector<Row>> rows = rowsOf(ids);
    for (const AssetRecord& record : records) {
        if (stored.contains(record.id)) continue;
        const auto itemRows = rows.find(record.id);
        if (itemRows == rows.end()) continue;
        std::map<UUID, std::vector<int64_t>> positionsByChunk;
        for (const Row& row : itemRows->second) positionsByChunk[row.chunkID].push_back(row.resourceIndex);
        for (const auto& [chunkID, positions] : positionsByChunk) {
            if (chunkState(chunkID) != BackupChunk::State::complete || !chunkMatchesSource(chunkID, record)) continue;
            if (coversEveryResource(positions, record.resources.size())) {
                stored.insert(record.id);
                break;
            }
        }
    }
    return stored;
}

void Catalog::readStoredCopies(const UUID& sourceLibraryID, const UUID& destinationID, int rowLimit,
                               const std::function<void(StoredCopies&)>& body) {
    if (rowLimit < 1 || rowLimit > maxPageSize) throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
    db_->read([&](SQLiteDatabase& db) {
        StoredCopies reader(db, sourceLibraryID, destinationID, rowLimit);
        body(reader);
    });
}

} // namespace pelorin
