// Asset rows: the whole record as JSON plus the columns SQL filters and orders
// by, the album and person tags, and the paths the records' files occupy.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

namespace {

// An update leaves `eventID` alone: event grouping writes that column without
// touching the record, so the column, not the record, holds an item's event,
// and a backup or scan that re-writes an item must not drop its membership.
constexpr const char* upsertKeepingEventSQL =
    "INSERT INTO asset (id, kind, creationDate, isFavorite, isHidden, sha256, eventID, placeName, bytes, record)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
    "ON CONFLICT(id) DO UPDATE SET kind=excluded.kind, creationDate=excluded.creationDate,\n"
    "  isFavorite=excluded.isFavorite, isHidden=excluded.isHidden, sha256=excluded.sha256,\n"
    "  placeName=excluded.placeName, bytes=excluded.bytes, record=excluded.record";

// An absent date stays absent, so the save and the comparison in `holdsColumnsOf` both bind it the
// same way.
std::optional<std::string> dateColumn(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return databaseDate::text(*date);
}

} // namespace

AssetRecord Catalog::decode(std::string_view json) { return decodeStoredRecord<AssetRecord>(json); }

// Only adds paths. OR IGNORE lets a row that conflicts with one already there pass without an
// error, so saving the same record again is harmless here.
void Catalog::insertExportPaths(const AssetRecord& r, SQLiteDatabase& db) {
    // Compiled once per connection: `prepare` takes up the idle statement.
    auto path = db.prepare("INSERT OR IGNORE INTO exportPath(pathKey,path) VALUES (?,?)");
    for (const auto& resource : r.resources) {
        if (!resource.relativePath) continue;
        path.reset();
        path.bindAll(pathKey(*resource.relativePath), *resource.relativePath);
        path.run();
    }
}

// Uses IS rather than `=`, so that two absent dates or place names count as equal; `=` would give
// NULL and read as a difference. A rowid with no row gives false. The digest, the byte count and
// the event are not compared.
bool Catalog::holdsColumnsOf(SQLiteDatabase& db, int64_t rowid, const AssetRecord& r) {
    // Bound as the upsert binds them, so each compares as it would be stored.
    auto same = db.prepare("SELECT kind IS ? AND creationDate IS ? AND isFavorite IS ? AND isHidden IS ? "
                           "AND placeName IS ? FROM asset WHERE rowid=?");
    same.bind(1, rawValue(r.kind));
    same.bind(2, dateColumn(r.creationDate));
    same.bind(3, r.isFavorite);
    same.bind(4, r.isHidden);
    same.bind(5, r.placeName);
    same.bind(6, rowid);
    return same.step() && same.int64(0) == 1;
}

// Writes everything derived from one record, inside the caller's write. `json` must be the
// encoding of `r`: it is stored as given, while the columns, paths and tags are taken from `r`.
void Catalog::upsertEncoded(const AssetRecord& r, const std::string& json, SQLiteDatabase& db) {
    insertExportPaths(r, db);
    const auto primary = r.primaryResource();
    auto row = db.prepare(upsertKeepingEventSQL);
    row.bind(1, r.id);
    row.bind(2, rawValue(r.kind));
    row.bind(3, dateColumn(r.creationDate));
    row.bind(4, r.isFavorite);
    row.bind(5, r.isHidden);
    // NULL both when there is no primary resource and when that resource has no digest yet.
    row.bind(6, primary ? primary->sha256 : std::nullopt);
    // Takes effect only when the row is new; on a conflict the stored event stays.
    row.bind(7, r.eventID);
    row.bind(8, r.placeName);
    row.bind(9, r.totalBytes());
    row.bind(10, json);
    row.run();
    indexForSearch(db, r);
    // Tags are replaced as a whole, so an album or person the record no longer names loses its
    // row. This has to come before the early return below, or an item that lost its last tag would
    // keep the old ones.
    auto clearTags = db.prepare("DELETE FROM assetTag WHERE assetID = ?");
    clearTags.bind(1, r.id);
    clearTags.run();
    if (r.albums.empty() && r.people.empty()) return;
    auto album = db.prepare("INSERT INTO assetTag VALUES (?, 'album', ?)");
    // The set folds repeats: albums "A", "B", "A" give two rows.
    for (const auto& title : std::set<std::string>(r.albums.begin(), r.albums.end())) {
        album.reset();
        album.bindAll(r.id, title);
        album.run();
    }
    auto person = db.prepare("INSERT INTO assetTag VALUES (?, 'person', ?)");
    for (const auto& name : std::set<std::string>(r.people.begin(), r.people.end())) {
        person.reset();
        person.bindAll(r.id, name);
        person.run();
    }
}

void Catalog::upsert(const std::vector<AssetRecord>& records, SQLiteDatabase& db) {
    const auto encoder = JSONEncoder::pelorin();
    for (const AssetRecord& r : records) upsertEncoded(r, encoder.encode(r), db);
}

void Catalog::upsert(const std::vector<AssetRecord>& records) {
    if (records.empty()) return;
    // Encoded before the write, on every core for a month's worth; the
    // write then only binds the texts, in order.
    std::vector<std::string> encoded(records.size());
    // Each call writes only its own slot of a vector already at full size, so the calls need no
    // lock between them.
    ProofPool::forEachIndex(records.size(), 32,
                            [&](std::size_t i) { encoded[i] = JSONEncoder::pelorin().encode(records[i]); });
    db_->write([&](SQLiteDatabase& db) {
        // Saving assets changes no chunk, yet it moves the write counter the chunk cache is
        // checked against. With the counter now at 8, a cache stamped 7 moves to 8 and stays
        // valid; one stamped 6 was stale already and remains so.
        keepChunkCacheAcross();
        for (std::size_t i = 0; i < records.size(); ++i) upsertEncoded(records[i], encoded[i], db);
    });
}

// The id finds the entry, but the text decides: once a row's text has changed, the old entry no
// longer matches and the record is decoded again.
AssetRecord Catalog::recentRecord(const std::string& id, std::string text) {
    if (const auto found = recentRecords_.find(id); found != recentRecords_.end() && found->second.text == text)
        return found->second.record;
    AssetRecord record = decode(text);
    rememberRecord(id, std::move(text), record);
    return record;
}

// Like `recentRecord`, but a hit is tested in place, without copying the record. `test` gets a
// reference into the map then, so it must not change the remembered records.
bool Catalog::recentRecordPasses(const std::string& id, std::string_view text,
                                 const std::function<bool(const AssetRecord&)>& test) {
    if (const auto found = recentRecords_.find(id); found != recentRecords_.end() && found->second.text == text)
        return test(found->second.record);
    AssetRecord record = decode(text);
    const bool passes = test(record);
    rememberRecord(id, std::string(text), record);
    return passes;
}

// `recentRecordBytes_` must equal the summed text sizes of the entries held. `encodedHere` lets
// `recordText` hand the text out again, and `reproduced` is what `isReproduced` looks for.
void Catalog::rememberRecord(const std::string& id, std::string text, const AssetRecord& record, bool encodedHere,
                             bool reproduced) {
    // The old entry goes first, even if the new text then proves too long to keep, so no outdated
    // text stays behind or is counted twice.
    if (const auto found = recentRecords_.find(id); found != recentRecords_.end()) {
        recentRecordBytes_ -= found->second.text.size();
        recentRecords_.erase(found);
    }
    // About a chunk's worth of items; more start the memory afresh. A record
    // as long as a whole metadata tree is not kept at all.
    constexpr std::size_t maxRecords = 4096;
    constexpr std::size_t maxBytes = std::size_t(64) << 20;
    // The limit for one text is 64 MiB / 16 = 4 MiB.
    if (text.size() > maxBytes / 16) return;
    if (recentRecords_.size() >= maxRecords || recentRecordBytes_ + text.size() > maxBytes) {
        recentRecords_.clear();
        recentRecordBytes_ = 0;
    }
    // Counted before the next line moves the text away.
    recentRecordBytes_ += text.size();
    recentRecords_.insert_or_assign(id, RecentRecord{std::move(text), record, encodedHere, reproduced});
}

bool Catalog::isReproduced(const AssetRecord& record) {
    // On the queue: the remembered records change with its reads and writes.
    return db_->read([&](SQLiteDatabase&) {
        const auto found = recentRecords_.find(record.id);
        return found != recentRecords_.end() && found->second.reproduced && found->second.record == record;
    });
}

// Reuses a remembered text only if it is marked `encodedHere` and its record equals the given one
// in full; otherwise the record is encoded afresh.
std::string Catalog::recordText(const std::string& id, const AssetRecord& record) const {
    if (const auto found = recentRecords_.find(id);
        found != recentRecords_.end() && found->second.encodedHere && found->second.record == record)
        return found->second.text;
    return JSONEncoder::pelorin().encode(record);
}

std::optional<AssetRecord> Catalog::asset(const std::string& id) {
    return db_->read([&](SQLiteDatabase& db) -> std::optional<AssetRecord> {
        auto s = db.prepare("SELECT record FROM asset WHERE id = ?");
        s.bind(1, id);
        if (!s.step()) return std::nullopt;
        return recentRecord(id, s.text(0));
    });
}

// The result has one entry for each id, in the order given, with an empty one where no row exists.
std::vector<std::optional<AssetRecord>> Catalog::assets(const std::vector<std::string>& ids) {
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM asset WHERE id = ?");
        std::vector<std::optional<AssetRecord>> records;
        records.reserve(ids.size());
        for (const std::string& id : ids) {
            s.reset();
            s.bind(1, id);
            records.push_back(s.step() ? std::optional<AssetRecord>(recentRecord(id, s.text(0))) : std::nullopt);
        }
        return records;
    });
}

// Decodes directly instead of through `recentRecord`, so a long listing does not push out the
// remembered records. Undated items come last, as SQLite sorts NULL lowest.
std::vector<AssetRecord> Catalog::allAssets(bool includeHidden) {
    return db_->read([&](SQLiteDatabase& db) {
        std::string sql = "SELECT record FROM asset ";
        if (!includeHidden) sql += "WHERE isHidden = 0";
        sql += " ORDER BY creationDate DESC";
        auto s = db.prepare(sql);
        std::vector<AssetRecord> records;
        while (s.step()) records.push_back(decode(s.text(0)));
        return records;
    });
}

// Merges analysis results into the record as stored now, so other fields changed since the
// analysis began are kept. Gives nothing, and writes nothing, if the item is gone or its
// modification date or display digest differs.
std::optional<AssetRecord> Catalog::applyAnalysis(const AssetRecord& a) {
    return db_->write([&](SQLiteDatabase& db) -> std::optional<AssetRecord> {
        auto s = db.prepare("SELECT record FROM asset WHERE id = ?");
        s.bind(1, a.id);
        if (!s.step()) return std::nullopt;
        AssetRecord stored = decode(s.text(0));
        if (stored.modificationDate != a.modificationDate) return std::nullopt;
        const auto storedDisplay = stored.displayResource();
        const auto analysedDisplay = a.displayResource();
        const std::optional<std::string> storedDigest = storedDisplay ? storedDisplay->sha256 : std::nullopt;
        const std::optional<std::string> analysedDigest = analysedDisplay ? analysedDisplay->sha256 : std::nullopt;
        // Two absent digests count as equal; the modification date alone decides then.
        if (storedDigest != analysedDigest) return std::nullopt;
        stored.ocrText = a.ocrText;
        stored.labels = a.labels;
        stored.aiCaption = a.aiCaption;
        stored.perceptualHash = a.perceptualHash;
        // A place name belongs to a location, so it is taken only if the location is unchanged; an
        // analysis without one leaves the stored name.
        if (stored.location == a.location && a.placeName) stored.placeName = a.placeName;
        // The other columns come from fields the merge does not touch, so they need no update.
        auto update = db.prepare("UPDATE asset SET record=?, placeName=? WHERE id=?");
        update.bindAll(JSONEncoder::pelorin().encode(stored), stored.placeName, stored.id);
        update.run();
        indexForSearch(db, stored.id);
        return stored;
    });
}

} // namespace pelorin
