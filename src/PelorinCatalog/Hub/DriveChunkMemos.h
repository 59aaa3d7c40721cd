#pragma once
// The drive chunks a caller of the hub keeps decoded from one refresh of its
// figures to the next (`StorageHub::copiesInUnfinishedChunks`): one memo per
// destination, each reused only while the drive stores the very same bytes.
// The hub holds no such state itself; whoever refreshes owns this.
//
// A plain value; used by one thread at a time.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <map>

namespace pelorin {

struct DriveChunkMemos {
    std::map<UUID, Catalog::DecodedChunks> byDestination;

    /// Chunks decoded through these memos so far, over every destination
    /// still kept.
    int64_t decodes() const {
        int64_t total = 0;
        for (const auto& [id, memo] : byDestination) total += memo.decodes();
        return total;
    }
};

} // namespace pelorin
