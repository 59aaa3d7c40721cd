#include "App/Model/LibraryTotals.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Error.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

namespace {

/// Items asked per read of the catalog, so a running backup's writes get in
/// between the reads of a large library.
constexpr size_t kBatch = 1'000;

void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

} // namespace

LibraryTotals LibraryTotals::count(photos::PhotoLibrary& library, Catalog* hub, const UUID& sourceLibraryID,
                                   std::stop_token stop) {
    LibraryTotals totals;
    const std::vector<photos::PhotoAsset> items =
        library.fetchAssets(libraryItemQuery(std::nullopt, photos::FetchOptions::Sort::none, 0));
    std::vector<StorageLocation> destinations;
    std::vector<BackupSelection> selections;
    if (hub) {
        destinations = hub->storageLocations(sourceLibraryID);
        for (const BackupPlan& plan : hub->backupPlans())
            if (plan.sourceLibraryID() == sourceLibraryID) selections.push_back(plan.selection());
    }
    // A batch of items at a time, so a large library is never held as
    // records all at once and a running backup's writes get in between.
    for (size_t begin = 0; begin < items.size(); begin += kBatch) {
        const size_t end = std::min(items.size(), begin + kBatch);
        std::vector<AssetRecord> batch;
        batch.reserve(end - begin);
        for (size_t i = begin; i < end; ++i) {
            throwIfStopped(stop);
            const photos::PhotoAsset& item = items[i];
            if (item.mediaType == photos::MediaType::video) {
                ++totals.videos;
            } else {
                ++totals.photos;
            }
            if (!item.creationDate) ++totals.undated;
            AssetRecord record = PhotoKitSource::identity(library, item);
            for (const ResourceFile& file : record.resources) totals.bytes += file.byteSize.value_or(0);
            batch.push_back(std::move(record));
        }
        // Each destination is asked only about the items no earlier one holds.
        for (const StorageLocation& destination : destinations) {
            if (batch.empty()) break;
            throwIfStopped(stop);
            std::set<std::string> stored;
            hub->readStoredCopies(sourceLibraryID, destination.root.identity.destinationID,
                                  Catalog::StoredCopies::kCurrentRowLimit,
                                  [&](Catalog::StoredCopies& copies) { stored = copies.holdingCurrent(batch); });
            totals.backedUp += static_cast<int64_t>(stored.size());
            std::erase_if(batch, [&](const AssetRecord& record) { return stored.contains(record.id); });
        }
        for (const AssetRecord& record : batch) {
            if (std::any_of(selections.begin(), selections.end(),
                            [&](const BackupSelection& selection) { return selection.contains(record); }))
                ++totals.selectedNotBackedUp;
        }
    }
    return totals;
}

} // namespace pelorin
