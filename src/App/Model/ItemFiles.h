#pragma once
// What the screens that show library items ask of storage, so they never
// touch it themselves: an item's thumbnail, the file to show for it, and
// setting duplicates aside. In native storage mode (a hub given) an item's
// files live on the backup destinations and are found through the hub's
// replica index; in folder-copy mode they live under the folder library's
// root.
//
// A snapshot of the central state's storage objects, cheap to make: the
// model makes one from the state it is in when a call arrives, so every call
// decides the storage mode at the moment it runs.
//
// No operation reports an error: a lookup that fails gives none, and setting
// aside skips what fails and goes on with the rest. Setting aside never
// replaces a file, and an item's files and its catalog record change
// together: when the record cannot be written, its files are moved back.
//
// Thread-safety: `thumbnailURL` and `fileURL` may run on any thread (the
// catalog queues its calls; providers allow any thread). `setAside` calls
// the refresh callback, so it runs on the thread that callback expects (the
// Qt main thread). Ownership: the hub, the services of `access` and the
// providers must outlive the object; the catalog is shared.

#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/AssetStorageLocation.h"
#include "PelorinCore/Records/ThumbnailSize.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class StorageHub;

class ItemFiles {
public:
    /// The folder under a folder library's root that set-aside files go to.
    static constexpr const char* duplicatesFolder = "Duplicates";
    /// The keyword that marks an item set aside.
    static constexpr const char* duplicateKeyword = Catalog::setAsideKeyword;

    /// `hub`: the storage hub in native storage mode, null in folder-copy
    /// mode. `catalog`: the library browsed (the hub catalog, or the folder
    /// library's), null when none is open. `layout`: the open folder library
    /// (folder-copy mode only). `refresh`: reloads what the screens show after
    /// a change (may be empty). `replicaThumbnails` serves native mode,
    /// `folderThumbnails` folder-copy mode; either may be null (no
    /// thumbnails). `access` reaches the file system and the destinations.
    /// The photo library's own files, for native mode: its folder, and
    /// where an item's resource lies in it (relative; none when it does not).
    struct PhotoLibraryFiles {
        std::filesystem::path folder;
        std::function<std::optional<std::string>(const std::string& assetID, const ResourceFile& resource)> find;
    };

    ItemFiles(const ArchiveRoot::Access& access, StorageHub* hub, std::shared_ptr<Catalog> catalog,
              std::optional<LibraryLayout> layout, std::function<void()> refresh,
              std::shared_ptr<ThumbnailProvider> replicaThumbnails,
              std::shared_ptr<ThumbnailProvider> folderThumbnails, PhotoLibraryFiles photoLibrary = {});

    /// The thumbnail file of the item `id` at `size`: the catalog's record of
    /// it handed to the mode's provider. None when no catalog is open, the
    /// item cannot be read or is unknown, or the provider has none (it
    /// throws). May block while the provider makes the thumbnail.
    std::optional<std::filesystem::path> thumbnailURL(const std::string& id, ThumbnailSize size) const;

    /// Where the file to show for `asset` lies: `resource`, else the item's
    /// display resource (edited before original). Native mode: the first
    /// stored copy on a connected destination, under that destination's
    /// root as it resolves now; when that root no longer proves itself, or
    /// no destination holding one is connected, the photo library's own file
    /// on this computer when it still has it (later copies are not tried),
    /// else none. Folder-copy mode: under
    /// the library root. None as well for a path that is not a plain relative
    /// path (empty, "." or ".." pieces, NUL, absolute). The file itself is
    /// not opened.
    std::optional<std::filesystem::path> fileURL(const AssetRecord& asset,
                                                 const std::optional<ResourceFile>& resource) const;

    /// `fileURL` split into the root it lies under and its checked path
    /// relative to that root, for a reader that opens it beneath the root
    /// without following links.
    struct FileLocation {
        std::filesystem::path root;
        std::string relative;
    };
    std::optional<FileLocation> fileLocation(const AssetRecord& asset,
                                             const std::optional<ResourceFile>& resource) const;

    /// Native mode: where the item is stored, per destination (the hub's
    /// answer). Empty in folder-copy mode. Throws the catalog's error.
    std::vector<AssetStorageLocation> storageProvenance(const std::string& assetID) const;

    const std::shared_ptr<Catalog>& catalog() const { return catalog_; }
    /// Null in folder-copy mode.
    StorageHub* hub() const { return hub_; }
    const ArchiveRoot::Access& access() const { return access_; }

    /// Folder-copy mode only (otherwise nothing happens, not even the
    /// refresh): moves every file of each listed item into "Duplicates" under
    /// the library root, keeping its file name, never replacing a file there
    /// (a taken name leaves that file and its recorded path as they were);
    /// hides the item, appends the duplicate keyword, writes the record, and
    /// finally refreshes. Items that cannot be read are skipped; when an
    /// item's record cannot be written, the files moved for it go back.
    void setAside(const std::vector<std::string>& assetIDs) const;
    /// The same operations without the refresh: for a worker, whose caller
    /// refreshes on the main thread once the set-aside is done.
    ItemFiles withoutRefresh() const;

private:
    std::optional<FileLocation> storedCopy(const AssetRecord& asset, const ResourceFile& resource) const;
    void setAsideItem(const AssetRecord& item, const FileDescriptor* root) const;

    ArchiveRoot::Access access_;
    StorageHub* hub_;
    std::shared_ptr<Catalog> catalog_;
    std::optional<LibraryLayout> layout_;
    std::function<void()> refresh_;
    std::shared_ptr<ThumbnailProvider> replicaThumbnails_;
    std::shared_ptr<ThumbnailProvider> folderThumbnails_;
    PhotoLibraryFiles photoLibrary_;
};

} // namespace pelorin
