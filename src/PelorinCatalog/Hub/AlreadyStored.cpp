// Which items a destination already holds in their current version, answered
// from the hub catalog alone so that the drive need not be attached.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <string>
#include <vector>

namespace pelorin {

std::set<std::string> StorageHub::storedOnDestination(const std::vector<AssetRecord>& records,
                                                      const UUID& destinationID) {
    std::set<std::string> stored;
    if (records.empty()) return stored;
    // One read for the whole call: the items' rows come in a few queries, a
    // month's items share a few chunks, and the reader reads each of them once.
    catalog_->readStoredCopies(sourceLibraryID_, destinationID, Catalog::StoredCopies::kCurrentRowLimit,
                               [&](Catalog::StoredCopies& copies) { stored = copies.holdingCurrent(records); });
    return stored;
}

} // namespace pelorin
