/*
 * Turns a folder's location into a byte record and later finds the folder again from it. Creating
 * gathers the path, inode, file system identifier and path within that file system, and writes
 * them as length-prefixed fields behind a fixed header. Resolving decodes the record first, so
 * malformed bytes fail before the disk is looked at, then tries the stored path, then maps the
 * inner path through the current mounts.
 */
#include "Platform/Files/FolderBookmarks.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

constexpr std::string_view magic = "pelorin-bookmark-1\n";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void invalid() { fail(EINVAL, "The bookmark data is not valid"); }

// The size goes first, so a field may itself hold colons or newlines: "/data" becomes "5:/data"
// and a newline.
void appendField(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
    out += '\n';
}

std::string_view takeField(std::string_view& in) {
    const size_t colon = in.find(':');
    // At most six length digits are taken, which keeps the sums below far from overflowing.
    if (colon == std::string_view::npos || colon == 0 || colon > 6) invalid();
    size_t length = 0;
    const auto [end, ec] = std::from_chars(in.data(), in.data() + colon, length);
    if (ec != std::errc() || end != in.data() + colon) invalid();
    // For "5:/data" and its newline the colon is at 1 and the length 5, so eight bytes are needed
    // and index 7 must hold the newline. The size is tested first, or the index could run past the
    // end.
    if (in.size() < colon + 1 + length + 1 || in[colon + 1 + length] != '\n') invalid();
    const std::string_view field = in.substr(colon + 1, length);
    in.remove_prefix(colon + 1 + length + 1);
    return field;
}

// Any failure counts as absent, a denied parent folder included; a dangling link counts as
// present.
bool exists(const std::string& path) {
    struct stat info {};
    return ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0;
}

bool hasInode(const std::string& path, uint64_t inode) {
    struct stat info {};
    return ::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 &&
           static_cast<uint64_t>(info.st_ino) == inode;
}

/// `inner` below `outer` (both absolute, "/"-separated): the rest of `inner`
/// starting with "/" ("" when equal); nothing when outside.
std::optional<std::string> below(const std::string& inner, const std::string& outer) {
    // The root needs its own case: it already ends in "/", so the separator test below would look
    // one character too far.
    if (outer == "/") return inner == "/" ? std::string() : inner;
    if (inner == outer) return std::string();
    // The separator test keeps "/database" from counting as below "/data", while "/data/a" gives
    // "/a".
    if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/')
        return inner.substr(outer.size());
    return std::nullopt;
}

std::string joined(const std::string& base, const std::string& rest) {
    if (rest.empty()) return base;
    if (base == "/") return rest;
    return base + rest;
}

} // namespace

FolderBookmarks::FolderBookmarks(fs::path systemRoot) : volumes_(std::move(systemRoot)) {}

std::vector<uint8_t> FolderBookmarks::encode(const Contents& c) {
    std::string out(magic);
    appendField(out, c.path);
    appendField(out, c.volumeID);
    appendField(out, std::to_string(c.inode));
    appendField(out, c.pathInVolume);
    return std::vector<uint8_t>(out.begin(), out.end());
}

FolderBookmarks::Contents FolderBookmarks::decode(std::span<const uint8_t> bookmark) {
    if (bookmark.size() > maxBookmarkBytes) invalid();
    std::string_view in(reinterpret_cast<const char*>(bookmark.data()), bookmark.size());
    // For input shorter than the header substr returns what there is, which compares unequal, so
    // remove_prefix stays in range.
    if (in.substr(0, magic.size()) != magic) invalid();
    in.remove_prefix(magic.size());
    Contents c;
    c.path = std::string(takeField(in));
    c.volumeID = std::string(takeField(in));
    const std::string_view inode = takeField(in);
    c.pathInVolume = std::string(takeField(in));
    if (!in.empty()) invalid();
    const auto [end, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), c.inode);
    if (inode.empty() || ec != std::errc() || end != inode.data() + inode.size()) invalid();
    // A NUL inside would cut the path short at the system calls, which take C strings.
    for (const std::string* p : {&c.path, &c.pathInVolume})
        if (p->empty() || p->front() != '/' || p->find('\0') != std::string::npos) invalid();
    if (c.volumeID.empty()) invalid();
    return c;
}

std::optional<std::string> FolderBookmarks::volumeIdentifier(const fs::path& location) const {
    return volumes_.volumeIdentifier(location);
}

std::vector<uint8_t> FolderBookmarks::create(const fs::path& folder) const {
    if (!folder.is_absolute()) fail(EINVAL, "A bookmark needs an absolute path: " + folder.string());
    struct stat info {};
    if (::fstatat(AT_FDCWD, folder.c_str(), &info, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) != 0)
        fail(errno, "Cannot examine " + folder.string());
    const auto mount = volumes_.mount(folder);
    const auto volumeID = mount ? volumes_.mountVolumeIdentifier(*mount) : std::nullopt;
    if (!mount || !volumeID) fail(ENODEV, "Cannot find the file system of " + folder.string());
    std::error_code ec;
    const std::string canonical = fs::canonical(folder, ec).string();
    if (ec) fail(ec.value(), "Cannot examine " + folder.string());
    const auto rest = below(canonical, mount->mountPoint);
    if (!rest) fail(ENODEV, "Cannot find the file system of " + folder.string());
    Contents c;
    c.path = folder.string();
    c.volumeID = *volumeID;
    c.inode = static_cast<uint64_t>(info.st_ino);
    // With the subtree "/sub" mounted at "/mnt", the folder "/mnt/a" has the rest "/a" and is
    // stored as "/sub/a".
    c.pathInVolume = joined(mount->root.empty() ? "/" : mount->root, *rest);
    return encode(c);
}

fs::path FolderBookmarks::resolve(std::span<const uint8_t> bookmark) const {
    const Contents c = decode(bookmark);
    if (exists(c.path)) return c.path;
    const auto mounts = MountInfo::read(volumes_.systemRoot());
    std::optional<std::string> found;
    if (mounts) {
        for (const MountEntry& m : *mounts) {
            const auto rest = below(c.pathInVolume, m.root.empty() ? "/" : m.root);
            if (!rest) continue;
            // Reverses the step in create: "/sub/a" with "/sub" now mounted at "/media/x" gives
            // "/media/x/a".
            const std::string candidate = joined(m.mountPoint, *rest);
            if (!exists(candidate) || volumes_.mountVolumeIdentifier(m) != c.volumeID) continue;
            if (hasInode(candidate, c.inode)) return candidate;
            // A match with another inode is only a fallback, so the loop goes on in case a later
            // mount has the right one.
            if (!found) found = candidate;
        }
    }
    if (found) return *found;
    fail(ENOENT, "The bookmarked folder is not available: " + c.path);
}

} // namespace pelorin
