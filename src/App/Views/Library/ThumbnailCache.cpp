/*
 * Holds the pictures in a list ordered by use, with a hash index of iterators into it; both change
 * together, so an entry is in both or in neither. Splicing moves a list node without invalidating
 * its iterator, so a hit needs no index update.
 */
#include "App/Views/Library/ThumbnailCache.h"

#include <algorithm>
#include <utility>

namespace pelorin {

ThumbnailCache::ThumbnailCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::string ThumbnailCache::key(const std::string& id, ThumbnailSize size) {
    // The size first: an identifier may hold any character.
    return std::string(rawValue(size)) + "|" + id;
}

// The pointer leads into the cache: it is valid until that entry is dropped or cleared, so use it
// before the next insert().
const QPixmap* ThumbnailCache::find(const std::string& id, ThumbnailSize size) {
    const auto found = index_.find(key(id, size));
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->picture;
}

void ThumbnailCache::insert(const std::string& id, ThumbnailSize size, QPixmap picture) {
    std::string entryKey = key(id, size);
    if (const auto found = index_.find(entryKey); found != index_.end()) {
        found->second->picture = std::move(picture);
        order_.splice(order_.begin(), order_, found->second);
        return;
    }
    order_.push_front({entryKey, std::move(picture)});
    index_.emplace(std::move(entryKey), order_.begin());
    while (order_.size() > capacity_) {
        // The index entry goes first, as its key is read from the list node about to be removed.
        index_.erase(order_.back().key);
        order_.pop_back();
    }
}

void ThumbnailCache::clear() {
    order_.clear();
    index_.clear();
}

} // namespace pelorin
