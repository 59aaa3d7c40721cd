#include "App/Model/LibraryTotals.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Foundation/Error.h"
#include "Platform/Photos/PhotoLibrary.h"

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
    std::vector<std::string> ids;
    for (const photos::PhotoAsset& item :
         library.fetchAssets(libraryItemQuery(std::nullopt, photos::FetchOptions::Sort::none, 0))) {
        throwIfStopped(stop);
        if (item.mediaType == photos::MediaType::video) {
            ++totals.videos;
        } else {
            ++totals.photos;
        }
        if (!item.creationDate) ++totals.undated;
        for (const photos::PhotoAssetResource& resource : library.resources(item.localIdentifier))
            totals.bytes += resource.fileSize.value_or(0);
        ids.push_back(item.localIdentifier);
    }
    if (!hub) return totals;

    // Each destination is asked only about the items no earlier one holds.
    for (const StorageLocation& destination : hub->storageLocations(sourceLibraryID)) {
        std::vector<std::string> remaining;
        for (size_t begin = 0; begin < ids.size(); begin += kBatch) {
            throwIfStopped(stop);
            const size_t end = std::min(ids.size(), begin + kBatch);
            hub->readStoredCopies(sourceLibraryID, destination.root.identity.destinationID, 1,
                                  [&](Catalog::StoredCopies& copies) {
                                      for (size_t i = begin; i < end; ++i) {
                                          if (copies.rows(ids[i]).empty()) {
                                              remaining.push_back(ids[i]);
                                          } else {
                                              ++totals.backedUp;
                                          }
                                      }
                                  });
        }
        ids = std::move(remaining);
    }
    return totals;
}

} // namespace pelorin
