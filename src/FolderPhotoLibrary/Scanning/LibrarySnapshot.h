#pragma once
// What the folder library serves between two scans: its items, their
// resources and its collections. Built whole by item assembly, then shared
// read-only (readers hold a std::shared_ptr<const LibrarySnapshot>).

#include "Platform/Photos/PhotoLibrary.h"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorin {

/// An album's folders from the top, then its own title.
using AlbumPath = std::vector<std::string>;

struct LibrarySnapshot {
    struct Resource {
        photos::PhotoAssetResource resource;
        /// Root-relative path of the file.
        std::string path;
        bool cloudOnly = false;
    };
    struct Item {
        photos::PhotoAsset asset;
        std::string uuid;
        std::vector<Resource> resources;
        /// Every file of the item: resources, sidecars and a restore record.
        std::vector<std::string> files;
        /// The creation key of a restored item ("" for the others).
        std::string creationKey;
    };
    struct Collection {
        photos::PhotoCollection collection;
        /// Local identifier of the folder it sits in ("" at the top).
        std::string parent;
        AlbumPath path;
        /// Local identifiers of the items, in item order.
        std::vector<std::string> members;
    };
    std::vector<Item> items;
    /// Position in `items` by local identifier.
    std::unordered_map<std::string, size_t> byID;
    /// Position in `items` by creation key, for restored items that have one.
    std::unordered_map<std::string, size_t> byCreationKey;
    std::vector<Collection> collections;
};

} // namespace pelorin
