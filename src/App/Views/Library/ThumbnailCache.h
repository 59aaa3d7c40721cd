#pragma once
// The decoded thumbnails the library screens show, most recently used kept:
// a fixed number of pictures keyed by item identifier and size; adding past
// the capacity drops the least recently used.
//
// Main thread only (it holds QPixmaps).

#include "PelorinCore/Records/ThumbnailSize.h"

#include <QPixmap>

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace pelorin {

class ThumbnailCache {
public:
    /// `capacity` at least 1.
    explicit ThumbnailCache(std::size_t capacity);

    /// The picture, marked as just used; null when not held.
    const QPixmap* find(const std::string& id, ThumbnailSize size);
    void insert(const std::string& id, ThumbnailSize size, QPixmap picture);
    void clear();
    std::size_t size() const { return order_.size(); }

    static std::string key(const std::string& id, ThumbnailSize size);

private:
    struct Entry {
        std::string key;
        QPixmap picture;
    };
    std::size_t capacity_;
    std::list<Entry> order_; // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

} // namespace pelorin
