/*
 * Compares the replica rows a catalog holds for a chunk with the rows that chunk's manifest calls
 * for. One side is read from the database, the other is built from the chunk's receipts. Both
 * become sets of asset, resource position and encoded record, so the order in which rows come back
 * plays no part.
 */
#include "ChunkTestSupport.h"

#include "PelorinCatalog/Archives/ResourceReplica.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

namespace pelorin::test {

ReplicaRows replicaRows(Catalog& catalog, const UUID& chunkID) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        ReplicaRows rows;
        auto s = db.prepare("SELECT assetID, resourceIndex, record, sourceID, destinationID FROM resourceReplica "
                            "WHERE chunkID=?");
        s.bind(1, chunkID.uuidString());
        while (s.step()) {
            // Decoding and encoding again brings the stored text to the encoder's form, so the
            // sets compare content; the expectations below hold the key columns to the same fields
            // inside the record.
            const auto replica = JSONDecoder::pelorin().decode<ResourceReplica>(s.text(2));
            EXPECT_EQ(replica.assetID, s.text(0));
            EXPECT_EQ(replica.resourceIndex, s.int64(1));
            EXPECT_EQ(replica.sourceLibraryID.uuidString(), s.text(3));
            EXPECT_EQ(replica.destinationID.uuidString(), s.text(4));
            rows.emplace(s.text(0), s.int64(1), JSONEncoder::pelorin().encode(replica));
        }
        return rows;
    });
}

ReplicaRows expectedReplicaRows(const BackupChunk& c) {
    ReplicaRows rows;
    // Receipts of a chunk that is not complete call for no rows yet.
    if (c.state() != BackupChunk::State::complete) return rows;
    for (const auto& [key, receipt] : c.receipts())
        for (size_t i = 0; i < receipt.resources.size(); ++i) {
            ResourceReplica r{c.sourceLibraryID(), c.destinationID(), c.id(), c.revision(), receipt.id,
                              static_cast<int64_t>(i), receipt.resources[i], c.metadataSnapshot().has_value()};
            rows.emplace(receipt.id, static_cast<int64_t>(i), JSONEncoder::pelorin().encode(r));
        }
    return rows;
}

void expectReplicasInStep(Catalog& catalog, const UUID& chunkID) {
    const auto stored = catalog.chunk(chunkID);
    // A chunk that is gone must leave no rows behind.
    if (!stored) {
        EXPECT_TRUE(replicaRows(catalog, chunkID).empty());
        return;
    }
    EXPECT_EQ(replicaRows(catalog, chunkID), expectedReplicaRows(*stored));
}

} // namespace pelorin::test
