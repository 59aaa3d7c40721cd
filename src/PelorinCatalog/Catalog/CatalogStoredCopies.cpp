// What one destination holds of many items, read in one transaction. A whole
// library is tested month by month, and decoding each month's manifests whole
// (members, receipts and their metadata) would cost far more than the test:
// SQLite hands over the state and each member's text, and only the members
// asked about are decoded.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

namespace {

constexpr const char* kRowsSQL =
    "SELECT chunkID, resourceIndex FROM resourceReplica WHERE sourceID=? AND assetID=? AND destinationID=?\n"
    "ORDER BY chunkID,resourceIndex LIMIT ?";

// The manifest's state and the type of its members, then one row per member.
// The types let the reader tell a manifest it can read this way from one it
// must hand to the whole decoder. (Two statements: a column over the whole
// record beside the member rows would parse the record again for every row.)
constexpr const char* kChunkHeadSQL =
    "SELECT json_type(record,'$.state'), json_extract(record,'$.state'), json_type(record,'$.members')\n"
    "FROM backupChunk WHERE id=?";
constexpr const char* kChunkMembersSQL =
    "SELECT m.type, json_type(m.value,'$.id'), json_extract(m.value,'$.id'), m.value\n"
    "FROM backupChunk c, json_each(c.record,'$.members') m WHERE c.id=?";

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
    while (rowsStatement_.step()) {
        const std::string text = rowsStatement_.text(0);
        const auto chunkID = UUID::parse(text);
        if (!chunkID)
            throw DecodingError(DecodingError::Kind::dataCorrupted, "resourceReplica.chunkID",
                                "Not a chunk identifier.");
        result.push_back(Row{*chunkID, rowsStatement_.int64(1)});
    }
    return result;
}

std::optional<Catalog::StoredCopies::ChunkEntry> Catalog::StoredCopies::readNarrowly(const std::string& chunkID) {
    if (!chunkHead_) chunkHead_.emplace(db_.prepare(kChunkHeadSQL));
    if (!chunkMembers_) chunkMembers_.emplace(db_.prepare(kChunkMembersSQL));
    SQLiteStatement& head = *chunkHead_;
    head.reset();
    head.bind(1, chunkID);
    if (!head.step()) return ChunkEntry{};  // no such chunk
    if (head.optionalText(0) != "text" || head.optionalText(2) != "array") return std::nullopt;
    const auto state = BackupChunk::stateFromRawValue(head.text(1));
    if (!state) return std::nullopt;
    ChunkEntry entry;
    entry.state = state;
    // A chunk that is not complete never counts; its members are not needed.
    if (*state != BackupChunk::State::complete) return entry;
    SQLiteStatement& members = *chunkMembers_;
    members.reset();
    members.bind(1, chunkID);
    while (members.step()) {
        if (members.text(0) != "object" || members.optionalText(1) != "text") return std::nullopt;
        if (!entry.members.emplace(BackupChunk::memberKey(members.text(2)), members.text(3)).second)
            return std::nullopt;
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
    // Neither statement may keep its read open past this chunk.
    if (chunkHead_) chunkHead_->reset();
    if (chunkMembers_) chunkMembers_->reset();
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
        decoded = JSONDecoder::pelorin().decode<AssetRecord>(member->second);
    } catch (const DecodingError&) {
        chunk = readWhole(chunkID);
        return chunk.state == BackupChunk::State::complete && chunk.whole->matchesSource(record);
    }
    return BackupChunk::sameSource(*decoded, record);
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
