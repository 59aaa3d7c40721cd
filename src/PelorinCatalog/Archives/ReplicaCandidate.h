#pragma once
// A stored copy of a wanted resource together with the registered destination
// that holds it and whether that destination answered when asked. A plain
// value; `isOnline` is a snapshot of the moment of the query.

#include "PelorinCatalog/Archives/ResourceReplica.h"
#include "PelorinCatalog/Archives/StorageLocation.h"

namespace pelorin {

struct ReplicaCandidate {
    ResourceReplica replica;
    StorageLocation location;
    bool isOnline = false;

    friend bool operator==(const ReplicaCandidate&, const ReplicaCandidate&) = default;
};

} // namespace pelorin
