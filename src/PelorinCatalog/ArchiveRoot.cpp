/*
 * Ties an archive to one physical folder and proves later that the same folder is still there.
 * Registration records the folder's volume identifier and inode together with a bookmark, and
 * makes sure a marker file holding the archive's identity lies inside. Resolving goes the other
 * way: the bookmark gives a path, and the path is accepted only if volume, inode and marker all
 * match the recorded values. The JSON coding at the end stores these values between runs.
 */
#include "PelorinCatalog/ArchiveRoot.h"

#include "PelorinCore/Base64.h"
#include "PelorinCore/JSONCoding.h"
#include "Platform/PublishNewFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

using Kind = ArchiveIdentityError::Kind;

// Callers pass `errno` as an argument, so it is captured before building the exception can change
// it.
[[noreturn]] void platformError(const fs::path& path, const char* what, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

/// Closes a descriptor when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // The source is left with -1, which the destructor skips, so each descriptor is closed once.
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swapping hands the old descriptor to `other`, whose destructor closes it. The walk in
    // `openWithoutLinks` relies on this to release each parent folder.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/// The path's pieces below "/", or rootChanged for a relative path or one
/// with "." or ".." (a trailing "/" is allowed).
std::vector<std::string> pieces(const fs::path& folder) {
    const std::string text = folder.string();
    if (text.empty() || text.front() != '/') throw ArchiveIdentityError(Kind::rootChanged);
    std::vector<std::string> out;
    size_t start = 1;
    while (start < text.size()) {
        // Without a further "/" the piece runs to the end of the text. For "/mnt/a/" the pieces
        // are "mnt" (1 to 4) and "a" (5 to 6); `start` is then 7, the text's length, so the
        // trailing "/" adds nothing. "/" alone gives no pieces.
        const size_t end = std::min(text.find('/', start), text.size());
        const std::string piece = text.substr(start, end - start);
        if (piece.empty() && end < text.size()) throw ArchiveIdentityError(Kind::rootChanged);  // "a//b"
        if (piece == "." || piece == "..") throw ArchiveIdentityError(Kind::rootChanged);
        if (!piece.empty()) out.push_back(piece);
        start = end + 1;
    }
    return out;
}

/// Opens the directory at `folder` one piece at a time without following any
/// symbolic link: a link or a non-directory on the way is rootChanged.
Descriptor openWithoutLinks(const fs::path& folder) {
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) platformError(folder, "Cannot open the folder", errno);
    for (const std::string& piece : pieces(folder)) {
        // `O_NOFOLLOW` guards only the last piece of a path, so each piece needs its own open
        // relative to the folder before it. `O_PATH` suffices because the descriptor serves only
        // for further lookups and `fstat`, and it needs no read permission on the folder.
        Descriptor next(::openat(current.get(), piece.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR) throw ArchiveIdentityError(Kind::rootChanged);
            platformError(folder, "Cannot open the folder", errno);
        }
        struct stat info {};
        if (::fstat(next.get(), &info) != 0) platformError(folder, "Cannot examine the folder", errno);
        if (!S_ISDIR(info.st_mode)) throw ArchiveIdentityError(Kind::rootChanged);
        current = std::move(next);
    }
    return current;
}

// Compares the folder at `location` with the recorded one. The physical check runs first because
// its walk refuses links anywhere in the path, while `readMarker` refuses one only at the last
// piece. A readable marker with another identity is rootChanged here, not mismatch.
ArchiveRoot::PhysicalIdentity prove(const fs::path& location, const ArchiveRoot& root,
                                    const FolderBookmarks& folders) {
    const auto physical = ArchiveRoot::physicalIdentity(location, folders);
    if (physical.volumeID != root.volumeID || physical.inode != root.inode)
        throw ArchiveIdentityError(Kind::rootChanged);
    if (ArchiveRoot::readMarker(location) != root.identity) throw ArchiveIdentityError(Kind::rootChanged);
    return physical;
}

} // namespace

// An inode number is unique only within its file system, so it is paired with the volume
// identifier. A volume without an identifier cannot be recognised again and is refused.
ArchiveRoot::PhysicalIdentity ArchiveRoot::physicalIdentity(const fs::path& folder, const FolderBookmarks& folders) {
    const Descriptor fd = openWithoutLinks(folder);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) platformError(folder, "Cannot examine the folder", errno);
    const auto volume = folders.volumeIdentifier(folder);
    if (!volume || volume->empty()) throw ArchiveIdentityError(Kind::rootChanged);
    return PhysicalIdentity{*volume, static_cast<uint64_t>(info.st_ino)};
}

// Returns the identity stored in the folder's marker. A link, a special file or an oversized
// marker is invalidIdentity, while a missing marker surfaces as a file system error with ENOENT.
ArchiveIdentity ArchiveRoot::readMarker(const fs::path& root) {
    const fs::path markerPath = root / markerName;
    const Descriptor folder(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) platformError(root, "Cannot open the folder", errno);
    // Examine the entry before opening it, so that a device or FIFO is never
    // opened at all.
    struct stat entry {};
    if (::fstatat(folder.get(), markerName, &entry, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
        platformError(markerPath, "Cannot read the archive marker", errno);
    if (!S_ISREG(entry.st_mode) || entry.st_size > maxMarkerBytes) throw ArchiveIdentityError(Kind::invalidIdentity);
    // The entry may be replaced between the check and this open. `O_NONBLOCK` keeps a FIFO from
    // stalling the call, and `O_NOCTTY` keeps a terminal from becoming the controlling one.
    const Descriptor fd(::openat(folder.get(), markerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) throw ArchiveIdentityError(Kind::invalidIdentity);
        platformError(markerPath, "Cannot read the archive marker", errno);
    }
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) platformError(markerPath, "Cannot read the archive marker", errno);
    // Equal inode and device show that the opened file is the one examined above.
    if (!S_ISREG(opened.st_mode) || opened.st_ino != entry.st_ino || opened.st_dev != entry.st_dev)
        throw ArchiveIdentityError(Kind::invalidIdentity);
    // Read at most one byte more than allowed: a file that grew meanwhile is
    // refused without being read whole.
    std::string text(static_cast<size_t>(maxMarkerBytes) + 1, '\0');
    size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (n < 0) {
            // A signal that interrupts the read before any data arrived is no failure; the same
            // read is tried again. Short reads are gathered by the loop.
            if (errno == EINTR) continue;
            platformError(markerPath, "Cannot read the archive marker", errno);
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    if (filled > static_cast<size_t>(maxMarkerBytes)) throw ArchiveIdentityError(Kind::invalidIdentity);
    text.resize(filled);
    return JSONDecoder::pelorin().decode<ArchiveIdentity>(text);
}

// Registering again with the same identity accepts the marker already present. A marker written
// here stays in place if a later step throws, so a repeated call finds it and carries on.
ArchiveRoot ArchiveRoot::registerFolder(const fs::path& root, const ArchiveIdentity& identity,
                                        const FolderBookmarks& folders) {
    const PhysicalIdentity physical = physicalIdentity(root, folders);
    {
        const Descriptor folder(::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) platformError(root, "Cannot open the folder", errno);
        struct stat entry {};
        if (::fstatat(folder.get(), markerName, &entry, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0) {
            // An existing marker is never overwritten: a folder that belongs to another archive is
            // refused.
            if (readMarker(root) != identity) throw ArchiveIdentityError(Kind::mismatch);
        } else if (errno != ENOENT) {
            platformError(root / markerName, "Cannot examine the archive marker", errno);
        } else {
            const std::string text = JSONEncoder::pelorin().encode(identity);
            try {
                publishNewFile(folder.get(), markerName,
                               std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
            } catch (const std::system_error& e) {
                // Rethrown with the marker's path, so that this failure has the same form as the
                // others.
                platformError(root / markerName, "Cannot write the archive marker", e.code().value());
            }
        }
    }
    ArchiveRoot result{identity, folders.create(root), physical.volumeID, physical.inode};
    // The new bookmark is resolved at once and must lead back to the same folder and marker.
    // Otherwise registration would return a root that `resolve` could not accept later.
    const fs::path resolved = folders.resolve(result.bookmark);
    if (physicalIdentity(resolved, folders) != physical || readMarker(resolved) != identity)
        throw ArchiveIdentityError(Kind::rootChanged);
    return result;
}

// Gives the folder's present path, which may differ from the one registered, and only after
// `prove` has accepted it.
fs::path ArchiveRoot::resolve(const FolderBookmarks& folders) const {
    const fs::path location = folders.resolve(bookmark);
    prove(location, *this, folders);
    return location;
}

void JsonCoding<ArchiveRoot>::encode(Json& out, const ArchiveRoot& value) {
    JsonObjectWriter w(out);
    w.required("identity", value.identity);
    // The bookmark is raw bytes, which a JSON string cannot carry as they are.
    w.required("bookmark", base64::encode(value.bookmark));
    w.required("volumeID", value.volumeID);
    w.required("inode", value.inode);
}

ArchiveRoot JsonCoding<ArchiveRoot>::decode(const JsonReader& in) {
    in.requireObject();
    ArchiveRoot root;
    root.identity = in.required<ArchiveIdentity>("identity");
    // The member is kept as a reader so that a base64 error is reported against the bookmark
    // itself.
    const auto bookmark = in.requiredMember("bookmark");
    auto bytes = base64::decode(bookmark.as<std::string>());
    if (!bytes) bookmark.corrupted("The bookmark is not valid base64");
    root.bookmark = std::move(*bytes);
    root.volumeID = in.required<std::string>("volumeID");
    root.inode = in.required<uint64_t>("inode");
    return root;
}

} // namespace pelorin
