#pragma once
// The photos and videos a user pins to one reference view of one scanned
// room: plain files under <root>/<room>/<view>/, named by the memory's time
// in milliseconds ("%013.0f"), "-", a fresh UUID and the lowercased
// extension, so that name order is date order. No index: the folder tree is
// the whole truth.
//
// Writes go through the file layer. `add` copies into a dot-named temporary
// file and links it to its name without replacing anything, so a listing
// never shows a partial file (the temporary names start with "." and are
// never listed); it first sweeps what killed adds left in the view folder,
// unless another add is under way there. The source is opened without
// blocking and only as a regular file. `remove` accepts only <root>/<room>/<view>/<name> with
// valid identifiers, walks there without following links and unlinks only a
// regular file: nothing outside the root is ever touched.
//
// Holds references to the file layer and identifier source, which must
// outlive it. Any thread; callers order concurrent listings and changes of
// one view themselves.

#include "PelorinCore/Foundation/Date.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class SpatialMemoryStore;

/// One memory file. Made only by the store.
class SpatialMemoryItem {
public:
    const std::filesystem::path& url() const { return url_; }
    /// The file name, which identifies the item.
    std::string id() const { return url_.filename().string(); }
    bool isVideo() const;
    friend bool operator==(const SpatialMemoryItem&, const SpatialMemoryItem&) = default;

private:
    friend class SpatialMemoryStore;
    explicit SpatialMemoryItem(std::filesystem::path url) : url_(std::move(url)) {}
    std::filesystem::path url_;
};

class SpatialMemoryStore {
public:
    static constexpr std::int64_t maxItemBytes = 2'147'483'648;

    SpatialMemoryStore(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path root)
        : files_(&files), identifiers_(&identifiers), root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    /// The view's memories in name (date) order; empty for invalid
    /// identifiers or a missing or unreadable folder. Never creates anything.
    std::vector<SpatialMemoryItem> items(std::string_view room, std::string_view view) const;
    /// Copies `source` in as a memory taken at `date`. Throws SpatialScanError
    /// for an extension outside the image and video sets, a source that is not
    /// a regular file of 1 byte to 2 GiB, or an invalid identifier;
    /// FileSystemError for failures reading the source, creating the folders
    /// or writing the copy (no partial file is left under a listed name).
    SpatialMemoryItem add(const std::filesystem::path& source, std::string_view room, std::string_view view,
                          Date date);
    /// Deletes the item's file. Throws SpatialScanError unless the item is
    /// <root>/<valid room>/<valid view>/<name> reached without following a
    /// link and names a regular file; FileSystemError when it is gone or the
    /// removal fails.
    void remove(const SpatialMemoryItem& item);

    /// Not empty, and every character a letter, a mark, a number or "-".
    static bool isValidIdentifier(std::string_view identifier);
    static bool isImageExtension(std::string_view lowercased);
    static bool isVideoExtension(std::string_view lowercased);

private:
    FileSystem* files_;
    IdentifierSource* identifiers_;
    std::filesystem::path root_;
};

} // namespace pelorin
