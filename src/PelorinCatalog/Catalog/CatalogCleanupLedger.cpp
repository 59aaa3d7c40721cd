// The cleanup's runs and ledger entries: one JSON row each, with the key
// columns written by the same statement as the record so they always agree.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace pelorin {

namespace {

// Stores cleanup runs and their ledger entries as JSON records, and reads them back for listing,
// filtering and counting. The insert and count helpers take an open database, so saveLedgerAndRun
// can add entries, recount the run and store it inside a single write. Callers may pass records
// they have already encoded, one per entry in the same order. Lists are decoded inside the read
// and sorted afterwards in memory, newest first. A separate lookup tells which chunks hold
// replicas of given items, grouped by destination.
void insertCleanupRunRow(SQLiteDatabase& db, const CleanupRun& run) {
    const std::string json = JSONEncoder::pelorin().encode(run);
    auto s = db.prepare("INSERT OR REPLACE INTO cleanupRun (id, record) VALUES (?, ?)");
    s.bindAll(run.id.uuidString(), json);
    s.run();
}

// Callers must have checked that both vectors have the same length, since records[i] is read
// without a bounds check. The key columns come from the entry and the JSON from its record, so the
// pair at each index must describe the same entry.
void insertLedgerRows(SQLiteDatabase& db, const std::vector<CleanupLedgerEntry>& entries,
                   const std::vector<std::string>& records) {
    auto s = db.prepare("INSERT OR REPLACE INTO cleanupLedger (runID, assetID, state, record) VALUES (?, ?, ?, ?)");
    for (size_t i = 0; i < entries.size(); ++i) {
        const CleanupLedgerEntry& entry = entries[i];
        // The statement is prepared once for the whole batch, and SQLite refuses new bindings on a
        // statement that has run until it is reset.
        s.reset();
        s.bindAll(entry.runID.uuidString(), entry.assetID, std::string(rawValue(entry.state)), records[i]);
        s.run();
    }
}

// Counted by the state column: decoding every entry of the run after each
// batch would grow with the square of the run.
std::pair<int64_t, int64_t> countCleanupRunRows(SQLiteDatabase& db, const UUID& runID) {
    auto s = db.prepare("SELECT state, COUNT(*) FROM cleanupLedger WHERE runID = ? GROUP BY state");
    s.bind(1, runID.uuidString());
    int64_t gone = 0, kept = 0;
    // GROUP BY gives one row per state, so deleted and restored arrive separately and are added
    // together. With 5 deleted, 2 restored and 3 notDeleted the result is {7, 3}. Rows in other
    // states count in neither number, so the two need not add up to the size of the run.
    while (s.step()) {
        const std::string state = s.text(0);
        if (state == rawValue(CleanupEntryState::deleted) || state == rawValue(CleanupEntryState::restored))
            gone += s.int64(1);
        if (state == rawValue(CleanupEntryState::notDeleted)) kept += s.int64(1);
    }
    return {gone, kept};
}

} // namespace

// Stores the run with whatever counts the caller put in it; only saveLedgerAndRun recounts them
// from the ledger.
void Catalog::saveCleanupRun(const CleanupRun& run) {
    db_->write([&](SQLiteDatabase& db) { insertCleanupRunRow(db, run); });
}

void Catalog::saveLedgerAndRun(const std::vector<CleanupLedgerEntry>& entries,
                               const std::vector<std::string>& records, CleanupRun& run) {
    if (records.size() != entries.size()) throw std::invalid_argument("one record per ledger entry");
    // The counts go into a copy, so if the write throws, the caller's run keeps its old values.
    CleanupRun counted = run;
    db_->write([&](SQLiteDatabase& db) {
        insertLedgerRows(db, entries, records);
        // Must follow the insert, so that the entries just written are part of the counts saved
        // with the run.
        std::tie(counted.deleted, counted.notDeleted) = countCleanupRunRows(db, run.id);
        insertCleanupRunRow(db, counted);
    });
    run = std::move(counted);
}

std::pair<int64_t, int64_t> Catalog::cleanupRunCounts(const UUID& runID) {
    return db_->read([&](SQLiteDatabase& db) { return countCleanupRunRows(db, runID); });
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

// Encodes all entries before the write begins, then hands both lists to the overload that stores
// them.
void Catalog::saveLedger(const std::vector<CleanupLedgerEntry>& entries) {
    std::vector<std::string> records;
    records.reserve(entries.size());
    for (const CleanupLedgerEntry& entry : entries) records.push_back(JSONEncoder::pelorin().encode(entry));
    saveLedger(entries, records);
}

void Catalog::saveLedger(const std::vector<CleanupLedgerEntry>& entries, const std::vector<std::string>& records) {
    if (records.size() != entries.size()) throw std::invalid_argument("one record per ledger entry");
    db_->write([&](SQLiteDatabase& db) { insertLedgerRows(db, entries, records); });
}

std::vector<CleanupLedgerEntry> Catalog::ledgerEntries(std::optional<CleanupEntryState> state,
                                                       const std::optional<std::vector<std::string>>& assetIDs,
                                                       const std::optional<UUID>& runID) {
    // Each condition is added together with its argument, in the same order, because the arguments
    // are bound by position below. With a state and a run the query ends in "WHERE state = ? AND
    // runID = ?"; with no filter it returns the whole ledger.
    std::vector<std::string> conditions, arguments;
    if (state) {
        conditions.emplace_back("state = ?");
        arguments.emplace_back(rawValue(*state));
    }
    if (runID) {
        conditions.emplace_back("runID = ?");
        arguments.push_back(runID->uuidString());
    }
    // The list travels as one JSON parameter, whatever its length. An empty list matches no entry,
    // while an absent list sets no limit on the items.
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
        // Entries recorded at the same time are ordered by descending assetID, so the order
        // doesn't hinge on how the rows were read.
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
        // The ordering gives each destination its chunks in ascending text order.
        auto s = db.prepare("SELECT assetID, destinationID, chunkID FROM resourceReplica\n"
                            "WHERE sourceID = ? AND assetID IN (SELECT value FROM json_each(?))\n"
                            "ORDER BY assetID, destinationID, chunkID, resourceIndex");
        s.bindAll(sourceLibraryID.uuidString(), Json(assetIDs).dump());
        while (s.step()) {
            const std::string destinationText = s.text(1), chunkText = s.text(2);
            const auto destination = UUID::parse(destinationText);
            const auto chunk = UUID::parse(chunkText);
            // A row counts only if its ids read back to exactly the stored text. An id that parses
            // but is spelled differently from what uuidString writes is skipped, not normalised.
            if (!destination || !chunk || destination->uuidString() != destinationText ||
                chunk->uuidString() != chunkText)
                continue;
            // The map entries are created only here, after the check, so an item or destination
            // with no usable row is missing from the result rather than present with an empty
            // list.
            auto& chunks = result[s.text(0)][*destination];
            // Several resources of an item can lie in the same chunk and give a row each. Rows for
            // chunks A, A and B yield the list A, B.
            if (std::find(chunks.begin(), chunks.end(), *chunk) == chunks.end()) chunks.push_back(*chunk);
        }
        return result;
    });
}

} // namespace pelorin
