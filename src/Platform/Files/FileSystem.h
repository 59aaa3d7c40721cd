#pragma once
// Every file call the engine makes, behind one interface, in the manner of
// LevelDB's Env: the program hands the real PosixFileSystem to whatever needs
// files, and tests hand the same components a fault-injecting one that fails a
// chosen call, refuses hard links or drops unsynced data at a simulated crash.
//
// Paths. Calls that take a folder descriptor and a relative path reach the
// path beneath that folder one component at a time: no component may be
// empty, ".", ".." or hold a NUL; no symbolic link is followed on the way or
// at the end, and the walk never leaves the folder. A relative path with
// several components names its parent folders, which must exist.
//
// Errors. Every failure throws FileSystemError with the call's errno; no call
// turns a failure into "absent" except `statAt`, whose absent answer is for
// ENOENT alone.
//
// Thread-safety: every implementation may be used from any number of threads
// at once. Whoever hands a file system to a component keeps it alive for that
// component's life. Descriptors returned are owned by the caller.

#include "Platform/Files/FileDescriptor.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

namespace pelorin {

enum class LockKind { shared, exclusive };

struct DirectoryEntry {
    enum class Type { file, folder, link, other, unknown };
    std::string name;
    Type type = Type::unknown; ///< as the folder reports it; `unknown` needs a stat
    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    /// Opens the folder at `path` (absolute, or relative to the working
    /// folder) to act as a root: its last component must not be a link. A
    /// folder that may be written but not read opens for path operations
    /// only (O_PATH); such a descriptor cannot be synced.
    virtual FileDescriptor openFolder(const std::filesystem::path& path) = 0;
    /// Opens the existing `relative` beneath `folder`. `flags` is an access
    /// mode (O_RDONLY, O_WRONLY, O_RDWR or O_PATH) with any of O_DIRECTORY,
    /// O_NONBLOCK, O_NOCTTY; creation goes through `createExclusive`.
    virtual FileDescriptor openBeneath(int folder, std::string_view relative, int flags) = 0;
    /// Creates the new file `relative` beneath `folder` for writing (mode
    /// `mode`, less the umask); EEXIST when anything, a dangling link
    /// included, already has the name.
    virtual FileDescriptor createExclusive(int folder, std::string_view relative, mode_t mode) = 0;
    /// Creates the folder `relative`; EEXIST when the name is taken.
    virtual void makeFolder(int folder, std::string_view relative, mode_t mode) = 0;
    /// Gives the file `from` the second name `to` (linkat); EEXIST when `to`
    /// is taken, and EPERM or EOPNOTSUPP on file systems without hard links.
    virtual void link(int folder, std::string_view from, std::string_view to) = 0;
    /// Moves `from` to `to`, failing with EEXIST rather than replace anything
    /// (renameat2 with RENAME_NOREPLACE).
    virtual void renameNoReplace(int folder, std::string_view from, std::string_view to) = 0;
    /// Moves `from` to `to`, replacing a file at `to` in one step. Only for
    /// files that are ours to replace (markers of our own state, settings).
    virtual void renameReplacing(int folder, std::string_view from, std::string_view to) = 0;
    /// Removes the file (or link) `relative`.
    virtual void removeFile(int folder, std::string_view relative) = 0;
    /// Removes the empty folder `relative`.
    virtual void removeFolder(int folder, std::string_view relative) = 0;
    /// Makes the file's data, or the folder's entries, durable (fsync).
    virtual void sync(const FileDescriptor& file) = 0;
    /// Makes everything written to the file system that holds the open
    /// `file` durable at once, file contents and folder entries alike
    /// (syncfs): one call in place of a sync per file and per folder. Only
    /// local file systems on a block device keep that promise (a FUSE or
    /// network one may do nothing); ask `fileSystemType` first.
    virtual void syncFileSystem(const FileDescriptor& file) = 0;
    /// Asks for the written bytes in [offset, offset + length) to go to the
    /// disk now rather than at the next sync, without waiting for them. Only
    /// a hint: it promises nothing, and a layer without it does nothing.
    virtual void startWriteback(const FileDescriptor& file, std::int64_t offset, std::int64_t length) {
        (void)file;
        (void)offset;
        (void)length;
    }
    /// Sets the permission bits of the open file (fchmod).
    virtual void setMode(const FileDescriptor& file, mode_t mode) = 0;
    /// Sets the extended attribute `name` (for example "user.xdg.robots.backup")
    /// of the open file or folder to `value`, creating or replacing it
    /// (fsetxattr). ENOTSUP where the file system keeps no such attributes; a
    /// descriptor opened for path operations only gives EBADF.
    virtual void setExtendedAttribute(const FileDescriptor& file, std::string_view name, std::string_view value) = 0;
    /// A whole-file advisory lock (flock), never waiting. Returns false when
    /// another open file holds a conflicting lock.
    virtual bool tryLock(const FileDescriptor& file, LockKind kind) = 0;
    /// The same as an open-file-description record lock over the whole file
    /// (F_OFD_SETLK), which network file systems honour where flock is local.
    virtual bool tryLockRecord(const FileDescriptor& file, LockKind kind) = 0;
    /// Status of `relative` without following a link at its end or mounting
    /// anything; absent only when there is no such entry (ENOENT).
    virtual std::optional<struct stat> statAt(int folder, std::string_view relative) = 0;
    /// Status of an open file.
    virtual struct stat status(const FileDescriptor& file) = 0;
    /// Sizes of the file system holding the open file.
    virtual struct statvfs volumeStatus(const FileDescriptor& file) = 0;
    /// The kind of file system holding the open file: statfs's `f_type` magic
    /// number (NFS 0x6969, vfat 0x4d44, exFAT 0x2011BAB0, ...).
    virtual std::uint64_t fileSystemType(const FileDescriptor& file) = 0;
    /// A second descriptor of the same open file (F_DUPFD_CLOEXEC): it shares
    /// the file's offset and its flock, and keeps the file open on its own.
    virtual FileDescriptor duplicate(const FileDescriptor& file) = 0;
    /// Reads from the file's current offset; fewer bytes than asked only at
    /// the end of the file, 0 at the end.
    virtual std::size_t read(const FileDescriptor& file, std::span<std::uint8_t> into) = 0;
    /// Reads at `offset`; fewer bytes than asked only at the end of the file.
    virtual std::size_t readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) = 0;
    /// Writes all of `bytes` at the file's current offset.
    virtual void write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) = 0;
    /// Writes all of `bytes` at `offset`.
    virtual void writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) = 0;
    /// The entries of the open folder other than "." and "..", in the order the
    /// folder gives them.
    virtual std::vector<DirectoryEntry> list(int folder) = 0;
    /// Whether the program may write into the entry at `path` (absolute),
    /// as the file manager tests it: the effective user's permission and a
    /// writable file system (faccessat W_OK, AT_EACCESS). False for a missing
    /// entry; never throws.
    virtual bool mayWrite(const std::filesystem::path& path) = 0;
    /// `path` made absolute with every symbolic link resolved and "." and ".."
    /// removed; the part that does not exist is kept as written
    /// (weakly_canonical). Throws FileSystemError when a link cannot be read.
    virtual std::filesystem::path resolvedPath(const std::filesystem::path& path) = 0;
};

} // namespace pelorin
