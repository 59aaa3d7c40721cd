#pragma once
// Chunk manifests for the catalog tests: three members (one with two files),
// verified copies of them, and JSON edits that build manifests the state
// machine itself would never produce.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog.h"
#include "PelorinCore/BackupChunk.h"
#include "PelorinCore/BackupSelection.h"
#include "PelorinCore/JSONCoding.h"
#include "Platform/IdentifierSource.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

namespace pelorin::test {

struct ChunkFixture {
    UUID source = test::randomUUID();
    UUID destination = test::randomUUID();
    std::vector<AssetRecord> assets;

    ChunkFixture() {
        auto a = makeAsset("A", 100);
        ResourceFile second = a.resources[0];
        second.role = ResourceRole::edited;
        second.originalFilename = "A-edit.jpg";
        second.relativePath = "photos/A-edit.jpg";
        a.resources.push_back(second);
        assets = {a, makeAsset("B", 200), makeAsset("C", 300)};
    }

    BackupChunk planned() const {
        RandomIdentifierSource identifiers;
        return BackupChunk(source, destination, "Month", BackupSelection::all(), assets, Date(1000), identifiers);
    }

    /// The member `index` as the executor would record it once its copy is
    /// verified; `variant` changes the copy's embedded metadata.
    AssetRecord verified(size_t index, int64_t variant = 0) const {
        AssetRecord r = assets.at(index);
        r.photoKitMetadata = MetadataValue::object({});
        const MetadataValue embedded = MetadataValue::string("variant " + std::to_string(variant));
        for (auto& f : r.resources) f.embeddedMetadata = embedded;
        return r;
    }

    /// A chunk with every receipt, completed.
    BackupChunk completed(bool withSnapshotReceipt) const {
        auto c = planned();
        c.begin();
        for (size_t i = 0; i < assets.size(); ++i) c.recordVerified(verified(i));
        if (withSnapshotReceipt)
            c.complete(MetadataSnapshotReceipt("metadata/snapshot.json", 10, std::string(64, 'b')), Date(2000));
        else
            c.complete("metadata/snapshot.json", Date(2000));
        return c;
    }
};

/// Encodes, edits the JSON and decodes again (the manifest rules still apply).
inline BackupChunk edited(const BackupChunk& chunk, const std::function<void(Json&)>& edit) {
    Json json = toJson(chunk);
    edit(json);
    try {
        return JsonCoding<BackupChunk>::decode(JsonReader(json));
    } catch (...) {
        ADD_FAILURE() << "edited manifest is invalid: " << json.dump();
        throw;
    }
}

/// The replica rows of one chunk, as (item, position, decoded replica).
inline std::set<std::tuple<std::string, int64_t, std::string>> replicaRows(Catalog& catalog, const UUID& chunkID) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        std::set<std::tuple<std::string, int64_t, std::string>> rows;
        auto s = db.prepare("SELECT assetID, resourceIndex, record, sourceID, destinationID FROM resourceReplica "
                            "WHERE chunkID=?");
        s.bind(1, chunkID.uuidString());
        while (s.step()) {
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

/// The rows the stored revision of the chunk calls for.
inline std::set<std::tuple<std::string, int64_t, std::string>> expectedReplicaRows(const BackupChunk& c) {
    std::set<std::tuple<std::string, int64_t, std::string>> rows;
    if (c.state() != BackupChunk::State::complete) return rows;
    for (const auto& [key, receipt] : c.receipts())
        for (size_t i = 0; i < receipt.resources.size(); ++i) {
            ResourceReplica r{c.sourceLibraryID(), c.destinationID(), c.id(), c.revision(), receipt.id,
                              static_cast<int64_t>(i), receipt.resources[i], c.metadataSnapshot().has_value()};
            rows.emplace(receipt.id, static_cast<int64_t>(i), JSONEncoder::pelorin().encode(r));
        }
    return rows;
}

/// The replica rows equal what the stored revision's receipts call for.
inline void expectReplicasInStep(Catalog& catalog, const UUID& chunkID) {
    const auto stored = catalog.chunk(chunkID);
    if (!stored) {
        EXPECT_TRUE(replicaRows(catalog, chunkID).empty());
        return;
    }
    EXPECT_EQ(replicaRows(catalog, chunkID), expectedReplicaRows(*stored));
}

} // namespace pelorin::test
