// The replica index: one row per resource of every receipt of every complete
// chunk, rewritten per chunk in the transaction that stores the chunk.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <algorithm>

namespace pelorin {

void Catalog::installReplicaIndex(SQLiteDatabase& db) {
    db.execute("CREATE TABLE resourceReplica (\n"
               "    sourceID TEXT NOT NULL, assetID TEXT NOT NULL,\n"
               "    destinationID TEXT NOT NULL, chunkID TEXT NOT NULL,\n"
               "    resourceIndex INTEGER NOT NULL, record TEXT NOT NULL,\n"
               "    PRIMARY KEY(chunkID,assetID,resourceIndex)\n"
               ");\n"
               "CREATE INDEX resourceReplica_lookup ON "
               "resourceReplica(sourceID,assetID,destinationID,chunkID,resourceIndex);");
    auto s = db.prepare("SELECT id FROM backupChunk ORDER BY id");
    while (s.step()) {
        // Rows are found again by the canonical text of their id; a row stored
        // under any other spelling (lower case, from outside) would be lost.
        const std::string text = s.text(0);
        const auto id = UUID::parse(text);
        const auto stored = id && id->uuidString() == text ? storedChunk(*id, db) : std::nullopt;
        if (!stored) throw DecodingError(DecodingError::Kind::dataCorrupted, "backupChunk.id", "Not a chunk identifier.");
        indexReplicas(stored->chunk, db);
    }
}

void Catalog::indexReplicas(const BackupChunk& chunk, SQLiteDatabase& db) {
    const std::string chunkID = chunk.id().uuidString();
    auto clear = db.prepare("DELETE FROM resourceReplica WHERE chunkID=?");
    clear.bind(1, chunkID);
    clear.run();
    if (chunk.state() != BackupChunk::State::complete) return;
    auto insert = db.prepare("INSERT INTO resourceReplica VALUES (?,?,?,?,?,?)");
    const std::string sourceID = chunk.sourceLibraryID().uuidString();
    const std::string destinationID = chunk.destinationID().uuidString();
    struct Row {
        const AssetRecord* receipt;
        std::size_t index;
        std::string text;
    };
    std::vector<Row> rows;
    for (const auto& [key, receipt] : chunk.receipts())
        for (std::size_t i = 0; i < receipt.resources.size(); ++i) rows.push_back(Row{&receipt, i, {}});
    // A month's thousands of texts are encoded on every core, a batch at a
    // time so that a month of 100,000 items never holds all its texts at
    // once; the rows are then written in order.
    constexpr std::size_t batch = 4096;
    for (std::size_t start = 0; start < rows.size(); start += batch) {
        const std::size_t end = std::min(rows.size(), start + batch);
        ProofPool::forEachIndex(end - start, 32, [&](std::size_t n) {
            Row& row = rows[start + n];
            const ResourceReplica replica{chunk.sourceLibraryID(), chunk.destinationID(), chunk.id(), chunk.revision(),
                                          row.receipt->id, static_cast<int64_t>(row.index),
                                          row.receipt->resources[row.index], chunk.metadataSnapshot().has_value()};
            row.text = JSONEncoder::pelorin().encode(replica);
        });
        for (std::size_t n = start; n < end; ++n) {
            Row& row = rows[n];
            insert.reset();
            insert.bindAll(sourceID, row.receipt->id, destinationID, chunkID, static_cast<int64_t>(row.index),
                           row.text);
            insert.run();
            std::string().swap(row.text);
        }
    }
}

} // namespace pelorin
