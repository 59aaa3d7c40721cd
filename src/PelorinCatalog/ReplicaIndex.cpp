// The replica index: one row per resource of every receipt of every complete
// chunk, rewritten per chunk in the transaction that stores the chunk.

#include "PelorinCatalog/Catalog.h"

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
}

} // namespace pelorin
