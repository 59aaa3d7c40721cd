/*
 * Holds the fetch rules that library implementations share, along with the database locations and
 * the default for creation keys. Selection works on pointers: it filters, sorts, then cuts to the
 * limit, and the by-value variant wraps it and moves out just the chosen assets. Nothing here
 * keeps state between calls.
 */
#include "Platform/Photos/PhotoLibrary.h"

#include <algorithm>

namespace pelorin::photos {

bool CreationDatePredicate::matches(const std::optional<double>& creationDate) const {
    switch (kind) {
    case Kind::isNil:
        return !creationDate.has_value();
    case Kind::notNil:
        return creationDate.has_value();
    // Half-open, so adjoining ranges share no item: with from 100 and until 200, 100 matches and
    // 200 does not.
    case Kind::range:
        // A comparison with nil is false, as in the platform's predicates.
        return creationDate && *creationDate >= from && *creationDate < until;
    }
    return false;
}

std::array<std::filesystem::path, 2> photoDatabaseLocations(const std::filesystem::path& library) {
    return {library / folderLibraryStateFolder / "Photos.sqlite", library / "database" / "Photos.sqlite"};
}

std::vector<const PhotoAsset*> selectFetched(std::vector<const PhotoAsset*> assets, const FetchOptions& options,
                                             bool burstDefaultApplies) {
    std::erase_if(assets, [&](const PhotoAsset* a) {
        if (!options.includeHiddenAssets && a->isHidden) return true;
        // An asset without a burst identifier is never dropped here, whatever its representsBurst
        // says.
        if (burstDefaultApplies && !options.includeAllBurstAssets && a->burstIdentifier && !a->representsBurst)
            return true;
        // One shared bit is enough to keep an asset; a mask of 0 must skip the test, or it would
        // drop everything.
        if (options.includeAssetSourceTypes != 0 && (a->sourceType & options.includeAssetSourceTypes) == 0)
            return true;
        if (options.predicate && !options.predicate->matches(a->creationDate)) return true;
        return false;
    });
    if (options.sort != FetchOptions::Sort::none) {
        const bool ascending = options.sort == FetchOptions::Sort::creationDateAscending;
        // Items without a date sort before every dated one in ascending order.
        std::stable_sort(assets.begin(), assets.end(), [ascending](const PhotoAsset* a, const PhotoAsset* b) {
            // Descending swaps the operands instead of reversing the result, so equal dates keep
            // their incoming order and undated items come last.
            const auto& x = ascending ? a->creationDate : b->creationDate;
            const auto& y = ascending ? b->creationDate : a->creationDate;
            // Two undated items compare as equal, which keeps this a strict weak ordering, as the
            // sort requires.
            if (!x || !y) return !x && y;
            return *x < *y;
        });
    }
    // Cutting after the sort is what makes a limit of 1 with descending order yield the newest
    // item.
    if (options.fetchLimit != 0 && assets.size() > options.fetchLimit) assets.resize(options.fetchLimit);
    return assets;
}

std::vector<PhotoAsset> applyFetchOptions(std::vector<PhotoAsset> assets, const FetchOptions& options,
                                          bool burstDefaultApplies) {
    std::vector<const PhotoAsset*> all;
    all.reserve(assets.size());
    for (const PhotoAsset& asset : assets) all.push_back(&asset);
    std::vector<PhotoAsset> fetched;
    // Selection has finished before the first move, so no filter or comparison reads a moved-from
    // asset. Subtracting data() turns each pointer back into its index.
    for (const PhotoAsset* asset : selectFetched(std::move(all), options, burstDefaultApplies))
        fetched.push_back(std::move(assets[static_cast<size_t>(asset - assets.data())]));
    return fetched;
}

// The default for libraries that keep no creation keys; one that does overrides it.
std::optional<std::string> PhotoLibrary::createdAsset(const std::string&) { return std::nullopt; }

} // namespace pelorin::photos
