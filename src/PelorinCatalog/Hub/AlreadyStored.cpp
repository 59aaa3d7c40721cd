// Which items a destination already holds in their current version, answered
// from the hub catalog alone so that the drive need not be attached.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <map>
#include <optional>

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
    // A month's items share a few chunks; each is read once per call.
    std::map<UUID, std::optional<BackupChunk>> chunks;
    for (const AssetRecord& record : records) {
        if (stored.contains(record.id)) continue;
        std::map<UUID, std::vector<int64_t>> positionsByChunk;
        for (const ResourceReplica& row : catalog_->replicas(record.id, sourceLibraryID_, destinationID, kReplicaRowLimit))
            positionsByChunk[row.chunkID].push_back(row.resourceIndex);
        for (const auto& [chunkID, positions] : positionsByChunk) {
            auto cached = chunks.find(chunkID);
            if (cached == chunks.end()) cached = chunks.emplace(chunkID, catalog_->chunk(chunkID)).first;
            const std::optional<BackupChunk>& chunk = cached->second;
            if (!chunk || chunk->state() != BackupChunk::State::complete || !chunk->matchesSource(record)) continue;
            if (coversEveryResource(positions, record.resources.size())) {
                stored.insert(record.id);
                break;
            }
        }
    }
    return stored;
}

} // namespace pelorin
