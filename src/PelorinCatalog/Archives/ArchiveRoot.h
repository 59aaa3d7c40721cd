#pragma once
// The persisted handle of a registered destination folder: the archive's
// identity, a bookmark of the folder, the identifier of the file system that
// holds it and the folder's inode. Every use re-resolves the bookmark and
// proves that the folder found is still the registered directory: same file
// system, same inode, no symbolic link on the way, and a marker naming the
// same identity.
//
// A plain value; copy freely between threads. The operations hold no lock
// and read the file system afresh on every call. The marker is outside input
// (it lives on the drive): it is read only when it is a regular file of at
// most `maxMarkerBytes`, opened without following links or blocking.

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pelorin {

struct ArchiveRoot {
    ArchiveIdentity identity;
    std::vector<uint8_t> bookmark;
    std::string volumeID;
    uint64_t inode = 0;

    friend bool operator==(const ArchiveRoot&, const ArchiveRoot&) = default;

    /// The identity marker at the top of every destination folder.
    static constexpr const char* markerName = ".pelorin-archive.json";
    /// A marker holds two identifiers; anything longer is not ours.
    static constexpr int64_t maxMarkerBytes = 64 * 1024;

    /// What the operations reach the system through; the caller keeps all
    /// three alive for the call.
    struct Access {
        FileSystem& files;
        IdentifierSource& identifiers;
        const FolderBookmarks& folders;
    };

    struct PhysicalIdentity {
        std::string volumeID;
        uint64_t inode = 0;
        /// False on file systems whose inode numbers are made up at mount
        /// time (vfat, exFAT): there the folder is known by its file system,
        /// its path within it and its marker instead.
        bool stableInodes = true;
        friend bool operator==(const PhysicalIdentity&, const PhysicalIdentity&) = default;
    };
    /// True for the statfs magic numbers of vfat/msdos and exFAT.
    static bool hasUnstableInodes(uint64_t fileSystemType);

    /// Claims `root` for `identity`: writes the marker when there is none (a
    /// crash never leaves a partial one; an existing entry is never replaced),
    /// takes the bookmark and proves the new record by resolving it.
    /// ArchiveIdentityError: `mismatch` (marker of another identity),
    /// `invalidIdentity` (marker not a regular file), `rootChanged`; file and
    /// file and bookmark errors (FileSystemError, std::system_error) are
    /// passed on.
    static ArchiveRoot registerFolder(const std::filesystem::path& root, const ArchiveIdentity& identity,
                                      const Access& access);

    /// Resolves the bookmark and proves the folder; returns its current path.
    /// On vfat and exFAT, where a remount gives every folder a new inode, the
    /// folder must instead lie at the bookmarked path within the same file
    /// system.
    std::filesystem::path resolve(const Access& access) const;

    /// The proof of `resolve` for a folder held open since it was proven
    /// (a lease's root): the folder now at the bookmark's place, reached
    /// without links, must be the held one (`held`: its status) and its marker
    /// must name the identity. The file system's identifier is not looked up
    /// again: it was proven for this device when the folder was opened, and a
    /// folder held open cannot move to another file system. Returns the
    /// folder's path; `rootChanged` for any difference, the bookmark's and
    /// marker's own errors unchanged.
    std::filesystem::path proveHeld(const Access& access, const struct stat& held) const;

    /// Runs `body` with the folder's current path while holding an exclusive
    /// lease on it (the one ArchiveWriter takes, so it excludes every writer
    /// and reader lease), the root proven before and again after `body`; a
    /// difference afterwards replaces what `body` did with `rootChanged`.
    /// Errors: `writerBusy`, `rootChanged`, the proof's own errors, and
    /// `body`'s errors unchanged.
    void withWriter(const Access& access, const std::function<void(const std::filesystem::path&)>& body) const;

    /// The file system identifier and inode of the directory at `folder`;
    /// `rootChanged` unless it is an absolute, "."/".."-free path to a
    /// directory reached without symbolic links on a known file system.
    /// A missing or unreadable folder gives the platform's error.
    static PhysicalIdentity physicalIdentity(const std::filesystem::path& folder, const Access& access);

    /// The identity in the marker of the folder at `root`. `invalidIdentity`
    /// when the marker is not a regular file (link, folder, FIFO, device) or is
    /// larger than `maxMarkerBytes`; a missing marker gives the platform's
    /// error, a malformed one the decoding error.
    static ArchiveIdentity readMarker(const std::filesystem::path& root, FileSystem& files);

private:
    /// `readMarker` in the folder already open as `folder` (found at `root`).
    static ArchiveIdentity markerIn(const FileDescriptor& folder, const std::filesystem::path& root,
                                    FileSystem& files);

public:
};

template <>
struct JsonCoding<ArchiveRoot> {
    static void encode(Json& out, const ArchiveRoot& value);
    static ArchiveRoot decode(const JsonReader& in);
};

} // namespace pelorin
