#pragma once
// Chunk manifests for the catalog tests: three members (one with two files),
// verified copies of them, and the replica rows they should leave.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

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

    /// A chunk planned and begun in `catalog`, saved at each step as a run
    /// saves it, so the stored revision is 1.
    BackupChunk begunIn(Catalog& catalog) const {
        auto c = planned();
        catalog.saveChunk(c);
        c.begin();
        catalog.saveChunk(c);
        return c;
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

using ReplicaRows = std::set<std::tuple<std::string, int64_t, std::string>>;

/// The replica rows of one chunk, as (item, position, decoded replica).
ReplicaRows replicaRows(Catalog& catalog, const UUID& chunkID);

/// The rows the stored revision of the chunk calls for.
ReplicaRows expectedReplicaRows(const BackupChunk& c);

/// The replica rows equal what the stored revision's receipts call for.
void expectReplicasInStep(Catalog& catalog, const UUID& chunkID);

} // namespace pelorin::test
