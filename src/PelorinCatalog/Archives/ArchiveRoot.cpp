/*
 * Binds an archive to one physical folder and checks that binding whenever the folder is used
 * again. Registration leaves an identity marker in the folder and records volume identifier, inode
 * and bookmark; `resolve` turns the bookmark back into a path and compares all of them. Where
 * inode numbers do not last, the place within the volume takes the inode's part. `proveHeld`
 * serves a caller that already has the folder's status and compares against that instead. File
 * access goes through the `FileSystem` passed in by the caller.
 */
#include "PelorinCatalog/Archives/ArchiveRoot.h"

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

using Kind = ArchiveIdentityError::Kind;

/// The path's pieces below "/" joined by "/" ("" for "/" itself), or
/// rootChanged for a relative path or one with "." or ".." (a trailing "/"
/// is allowed).
std::string piecesBelowTop(const fs::path& folder) {
    const std::string text = folder.string();
    if (text.empty() || text.front() != '/') throw ArchiveIdentityError(Kind::rootChanged);
    std::string out;
    size_t start = 1;
    while (start < text.size()) {
        // For "/mnt/a/" the loop takes "mnt" and "a" and returns "mnt/a"; `start` then equals the
        // text's length, so the trailing "/" adds no piece.
        const size_t end = std::min(text.find('/', start), text.size());
        const std::string piece = text.substr(start, end - start);
        if (piece.empty() && end < text.size()) throw ArchiveIdentityError(Kind::rootChanged);  // "a//b"
        if (piece == "." || piece == "..") throw ArchiveIdentityError(Kind::rootChanged);
        if (!piece.empty()) out += (out.empty() ? "" : "/") + piece;
        start = end + 1;
    }
    return out;
}

/// Opens the directory at `folder` without following any symbolic link: a
/// link or a non-directory on the way is rootChanged.
FileDescriptor openWithoutLinks(const fs::path& folder, FileSystem& files) {
    // The path is checked before anything is opened, so a malformed one is refused without
    // touching the file system.
    const std::string below = piecesBelowTop(folder);
    FileDescriptor top = files.openFolder("/");
    // "/" itself leaves nothing to open beneath it, so its own descriptor is the answer.
    if (below.empty()) return top;
    try {
        return files.openBeneath(top.get(), below, O_PATH | O_DIRECTORY);
    } catch (const FileSystemError& e) {
        if (e.code() == ELOOP || e.code() == ENOTDIR) throw ArchiveIdentityError(Kind::rootChanged);
        // Named as the caller gave it, not as the walk beneath "/" spelt it.
        throw FileSystemError(e.operation(), folder.string(), e.code());
    }
}

/// The folder at `location` lies where the bookmark says within its file
/// system: what stands in for the inode where inodes do not last.
bool atBookmarkedPlace(const fs::path& location, const ArchiveRoot& root, const ArchiveRoot::Access& access) {
    // A fresh bookmark is made for `location` so that both sides are decoded from the same form.
    // Volume and path within it are compared, not the mount point, which may change.
    const auto then = FolderBookmarks::decode(root.bookmark);
    const auto now = FolderBookmarks::decode(access.folders.create(location));
    return now.volumeID == then.volumeID && now.pathInVolume == then.pathInVolume;
}

[[noreturn]] void refuseMarker() {
    throw ArchiveIdentityError(Kind::invalidIdentity, ArchiveIdentityError::Cause::marker);
}

// Accepts `location` only if volume, folder and marker agree with the record. A marker that holds
// another identity is rootChanged here, whereas one that is no plain file or too large stays
// invalidIdentity.
ArchiveRoot::PhysicalIdentity prove(const fs::path& location, const ArchiveRoot& root,
                                    const ArchiveRoot::Access& access) {
    const auto physical = ArchiveRoot::physicalIdentity(location, access);
    if (physical.volumeID != root.volumeID) throw ArchiveIdentityError(Kind::rootChanged);
    // With inode 57 recorded and 91 found, a file system with lasting inodes refuses at once; on
    // FAT the folder still passes if it lies at the bookmarked place. Equal inodes skip that
    // comparison, so no bookmark is created for them.
    if (physical.inode != root.inode && (physical.stableInodes || !atBookmarkedPlace(location, root, access)))
        throw ArchiveIdentityError(Kind::rootChanged);
    if (ArchiveRoot::readMarker(location, access.files) != root.identity) throw ArchiveIdentityError(Kind::rootChanged);
    return physical;
}

} // namespace

ArchiveRoot::PhysicalIdentity ArchiveRoot::physicalIdentity(const fs::path& folder, const Access& access) {
    const FileDescriptor fd = openWithoutLinks(folder, access.files);
    const struct stat info = access.files.status(fd);
    const auto volume = access.folders.volumeIdentifier(folder);
    if (!volume || volume->empty()) throw ArchiveIdentityError(Kind::rootChanged);
    // Stability is asked of the file system each time and is not part of the stored JSON.
    return PhysicalIdentity{*volume, static_cast<uint64_t>(info.st_ino),
                            !hasUnstableInodes(access.files.fileSystemType(fd))};
}

// FAT and exFAT keep no inode numbers on disk. The driver makes them up, so the same folder can
// have another number after a remount.
bool ArchiveRoot::hasUnstableInodes(uint64_t type) {
    return type == 0x4d44 /* vfat, msdos */ || type == 0x2011BAB0 /* exFAT */;
}

ArchiveIdentity ArchiveRoot::readMarker(const fs::path& root, FileSystem& files) {
    return markerIn(files.openFolder(root), root, files);
}

// Works on a folder that is already open, so `proveHeld` can read the marker from the very folder
// whose status it compared. `root` is used only to name the path in an error.
ArchiveIdentity ArchiveRoot::markerIn(const FileDescriptor& folder, const fs::path& root, FileSystem& files) {
    // Examine the entry before opening it, so that a device or FIFO is never
    // opened at all.
    const auto entry = files.statAt(folder.get(), markerName);
    // A missing marker is a file system error, kept apart from one that is present but
    // unacceptable.
    if (!entry) throw FileSystemError("read", (root / markerName).string(), ENOENT);
    if (!S_ISREG(entry->st_mode) || entry->st_size > maxMarkerBytes) refuseMarker();
    FileDescriptor fd;
    try {
        // The entry may have been replaced since it was examined: `O_NONBLOCK` avoids waiting on a
        // FIFO, and `O_NOCTTY` avoids taking on a terminal.
        fd = files.openBeneath(folder.get(), markerName, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const FileSystemError& e) {
        if (e.code() == ELOOP) refuseMarker();
        throw;
    }
    const struct stat opened = files.status(fd);
    // Matching inode and device show that this is the file examined above.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != entry->st_ino || opened.st_dev != entry->st_dev)
        refuseMarker();
    // Read at most one byte more than allowed: a file that grew meanwhile is
    // refused without being read whole. The buffer fits the size just seen
    // (the root is proven this way before every file a lease reads), and
    // grows only for a file that grew.
    const auto readInto = [&](std::string& text, size_t from) {
        return files.read(fd, std::span(reinterpret_cast<uint8_t*>(text.data()) + from, text.size() - from));
    };
    // The extra byte reveals growth: a 120-byte marker gets a buffer of 121, and a read of 120
    // leaves it unfilled, so no second read follows. A size past the limit is clamped, which keeps
    // the buffer at `maxMarkerBytes` + 1 at most.
    std::string text(static_cast<size_t>(std::clamp<int64_t>(opened.st_size, 0, maxMarkerBytes)) + 1, '\0');
    size_t filled = readInto(text, 0);
    // A full buffer means the file now holds more than the size seen. If that is still within the
    // limit, the buffer is enlarged and the rest is read after the bytes already there.
    if (filled == text.size() && filled <= static_cast<size_t>(maxMarkerBytes)) {
        text.resize(static_cast<size_t>(maxMarkerBytes) + 1);
        filled += readInto(text, filled);
    }
    if (filled > static_cast<size_t>(maxMarkerBytes)) refuseMarker();
    text.resize(filled);
    return JSONDecoder::pelorin().decode<ArchiveIdentity>(text);
}

// Can be repeated with the same identity, since a matching marker is accepted as it stands. A
// marker written here is not removed when a later step throws.
ArchiveRoot ArchiveRoot::registerFolder(const fs::path& root, const ArchiveIdentity& identity, const Access& access) {
    const PhysicalIdentity physical = physicalIdentity(root, access);
    {
        const FileDescriptor folder = access.files.openFolder(root);
        if (access.files.statAt(folder.get(), markerName)) {
            // Another archive's marker is refused, never replaced.
            if (readMarker(root, access.files) != identity) throw ArchiveIdentityError(Kind::mismatch);
        } else {
            const std::string text = JSONEncoder::pelorin().encode(identity);
            publishNewFile(access.files, access.identifiers, folder.get(), markerName,
                           std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        }
    }
    ArchiveRoot result{identity, access.folders.create(root), physical.volumeID, physical.inode};
    // Proves that the new bookmark leads back to the same folder before the caller can store it.
    const fs::path resolved = access.folders.resolve(result.bookmark);
    if (physicalIdentity(resolved, access) != physical || readMarker(resolved, access.files) != identity)
        throw ArchiveIdentityError(Kind::rootChanged);
    return result;
}

fs::path ArchiveRoot::resolve(const Access& access) const {
    const fs::path location = access.folders.resolve(bookmark);
    prove(location, *this, access);
    return location;
}

// Compares with the status in `held` rather than the recorded inode, so it needs no volume
// identifier or new bookmark. Device and inode must both match, as inode numbers repeat across
// file systems.
fs::path ArchiveRoot::proveHeld(const Access& access, const struct stat& held) const {
    const fs::path location = access.folders.resolve(bookmark);
    const FileDescriptor fd = openWithoutLinks(location, access.files);
    const struct stat now = access.files.status(fd);
    if (now.st_dev != held.st_dev || now.st_ino != held.st_ino)
        throw ArchiveIdentityError(Kind::rootChanged);
    if (markerIn(fd, location, access.files) != identity) throw ArchiveIdentityError(Kind::rootChanged);
    return location;
}

// `body` runs inside the writer's callback and receives only the location, not the lease itself.
void ArchiveRoot::withWriter(const Access& access, const std::function<void(const fs::path&)>& body) const {
    withArchiveWriter(*this, access, {}, [&](ArchiveWriter& lease) { body(lease.location()); });
}

void JsonCoding<ArchiveRoot>::encode(Json& out, const ArchiveRoot& value) {
    JsonObjectWriter w(out);
    w.required("identity", value.identity);
    // Base64 is needed because a bookmark's raw bytes need not be valid JSON text.
    w.required("bookmark", base64::encode(value.bookmark));
    w.required("volumeID", value.volumeID);
    w.required("inode", value.inode);
}

ArchiveRoot JsonCoding<ArchiveRoot>::decode(const JsonReader& in) {
    in.requireObject();
    ArchiveRoot root;
    root.identity = in.required<ArchiveIdentity>("identity");
    const auto bookmark = in.requiredMember("bookmark");
    auto bytes = base64::decode(bookmark.as<std::string>());
    // `bytes` is dereferenced next, so this call must not return.
    if (!bytes) bookmark.corrupted("The bookmark is not valid base64");
    root.bookmark = std::move(*bytes);
    root.volumeID = in.required<std::string>("volumeID");
    root.inode = in.required<uint64_t>("inode");
    return root;
}

} // namespace pelorin
