/*
 * Finds the file or thumbnail behind a library item and moves duplicates aside. The presence of a
 * hub decides the route: with one, a lookup asks the replica index and then the photo library
 * folder; without one, it uses the path recorded in the item under the layout's root. Either route
 * ends in the same path check before a location is handed out. Setting aside opens the root once
 * and then treats each item separately, files first and record second, so that a failed record
 * write can be undone.
 */
#include "App/Model/ItemFiles.h"

#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "Platform/Files/FileWrites.h"

#include <utility>

namespace pelorin {

namespace {

/// `relative` beneath `root`, when it is a plain relative path. Recorded
/// paths come from catalogs that may sit on a drive, and whoever opens the
/// answer must not be led outside the root.
std::optional<ItemFiles::FileLocation> beneath(const std::filesystem::path& root, const std::string& relative) {
    // Called only for its exception: a path it rejects becomes none, and an accepted one is passed
    // on unchanged.
    try {
        ArchivePath::forReading(relative);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return ItemFiles::FileLocation{root, relative};
}

std::string fileNameOf(const std::string& relative) {
    // "2021/05/a.jpg" gives "a.jpg"; a path without a slash is already the name.
    const std::size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

} // namespace

ItemFiles::ItemFiles(const ArchiveRoot::Access& access, StorageHub* hub, std::shared_ptr<Catalog> catalog,
                     std::optional<LibraryLayout> layout, std::function<void()> refresh,
                     std::shared_ptr<ThumbnailProvider> replicaThumbnails,
                     std::shared_ptr<ThumbnailProvider> folderThumbnails, PhotoLibraryFiles photoLibrary)
    : access_(access), hub_(hub), catalog_(std::move(catalog)), layout_(std::move(layout)),
      refresh_(std::move(refresh)), replicaThumbnails_(std::move(replicaThumbnails)),
      folderThumbnails_(std::move(folderThumbnails)), photoLibrary_(std::move(photoLibrary)) {}

std::optional<std::filesystem::path> ItemFiles::thumbnailURL(const std::string& id, ThumbnailSize size) const {
    if (!catalog_) return std::nullopt;
    std::optional<AssetRecord> item;
    try {
        item = catalog_->asset(id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!item) return std::nullopt;
    // The hub wins over a layout, and with neither there is no provider, even if a folder one was
    // handed in.
    ThumbnailProvider* provider = hub_ ? replicaThumbnails_.get() : layout_ ? folderThumbnails_.get() : nullptr;
    if (!provider) return std::nullopt;
    try {
        return provider->thumbnail(*item, size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> ItemFiles::fileURL(const AssetRecord& asset,
                                                        const std::optional<ResourceFile>& resource) const {
    const std::optional<FileLocation> location = fileLocation(asset, resource);
    if (!location) return std::nullopt;
    // The join relies on the check in `beneath`: with an absolute right-hand side, the path
    // operator would drop the root.
    return location->root / location->relative;
}

std::optional<ItemFiles::FileLocation> ItemFiles::fileLocation(const AssetRecord& asset,
                                                               const std::optional<ResourceFile>& resource) const {
    const std::optional<ResourceFile> chosen = resource ? resource : asset.displayResource();
    if (!chosen) return std::nullopt;
    if (hub_) {
        // Any failure inside `storedCopy`, such as a catalog error or a root that does not
        // resolve, also leads on to the photo library below.
        if (std::optional<FileLocation> copy = storedCopy(asset, *chosen)) return copy;
        // The drives are away, but the photo library on this computer may
        // still hold the file itself.
        if (!photoLibrary_.find || photoLibrary_.folder.empty()) return std::nullopt;
        const std::optional<std::string> relative = photoLibrary_.find(asset.id, *chosen);
        if (!relative) return std::nullopt;
        return beneath(photoLibrary_.folder, *relative);
    }
    // Only this mode reads the path from the item's own resource; with a hub, the replica or the
    // photo library supplies it.
    if (!layout_ || !chosen->relativePath) return std::nullopt;
    return beneath(layout_->root(), *chosen->relativePath);
}

std::optional<ItemFiles::FileLocation> ItemFiles::storedCopy(const AssetRecord& asset,
                                                             const ResourceFile& resource) const {
    std::vector<ReplicaCandidate> candidates;
    try {
        candidates = hub_->catalog().replicaCandidates(asset, resource, hub_->sourceLibraryID(), access_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Connected destinations come first; only the first of them is asked.
    if (candidates.empty() || !candidates.front().isOnline) return std::nullopt;
    const ReplicaCandidate& first = candidates.front();
    std::filesystem::path root;
    try {
        // Resolved at each call rather than remembered, since a destination may have changed since
        // the catalog recorded it.
        root = first.location.root.resolve(access_);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!first.replica.resource.relativePath) return std::nullopt;
    // The path comes from the replica's resource, not from the one asked about, because it has to
    // fit this destination's root.
    return beneath(root, *first.replica.resource.relativePath);
}

std::vector<AssetStorageLocation> ItemFiles::storageProvenance(const std::string& assetID) const {
    if (!hub_) return {};
    // Not wrapped in a try, unlike the lookups above, so the caller has to handle the catalog's
    // error.
    return hub_->catalog().storageProvenance(assetID, hub_->sourceLibraryID(), access_);
}

void ItemFiles::setAside(const std::vector<std::string>& assetIDs) const {
    if (hub_ || !layout_ || !catalog_) return;
    // Without the root (or the folder) every move below fails and is passed
    // over; the items are still marked.
    std::optional<FileDescriptor> root;
    try {
        // Assigned before the folder is made, so the root stays set when only the folder fails;
        // the moves are then still attempted.
        root = access_.files.openFolder(layout_->root());
        makeFolders(access_.files, root->get(), duplicatesFolder, 0755);
    } catch (const std::exception&) {
    }
    for (const std::string& id : assetIDs) {
        std::optional<AssetRecord> item;
        try {
            item = catalog_->asset(id);
        } catch (const std::exception&) {
            continue;
        }
        // A null root tells `setAsideItem` to move nothing and only mark the item.
        if (item) setAsideItem(*item, root ? &*root : nullptr);
    }
    // Runs once after the whole list, even when each item was skipped.
    if (refresh_) refresh_();
}

ItemFiles ItemFiles::withoutRefresh() const {
    // The copy shares the catalog and the providers with this object, which keeps its own
    // callback.
    ItemFiles quiet = *this;
    quiet.refresh_ = nullptr;
    return quiet;
}

// Works on a copy of the record: each move that succeeds is logged in `moved` and entered in the
// copy, which is then written in one upsert. If that write throws, the log is replayed backwards
// to return the files.
void ItemFiles::setAsideItem(const AssetRecord& item, const FileDescriptor* root) const {
    AssetRecord updated = item;
    struct Move {
        std::string from, to;
    };
    std::vector<Move> moved;
    for (ResourceFile& resource : updated.resources) {
        if (!resource.relativePath || !root) continue;
        // The subfolders are dropped, so "2020/a.jpg" and "2021/a.jpg" both aim at
        // "Duplicates/a.jpg", and the second to arrive stays where it was.
        const std::string to = std::string(duplicatesFolder) + "/" + fileNameOf(*resource.relativePath);
        try {
            moveWithoutReplacing(access_.files, root->get(), *resource.relativePath, to);
        } catch (const std::exception&) {
            continue; // a taken name, a vanished file: this resource stays where it is
        }
        // Log the move before the next line overwrites the old path, which the way back needs.
        moved.push_back({*resource.relativePath, to});
        resource.relativePath = to;
    }
    // Reached even when no file moved, so an item is hidden and tagged whatever became of its
    // files.
    updated.isHidden = true;
    updated.keywords.push_back(duplicateKeyword);
    try {
        catalog_->upsert({updated});
    } catch (const std::exception&) {
        // The record still names the old places: put the files back there.
        // A file that cannot go back stays aside.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            // Each file has its own try, so one that cannot return does not hold up the others.
            // `root` is not null here, because an entry in `moved` needs a root.
            try {
                moveWithoutReplacing(access_.files, root->get(), it->to, it->from);
            } catch (const std::exception&) {
            }
        }
    }
}

} // namespace pelorin
