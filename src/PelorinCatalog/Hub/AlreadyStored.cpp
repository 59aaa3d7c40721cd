// Which items a destination already holds in their current version, answered
// from the hub catalog alone so that the drive need not be attached.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <map>
#include <string>
#include <vector>

namespace pelorin {

namespace {

/// Rows read per item. Generous: an item has a handful of resources, and the
/// rows are those of the asked destination only.
constexpr int kReplicaRowLimit = 500;

/// Whether one chunk's rows hold every position 0..resourceCount-1 and no other.
bool coversEveryResource(const std::vector<int64_t>& positions, size_t resourceCount) {
    std::vector<bool> seen(resourceCount, false);
    size_t distinct = 0;
    for (const int64_t position : positions) {
        if (position < 0 || static_cast<size_t>(position) >= resourceCount) return false;
        if (!seen[static_cast<size_t>(position)]) {
            seen[static_cast<size_t>(position)] = true;
            ++distinct;
        }
    }
    return distinct == resourceCount;
}

} // namespace

std::set<std::string> StorageHub::storedOnDestination(const std::vector<AssetRecord>& records,
                                                      const UUID& destinationID) {
    std::set<std::string> stored;
    if (records.empty()) return stored;
    // One read for the whole call: the items' rows come in a few queries, a
    // month's items share a few chunks, and the reader reads each of them once.
    catalog_->readStoredCopies(sourceLibraryID_, destinationID, kReplicaRowLimit, [&](Catalog::StoredCopies& copies) {
        std::vector<std::string> ids;
        ids.reserve(records.size());
        for (const AssetRecord& record : records) ids.push_back(record.id);
        const std::map<std::string, std::vector<Catalog::StoredCopies::Row>> rows = copies.rowsOf(ids);
        for (const AssetRecord& record : records) {
            if (stored.contains(record.id)) continue;
            const auto itemRows = rows.find(record.id);
            if (itemRows == rows.end()) continue;
            std::map<UUID, std::vector<int64_t>> positionsByChunk;
            for (const Catalog::StoredCopies::Row& row : itemRows->second)
                positionsByChunk[row.chunkID].push_back(row.resourceIndex);
            for (const auto& [chunkID, positions] : positionsByChunk) {
                if (copies.chunkState(chunkID) != BackupChunk::State::complete ||
                    !copies.chunkMatchesSource(chunkID, record))
                    continue;
                if (coversEveryResource(positions, record.resources.size())) {
                    stored.insert(record.id);
                    break;
                }
            }
        }
    });
    return stored;
}

} // namespace pelorin
