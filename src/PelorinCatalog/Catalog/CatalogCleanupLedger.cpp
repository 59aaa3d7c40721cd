// The cleanup's runs and ledger entries: one JSON row each, with the key
// columns written by the same statement as the record so they always agree.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>
#include <stdexcept>

namespace pelorin {

void Catalog::saveCleanupRun(const CleanupRun& run) {
    const std::string json = JSONEncoder::pelorin().encode(run);
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("INSERT OR REPLACE INTO cleanupRun (id, record) VALUES (?, ?)");
        s.bindAll(run.id.uuidString(), json);
        s.run();
    });
}

std::vector<CleanupRun> Catalog::cleanupRuns() {
    auto runs = db_->read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT record FROM cleanupRun");
        std::vector<CleanupRun> result;
        while (s.step()) result.push_back(decodeStoredRecord<CleanupRun>(s.text(0)));
        return result;
    });
    std::stable_sort(runs.begin(), runs.end(),
                     [](const CleanupRun& a, const CleanupRun& b) { return a.startedAt > b.startedAt; });
    return runs;
}

void Catalog::saveLedger(const std::vector<CleanupLedgerEntry>& entries) {
    std::vector<std::string> records;
    records.reserve(entries.size());
    for (const CleanupLedgerEntry& entry : entries) records.push_back(JSONEncoder::pelorin().encode(entry));
    saveLedger(entries, records);
}

void Catalog::saveLedger(const std::vector<CleanupLedgerEntry>& entries, const std::vector<std::string>& records) {
    if (records.size() != entries.size()) throw std::invalid_argument("one record per ledger entry");
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("INSERT OR REPLACE INTO cleanupLedger (runID, assetID, state, record) VALUES (?, ?, ?, ?)");
        for (size_t i = 0; i < entries.size(); ++i) {
            const CleanupLedgerEntry& entry = entries[i];
            s.reset();
            s.bindAll(entry.runID.uuidString(), entry.assetID, std::string(rawValue(entry.state)), records[i]);
            s.run();
        }
    });
}

void Catalog::savePendingWrittenTo(const UUID& runID, const std::vector<std::string>& assetIDs,
                                   const std::vector<UUID>& drives) {
    // The drives as the entry's own encoding writes them.
    const std::string list = JSONEncoder::pelorin().encode(drives);
    db_->write([&](SQLiteDatabase& db) {
        auto s = db.prepare("UPDATE cleanupLedger SET record = json_set(record, '$.pendingWrittenTo', json(?))\n"
                            "WHERE runID = ? AND assetID IN (SELECT value FROM json_each(?))");
        s.bindAll(list, runID.uuidString(), Json(assetIDs).dump());
        s.run();
    });
}

std::vector<CleanupLedgerEntry> Catalog::ledgerEntries(std::optional<CleanupEntryState> state,
                                                       const std::optional<std::vector<std::string>>& assetIDs,
                                                       const std::optional<UUID>& runID) {
    std::vector<std::string> conditions, arguments;
    if (state) {
        conditions.emplace_back("state = ?");
        arguments.emplace_back(rawValue(*state));
    }
    if (runID) {
        conditions.emplace_back("runID = ?");
        arguments.push_back(runID->uuidString());
    }
    if (assetIDs) {
        conditions.emplace_back("assetID IN (SELECT value FROM json_each(?))");
        arguments.push_back(Json(*assetIDs).dump());
    }
    std::string sql = "SELECT record FROM cleanupLedger ";
    for (size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? "WHERE " : " AND ") + conditions[i];
    auto entries = db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        for (size_t i = 0; i < arguments.size(); ++i) s.bind(static_cast<int>(i + 1), arguments[i]);
        std::vector<CleanupLedgerEntry> result;
        while (s.step()) result.push_back(decodeStoredRecord<CleanupLedgerEntry>(s.text(0)));
        return result;
    });
    std::stable_sort(entries.begin(), entries.end(), [](const CleanupLedgerEntry& a, const CleanupLedgerEntry& b) {
        if (a.recordedAt != b.recordedAt) return a.recordedAt > b.recordedAt;
        return a.assetID > b.assetID;
    });
    return entries;
}

std::map<std::string, std::map<UUID, std::vector<UUID>>>
Catalog::replicaChunks(const std::vector<std::string>& assetIDs, const UUID& sourceLibraryID) {
    using Placed = std::map<std::string, std::map<UUID, std::vector<UUID>>>;
    if (assetIDs.empty()) return {};
    return db_->read([&](SQLiteDatabase& db) {
        Placed result;
        auto s = db.prepare("SELECT assetID, destinationID, chunkID FROM resourceReplica\n"
                            "WHERE sourceID = ? AND assetID IN (SELECT value FROM json_each(?))\n"
                            "ORDER BY assetID, destinationID, chunkID, resourceIndex");
        s.bindAll(sourceLibraryID.uuidString(), Json(assetIDs).dump());
        while (s.step()) {
            const std::string destinationText = s.text(1), chunkText = s.text(2);
            const auto destination = UUID::parse(destinationText);
            const auto chunk = UUID::parse(chunkText);
            if (!destination || !chunk || destination->uuidString() != destinationText ||
                chunk->uuidString() != chunkText)
                continue;
            auto& chunks = result[s.text(0)][*destination];
            if (std::find(chunks.begin(), chunks.end(), *chunk) == chunks.end()) chunks.push_back(*chunk);
        }
        return result;
    });
}

} // namespace pelorin
