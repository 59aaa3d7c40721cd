// The per-item export job queue: storing jobs, picking the due ones in claim
// order, counting them, and deciding when a chunk or the whole library is
// completely copied.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseDate.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Layout/BackupMerge.h"

#include "PelorinCore/Foundation/Cancellation.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace pelorin {

namespace {

constexpr const char* jobColumns = "SELECT assetID, state, attempts, lastError, nextAttemptAt FROM exportJob";

ExportJob readJob(const SQLiteStatement& s) {
    ExportJob job;
    job.assetID = s.text(0);
    // A state this program does not know is treated as work still to do.
    job.state = exportStateFromRawValue(s.text(1)).value_or(ExportState::pending);
    job.attempts = s.isNull(2) ? 0 : s.int64(2);
    job.lastError = s.optionalText(3);
    if (!s.isNull(4)) {
        const std::string text = s.text(4);
        const auto date = databaseDate::parse(text);
        if (!date) throw SQLiteError(20, "Stored next attempt time is not a date: " + text);
        job.nextAttemptAt = *date;
    }
    return job;
}

/// One JSON array of the ids, sorted ascending, for `json_each`.
std::string idArray(const std::set<std::string>& ids) {
    Json array = Json::array();
    for (const auto& id : ids) array.push_back(id);
    return array.dump();
}

/// "yyyy-MM-ddTHH:mm:ssZ" in UTC, the fraction of the second dropped.
std::string internetDateTime(Date date) {
    const Date::UTCFields parts = Date::utcFields(static_cast<int64_t>(std::floor(date.secondsSince1970)));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second);
    return buffer;
}

bool isLowerHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void bindJob(SQLiteStatement& s, const ExportJob& job);

bool isCopiedPath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

} // namespace

bool Catalog::isCopyComplete(const AssetRecord& record) {
    if (!record.photoKitMetadata || record.resources.empty()) return false;
    for (const ResourceFile& r : record.resources) {
        if (!r.relativePath || !isCopiedPath(*r.relativePath)) return false;
        if (!r.byteSize || *r.byteSize <= 0) return false;
        if (!r.sha256 || !isLowerHexDigest(*r.sha256)) return false;
        if (!r.embeddedMetadata) return false;
    }
    return true;
}

void Catalog::enqueue(const std::vector<std::string>& assetIDs) {
    if (assetIDs.empty()) return;
    db_->write([&](SQLiteDatabase& db) {
        keepChunkCacheAcross();
        auto s = db.prepare("INSERT OR IGNORE INTO exportJob (assetID, state) VALUES (?, 'pending')");
        for (const auto& id : assetIDs) {
            s.reset();
            s.bind(1, id);
            s.run();
        }
    });
}

void Catalog::save(const ExportJob& job) {
    db_->write([&](SQLiteDatabase& db) {
        keepChunkCacheAcross();
        auto s = db.prepare("INSERT OR REPLACE INTO exportJob VALUES (?, ?, ?, ?, ?)");
        bindJob(s, job);
        s.run();
    });
}

std::vector<ExportJob> Catalog::dueJobs(int64_t limit, Date now, const std::optional<std::set<std::string>>& assetIDs) {
    std::string sql = std::string(jobColumns) + " WHERE ";
    if (assetIDs) sql += "assetID IN (SELECT value FROM json_each(?)) AND";
    sql += " (state IN ('pending', 'downloading')\n"
           "   OR (state = 'failed' AND (nextAttemptAt IS NULL OR nextAttemptAt <= ?)))\n"
           "ORDER BY state = 'failed', attempts, assetID LIMIT ?";
    const std::optional<std::string> ids = assetIDs ? std::optional(idArray(*assetIDs)) : std::nullopt;
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        int index = 1;
        if (ids) s.bind(index++, *ids);
        s.bind(index++, databaseDate::text(now));
        s.bind(index, limit);
        std::vector<ExportJob> jobs;
        while (s.step()) jobs.push_back(readJob(s));
        return jobs;
    });
}

std::map<ExportState, int64_t> Catalog::jobCounts() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT state, COUNT(*) AS n FROM exportJob GROUP BY state");
        std::map<ExportState, int64_t> counts;
        while (s.step())
            if (const auto state = exportStateFromRawValue(s.text(0))) counts[*state] = s.int64(1);
        return counts;
    });
}

std::vector<ExportJob> Catalog::failedJobs() {
    return db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare(std::string(jobColumns) + " WHERE state = 'failed'");
        std::vector<ExportJob> jobs;
        while (s.step()) jobs.push_back(readJob(s));
        return jobs;
    });
}

bool Catalog::finishChunkIfVerified(const std::set<std::string>& assetIDs) {
    if (assetIDs.empty()) return false;
    const std::string ids = idArray(assetIDs);
    return db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT id, record FROM asset WHERE id IN (SELECT value FROM json_each(?))");
        s.bind(1, ids);
        // The records a run just stored are looked at as they were decoded
        // then, not copied; every record is still decoded (or refused) first.
        std::size_t found = 0;
        bool complete = true;
        while (s.step()) {
            ++found;
            if (!recentRecordPasses(s.text(0), s.textView(1), isCopyComplete)) complete = false;
        }
        if (found != assetIDs.size()) return false;
        auto verified =
            db.prepare("SELECT count(*) FROM exportJob WHERE state='verified' AND assetID IN (SELECT value FROM json_each(?))");
        verified.bind(1, ids);
        const int64_t count = verified.step() && !verified.isNull(0) ? verified.int64(0) : 0;
        if (count != static_cast<int64_t>(assetIDs.size())) return false;
        return complete;
    });
}

bool Catalog::finishBackupIfVerified(Date now) {
    return db_->write([&](SQLiteDatabase& db) {
        const auto countOf = [&](const char* sql) {
            auto s = db.prepare(sql);
            return s.step() && !s.isNull(0) ? s.int64(0) : int64_t{0};
        };
        // A library without items and without open jobs is finished too: an
        // emptied library's folder copy is as complete as it can be. A
        // skipped item left the library before it was copied: nothing of it
        // can be copied any more, so it holds nothing up.
        if (countOf("SELECT count(*) FROM asset a LEFT JOIN exportJob j ON j.assetID=a.id\n"
                    "WHERE j.state IS NULL OR j.state NOT IN ('verified', 'skipped')") != 0)
            return false;
        if (countOf("SELECT count(*) FROM exportJob WHERE state NOT IN ('verified', 'skipped')") != 0) return false;
        auto records = db.prepare(
            "SELECT a.record FROM asset a JOIN exportJob j ON j.assetID=a.id WHERE j.state = 'verified'");
        while (records.step())
            if (!isCopyComplete(decode(records.text(0)))) return false;
        auto write = db.prepare("INSERT OR REPLACE INTO meta (key,value) VALUES ('lastBackup', ?)");
        write.bind(1, internetDateTime(now));
        write.run();
        return true;
    });
}

int64_t Catalog::reconcileJobs(const std::set<std::string>& presentIDs, std::stop_token stop) {
    throwIfCancelled(stop);
    const std::string ids = idArray(presentIDs);
    return db_->write([&](SQLiteDatabase& db) {
        throwIfCancelled(stop);
        auto gone = db.prepare(
            "UPDATE exportJob SET state='skipped' WHERE state IN ('pending', 'downloading', 'failed')\n"
            "AND assetID NOT IN (SELECT value FROM json_each(?))");
        gone.bind(1, ids);
        gone.run();
        int64_t changed = db.changes();
        auto back = db.prepare(
            "UPDATE exportJob SET state='pending', attempts=0, lastError=NULL, nextAttemptAt=NULL\n"
            "WHERE state='skipped' AND assetID IN (SELECT value FROM json_each(?))");
        back.bind(1, ids);
        back.run();
        changed += db.changes();
        return changed;
    });
}

namespace {

bool sameFile(const ResourceFile& a, const ResourceFile& b) {
    return a.role == b.role && a.originalFilename == b.originalFilename &&
           a.photoKitResourceType == b.photoKitResourceType;
}

void bindJob(SQLiteStatement& s, const ExportJob& job) {
    s.bind(1, job.assetID);
    s.bind(2, rawValue(job.state));
    s.bind(3, job.attempts);
    s.bind(4, job.lastError);
    if (job.nextAttemptAt)
        s.bind(5, databaseDate::text(*job.nextAttemptAt));
    else
        s.bindNull(5);
}

} // namespace

std::optional<AssetRecord> Catalog::storeResourceFields(const AssetRecord& processed,
                                                        const std::optional<ExportJob>& job) {
    return db_->write([&](SQLiteDatabase& db) -> std::optional<AssetRecord> {
        auto read = db.prepare("SELECT record FROM asset WHERE id=?");
        read.bind(1, processed.id);
        if (!read.step()) return std::nullopt;
        AssetRecord stored = decode(read.text(0));
        read.reset();
        const size_t count = std::min(stored.resources.size(), processed.resources.size());
        for (size_t i = 0; i < count; ++i) {
            ResourceFile& target = stored.resources[i];
            const ResourceFile& source = processed.resources[i];
            if (!sameFile(target, source)) continue;
            target.relativePath = source.relativePath;
            target.byteSize = source.byteSize;
            target.sha256 = source.sha256;
            target.embeddedMetadata = source.embeddedMetadata;
        }
        upsert({stored}, db);
        if (job) {
            auto save = db.prepare("INSERT OR REPLACE INTO exportJob VALUES (?, ?, ?, ?, ?)");
            bindJob(save, *job);
            save.run();
        }
        return stored;
    });
}

AssetRecord Catalog::storeExported(AssetRecord exported, const ExportJob& job) {
    PreparedExport prepared;
    prepared.exported = std::move(exported);
    return storeExported(std::move(prepared), job);
}

void Catalog::prepareExport(PreparedExport& prepared, std::optional<AssetRecord> stored) {
    const AssetRecord& exported = prepared.exported;
    prepared.kept = BackupMerge::merge(exported, stored);
    prepared.kept.resources = exported.resources;
    const Json tree = toJson(prepared.kept);
    prepared.json = JSONEncoder::pelorin().encodeJson(tree);
    // What a read of the row gives: the text just stored, decoded. The
    // tree that text was written from decodes alike when nothing in it
    // changes on the way through text, so it is not parsed again.
    prepared.reproduced = survivesText(tree);
    prepared.record = prepared.reproduced ? JsonCoding<AssetRecord>::decode(JsonReader(tree)) : decode(prepared.json);
    // Most often only the stored copies change: the tags, written from the
    // stored record, then stand as they are.
    const auto sameEntries = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
        return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
    };
    prepared.sameTags = stored && sameEntries(stored->albums, prepared.kept.albums) &&
                        sameEntries(stored->people, prepared.kept.people);
    prepared.ready = true;
}

std::vector<Catalog::PreparedExport> Catalog::prepareExported(std::vector<AssetRecord> exported) {
    std::vector<PreparedExport> prepared(exported.size());
    std::vector<std::optional<AssetRecord>> stored(exported.size());
    db_->read([&](SQLiteDatabase& db) {
        auto read = db.prepare("SELECT record FROM asset WHERE id=?");
        for (std::size_t i = 0; i < exported.size(); ++i) {
            read.reset();
            read.bind(1, exported[i].id);
            if (!read.step()) continue;
            prepared[i].basis = read.text(0);
            if (const auto found = recentRecords_.find(exported[i].id);
                found != recentRecords_.end() && found->second.text == *prepared[i].basis)
                stored[i] = found->second.record;
        }
        return 0;
    });
    for (std::size_t i = 0; i < exported.size(); ++i) prepared[i].exported = std::move(exported[i]);
    // The merge and the coding of a group's records are most of the cost of
    // storing them, and need nothing of the queue: they run on every core,
    // leaving the queue only the writes.
    ProofPool::forEachIndex(prepared.size(), 4, [&](std::size_t i) {
        PreparedExport& item = prepared[i];
        try {
            if (item.basis && !stored[i]) stored[i] = decode(*item.basis);
            prepareExport(item, std::move(stored[i]));
        } catch (...) {
            item.ready = false;
        }
    });
    return prepared;
}

AssetRecord Catalog::storeExported(PreparedExport prepared, const ExportJob& job) {
    return db_->write([&](SQLiteDatabase& db) {
        keepChunkCacheAcross();
        auto read = db.prepare("SELECT record, rowid FROM asset WHERE id=?");
        read.bind(1, prepared.exported.id);
        std::optional<std::string> basis;
        int64_t rowid = 0;
        if (read.step()) {
            basis = read.text(0);
            rowid = read.int64(1);
        }
        read.reset();
        // Work done against another text (a write came between) is done again.
        if (!prepared.ready || basis != prepared.basis) {
            std::optional<AssetRecord> stored;
            if (basis) stored = recentRecord(prepared.exported.id, *basis);
            prepared.basis = std::move(basis);
            prepareExport(prepared, std::move(stored));
        }
        if (prepared.basis && prepared.sameTags && holdsColumnsOf(db, rowid, prepared.kept)) {
            // Only the stored copies changed: the row's digest, size and
            // record are written, not the columns other indexes are made of,
            // nor the tags. A new record takes the search entry out (a
            // trigger, for any tool's rewrite); it is made again.
            insertExportPaths(prepared.kept, db);
            const auto primary = prepared.kept.primaryResource();
            auto update = db.prepare("UPDATE asset SET sha256=?, bytes=?, record=? WHERE rowid=?");
            update.bind(1, primary ? primary->sha256 : std::nullopt);
            update.bind(2, prepared.kept.totalBytes());
            update.bind(3, prepared.json);
            update.bind(4, rowid);
            update.run();
            indexForSearch(db, prepared.kept, rowid);
        } else {
            upsertEncoded(prepared.kept, prepared.json, db);
        }
        auto save = db.prepare("INSERT OR REPLACE INTO exportJob VALUES (?, ?, ?, ?, ?)");
        bindJob(save, job);
        save.run();
        rememberRecord(prepared.exported.id, std::move(prepared.json), prepared.record, true, prepared.reproduced);
        return std::move(prepared.record);
    });
}

} // namespace pelorin
