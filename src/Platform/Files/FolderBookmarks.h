#pragma once
// Our stand-in for minimal folder bookmarks: a bookmark records the folder's
// absolute path, the identifier of its file system (as
// `SystemVolumeSpaceProvider::volumeIdentifier` gives it: UUID, normalised
// network source, or "dev:<major>:<minor>"), its inode and its path within
// that file system.
// Resolving looks at the stored path first and otherwise for the same path
// within a currently mounted file system with the same identifier; it never
// mounts anything, asks nobody and never refreshes a bookmark.
//
// Bookmark bytes may come from a drive (a registry record in an archive
// catalog): decoding checks their form and size and refuses anything else.
//
// Holds only the system root ("/" normally; a fake /proc, /sys and /dev tree
// in tests). Every call reads the system afresh; any thread.

#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pelorin {

class FolderBookmarks {
public:
    struct Contents {
        std::string path;          ///< absolute, when the bookmark was taken
        std::string volumeID;      ///< identifier of the file system
        uint64_t inode = 0;        ///< of the folder
        std::string pathInVolume;  ///< absolute within the file system ("/" for its top)

        friend bool operator==(const Contents&, const Contents&) = default;
    };

    /// The largest bookmark accepted when decoding.
    static constexpr size_t maxBookmarkBytes = 64 * 1024;

    explicit FolderBookmarks(std::filesystem::path systemRoot = "/");

    static std::vector<uint8_t> encode(const Contents& contents);
    /// Throws std::system_error (EINVAL) for bytes that are not a bookmark.
    static Contents decode(std::span<const uint8_t> bookmark);

    /// The bookmark of the folder at `folder` (an absolute path). Throws
    /// std::system_error when it cannot be examined or its file system is unknown.
    std::vector<uint8_t> create(const std::filesystem::path& folder) const;
    /// The folder's current location: the stored path when anything (even a
    /// link) is there, else the first existing place of its path within a
    /// mounted file system of the same identifier, preferring one with the
    /// same inode. Throws std::system_error: EINVAL for a broken bookmark,
    /// ENOENT when the folder is not reachable without mounting.
    std::filesystem::path resolve(std::span<const uint8_t> bookmark) const;

    /// The identifier of the file system holding `location` (links followed).
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const;

    const std::filesystem::path& systemRoot() const { return volumes_.systemRoot(); }

private:
    SystemVolumeSpaceProvider volumes_;
};

} // namespace pelorin
