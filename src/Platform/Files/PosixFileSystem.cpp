/*
 * Carries out file operations as Linux system calls and turns failures into exceptions that name
 * the operation, the path and the error. Work beneath a folder starts by checking the relative
 * path; opening then goes through one walk, while creating folders, linking, renaming, removing
 * and examining first open the parent and act on the last name inside it. Reads and writes share
 * one loop that finishes partial transfers. A few outcomes are answers instead of errors: a lock
 * held elsewhere, an entry that does not exist, a path that may not be written.
 */
#include "Platform/Files/PosixFileSystem.h"

#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace pelorin {

namespace {

// Copies both paths into the exception, so the views need to live only until the throw.
[[noreturn]] void fail(const char* operation, std::string_view path, int error, std::string_view other = {}) {
    throw FileSystemError(operation, std::string(path), error, std::string(other));
}

/// Refuses a `relative` with any component that could leave the folder or
/// name something other than an entry. Checked in place: every open and
/// name change beneath a folder passes here, thousands of times per backup.
void requireComponents(std::string_view relative, const char* operation) {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        const std::string_view piece = relative.substr(start, end - start);
        // An empty piece covers the empty path, a leading or trailing slash and "a//b". A NUL is
        // refused because the system calls would take the path as ending there.
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
            fail(operation, relative, EINVAL);
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

/// The components of `relative`, refused as `requireComponents` refuses them.
std::vector<std::string> components(std::string_view relative, const char* operation) {
    requireComponents(relative, operation);
    // After the check above there is at least one component and none is empty, so callers may use
    // the last one without testing.
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
        const std::size_t slash = relative.find('/', start);
        out.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

// Repeats only on EINTR and leaves errno from the last call for the caller to inspect.
int retryingOnInterrupt(auto call) {
    int rc;
    do rc = call();
    while (rc < 0 && errno == EINTR);
    return rc;
}

} // namespace

FileDescriptor PosixFileSystem::openFolder(const std::filesystem::path& path) {
    // O_NOFOLLOW concerns the last component only; links earlier in the path are followed. The
    // O_PATH descriptor of the second attempt works as a base for calls beneath the folder, but
    // locking, syncing or listing through it fails with EBADF.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    // A folder we may write to but not list can still take new entries.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("open", path.string(), errno);
    return FileDescriptor(fd, path.string());
}

// Opens `relative` beneath `folder` by one of two routes that both refuse links among the parent
// folders. The reported error can differ between them: openat2 gives ELOOP for such a link, the
// stepwise walk ENOTDIR.
FileDescriptor PosixFileSystem::walkTo(int folder, std::string_view relative, int flags, mode_t mode,
                                       const char* operation) {
    requireComponents(relative, operation);
    // A string_view need not end in a NUL, which the system call requires.
    const std::string path(relative);
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (walk_ == Walk::kernel) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        // openat2 rejects a mode given without O_CREAT, where openat would ignore it.
        how.mode = (flags & O_CREAT) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd;
        do fd = ::syscall(SYS_openat2, folder, path.c_str(), &how, sizeof how);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd), path);
        // Only a missing system call leads to the stepwise walk. Any other error is final, so a
        // path the kernel refused is not tried a second way. The choice is not remembered: the
        // next call tries openat2 again.
        if (errno != ENOSYS) fail(operation, path, errno);
    }
    const auto parts = components(relative, operation);
    FileDescriptor parent;
    int at = folder;
    // For "a/b/c" this opens "a", then "b" beneath it, and leaves "c" for the caller's flags
    // below. A single component skips the loop and is opened straight from `folder`. O_PATH asks
    // for search permission only, so parents need not be readable.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) fail(operation, path, errno);
        // The previous parent is replaced only once the next folder has been opened from it; `at`
        // borrows the number that `parent` now owns.
        parent = FileDescriptor(next);
        at = next;
    }
    const int fd = retryingOnInterrupt([&] { return ::openat(at, parts.back().c_str(), flags, mode); });
    if (fd < 0) fail(operation, path, errno);
    return FileDescriptor(fd, path);
}

PosixFileSystem::Parent PosixFileSystem::parentOf(int folder, std::string_view relative, const char* operation) {
    requireComponents(relative, operation);
    Parent parent;
    const std::size_t slash = relative.rfind('/');
    parent.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    parent.fd = folder;
    if (slash != std::string_view::npos) {
        // For "a/b/c" the parent is "a/b" and the name "c". `fd` borrows from `owned`, so the
        // result must stay alive until the call that uses it has returned; for a single component
        // it is the caller's own descriptor and `owned` stays empty.
        parent.owned = walkTo(folder, relative.substr(0, slash), O_PATH | O_DIRECTORY, 0, operation);
        parent.fd = parent.owned.get();
    }
    return parent;
}

FileDescriptor PosixFileSystem::openBeneath(int folder, std::string_view relative, int flags) {
    // No mode is taken here, so a created file would get mode 0, and truncating would empty an
    // existing one. New files go through createExclusive.
    if (flags & (O_CREAT | O_TRUNC)) fail("open", relative, EINVAL);
    return walkTo(folder, relative, flags, 0, "open");
}

FileDescriptor PosixFileSystem::createExclusive(int folder, std::string_view relative, mode_t mode) {
    // With O_EXCL an existing name, even a dangling link, fails with EEXIST instead of being
    // opened. The process umask still reduces `mode`.
    return walkTo(folder, relative, O_WRONLY | O_CREAT | O_EXCL, mode, "create");
}

void PosixFileSystem::makeFolder(int folder, std::string_view relative, mode_t mode) {
    const Parent p = parentOf(folder, relative, "create the folder");
    // Makes one level only: missing parents fail in parentOf, and an existing entry gives EEXIST.
    if (::mkdirat(p.fd, p.name.c_str(), mode) != 0) fail("create the folder", relative, errno);
}

void PosixFileSystem::link(int folder, std::string_view from, std::string_view to) {
    const Parent a = parentOf(folder, from, "link");
    const Parent b = parentOf(folder, to, "link");
    // With flags 0 a symbolic link at `from` is linked itself, not its target. An existing `to`
    // fails with EEXIST.
    if (::linkat(a.fd, a.name.c_str(), b.fd, b.name.c_str(), 0) != 0) fail("link", from, errno, to);
}

void PosixFileSystem::renameNoReplace(int folder, std::string_view from, std::string_view to) {
    const Parent a = parentOf(folder, from, "rename");
    const Parent b = parentOf(folder, to, "rename");
    // The kernel tests for an existing target and renames in one step, so no other program can
    // slip an entry in between. A file system that lacks this flag makes the call fail; there is
    // no fallback to a plain rename.
    if (::renameat2(a.fd, a.name.c_str(), b.fd, b.name.c_str(), RENAME_NOREPLACE) != 0)
        fail("rename", from, errno, to);
}

void PosixFileSystem::renameReplacing(int folder, std::string_view from, std::string_view to) {
    const Parent a = parentOf(folder, from, "rename");
    const Parent b = parentOf(folder, to, "rename");
    // An existing target is swapped atomically: other programs see the old entry or the new one,
    // not a gap.
    if (::renameat(a.fd, a.name.c_str(), b.fd, b.name.c_str()) != 0) fail("rename", from, errno, to);
}

void PosixFileSystem::removeFile(int folder, std::string_view relative) {
    const Parent p = parentOf(folder, relative, "remove");
    // Without AT_REMOVEDIR the call refuses folders, and with it, in removeFolder, it accepts only
    // empty ones.
    if (::unlinkat(p.fd, p.name.c_str(), 0) != 0) fail("remove", relative, errno);
}

void PosixFileSystem::removeFolder(int folder, std::string_view relative) {
    const Parent p = parentOf(folder, relative, "remove the folder");
    if (::unlinkat(p.fd, p.name.c_str(), AT_REMOVEDIR) != 0) fail("remove the folder", relative, errno);
}

void PosixFileSystem::sync(const FileDescriptor& file) {
    // A failure is thrown, not retried: on Linux a later fsync can succeed although the data of
    // the failed one was lost.
    if (::fsync(file.get()) != 0) fail("sync", file.path(), errno);
}

void PosixFileSystem::syncFileSystem(const FileDescriptor& file) {
    if (::syncfs(file.get()) != 0) fail("sync the drive of", file.path(), errno);
}

// Starts writing the range without waiting for it and promises nothing about durability, so a sync
// is still needed. A length of 0 means up to the end of the file.
void PosixFileSystem::startWriteback(const FileDescriptor& file, std::int64_t offset, std::int64_t length) {
    // A hint: a file system without it (EINVAL, ESPIPE, ENOSYS) simply writes later.
    (void)::sync_file_range(file.get(), offset, length, SYNC_FILE_RANGE_WRITE);
}

void PosixFileSystem::setMode(const FileDescriptor& file, mode_t mode) {
    // Unlike the mode given at creation, this one is not reduced by the umask.
    if (::fchmod(file.get(), mode) != 0) fail("change the permissions of", file.path(), errno);
}

void PosixFileSystem::setExtendedAttribute(const FileDescriptor& file, std::string_view name,
                                           std::string_view value) {
    const std::string key(name);
    // The value goes with its size and may hold any bytes. Flags 0 create the attribute or replace
    // an existing one.
    if (::fsetxattr(file.get(), key.c_str(), value.data(), value.size(), 0) != 0)
        fail("set an attribute of", file.path(), errno);
}

// The lock belongs to the open file description, so a duplicate of the descriptor shares it, while
// a separate open of the same file competes with it.
bool PosixFileSystem::tryLock(const FileDescriptor& file, LockKind kind) {
    const int how = (kind == LockKind::exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    if (retryingOnInterrupt([&] { return ::flock(file.get(), how); }) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    fail("lock", file.path(), errno);
}

bool PosixFileSystem::tryLockRecord(const FileDescriptor& file, LockKind kind) {
    // Zeroing also sets l_pid to 0, which F_OFD_SETLK demands. Such a lock stays with its open
    // file description, whereas a classic record lock is lost when the process closes any
    // descriptor of the file.
    struct flock lock {};
    lock.l_type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET; // start 0, length 0: the whole file, however it grows
    if (retryingOnInterrupt([&] { return ::fcntl(file.get(), F_OFD_SETLK, &lock); }) == 0) return true;
    // Either code may report a conflicting lock.
    if (errno == EAGAIN || errno == EACCES) return false;
    fail("lock", file.path(), errno);
}

std::optional<struct stat> PosixFileSystem::statAt(int folder, std::string_view relative) {
    const Parent p = [&]() -> Parent {
        try {
            return parentOf(folder, relative, "examine");
        } catch (const FileSystemError& e) {
            // A missing parent means a missing entry, so it becomes a Parent whose fd is -1. Other
            // errors, such as a parent that is a file, still throw. Because a negative fd carries
            // this meaning, `folder` must be an open descriptor, not AT_FDCWD.
            if (e.code() == ENOENT) return Parent{};
            throw;
        }
    }();
    if (p.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    fail("examine", relative, errno);
}

struct stat PosixFileSystem::status(const FileDescriptor& file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) fail("examine", file.path(), errno);
    return st;
}

struct statvfs PosixFileSystem::volumeStatus(const FileDescriptor& file) {
    struct statvfs st {};
    if (::fstatvfs(file.get(), &st) != 0) fail("examine the volume of", file.path(), errno);
    return st;
}

// Narrowing before widening matters for values with the top bit set: a signed 0x90000000 would
// otherwise become 0xFFFFFFFF90000000.
std::uint64_t PosixFileSystem::fileSystemType(const FileDescriptor& file) {
    struct statfs st {};
    if (::fstatfs(file.get(), &st) != 0) fail("examine the file system of", file.path(), errno);
    // f_type is signed on some architectures; the magic numbers are 32-bit.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.f_type));
}

FileDescriptor PosixFileSystem::duplicate(const FileDescriptor& file) {
    // The copy shares the file offset and any flock with the original; close-on-exec has to be
    // asked for, as a plain dup clears it.
    const int copy = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail("duplicate", file.path(), errno);
    return FileDescriptor(copy, file.path());
}

namespace {

/// Moves `size` bytes with `step(done)` (one read or write call from offset
/// `done`), retrying interrupted and partial calls. A read stops early at the
/// end of the file; a write that makes no progress would loop forever, so it
/// counts as a full drive.
enum class Transfer { read, write };
std::size_t transferAll(Transfer kind, const FileDescriptor& file, std::size_t size, auto step) {
    const char* operation = kind == Transfer::read ? "read" : "write";
    std::size_t done = 0;
    // If 10 bytes are asked for and the first step moves 4, the next starts at 4 and asks for 6. A
    // size of 0 makes no call at all. When a later step fails the count so far is lost with the
    // exception.
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(operation, file.path(), errno);
        }
        if (n == 0) {
            if (kind == Transfer::read) break;
            fail(operation, file.path(), ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Positioned calls do not advance the descriptor's offset, so each step adds what is done: offset
// 100 after 4 bytes is 104.
off_t at(std::int64_t offset, std::size_t done) { return static_cast<off_t>(offset + static_cast<std::int64_t>(done)); }

} // namespace

// Continues from the descriptor's own offset and moves it. A result smaller than `into` means the
// end of the file was reached.
std::size_t PosixFileSystem::read(const FileDescriptor& file, std::span<std::uint8_t> into) {
    return transferAll(Transfer::read, file, into.size(), [&](std::size_t done) {
        return ::read(file.get(), into.data() + done, into.size() - done);
    });
}

std::size_t PosixFileSystem::readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) {
    return transferAll(Transfer::read, file, into.size(), [&](std::size_t done) {
        return ::pread(file.get(), into.data() + done, into.size() - done, at(offset, done));
    });
}

void PosixFileSystem::write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    // The count can be dropped, since the transfer either completes or throws.
    transferAll(Transfer::write, file, bytes.size(), [&](std::size_t done) {
        return ::write(file.get(), bytes.data() + done, bytes.size() - done);
    });
}

void PosixFileSystem::writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) {
    transferAll(Transfer::write, file, bytes.size(), [&](std::size_t done) {
        return ::pwrite(file.get(), bytes.data() + done, bytes.size() - done, at(offset, done));
    });
}

// fdopendir takes over its descriptor and closedir closes it, hence the duplicate, which leaves
// `folder` open. As the offset is shared, two listings through one descriptor must not overlap.
std::vector<DirectoryEntry> PosixFileSystem::list(int folder) {
    // A duplicate shares the folder's offset, so the listing starts with a rewind.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail("list", "the folder", errno);
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(copy);
        fail("list", "the folder", error);
    }
    ::rewinddir(dir);
    std::vector<DirectoryEntry> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            DirectoryEntry::Type type = DirectoryEntry::Type::unknown;
            switch (entry->d_type) {
            case DT_REG: type = DirectoryEntry::Type::file; break;
            case DT_DIR: type = DirectoryEntry::Type::folder; break;
            case DT_LNK: type = DirectoryEntry::Type::link; break;
            // Some file systems report no type; the entry then stays unknown and has to be
            // examined by whoever needs it.
            case DT_UNKNOWN: break;
            default: type = DirectoryEntry::Type::other; break;
            }
            out.push_back(DirectoryEntry{std::string(name), type});
        }
        errno = 0;
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) fail("list", "the folder", error);
    return out;
}

bool PosixFileSystem::mayWrite(const std::filesystem::path& path) {
    // AT_EACCESS checks the effective user and group, as opening a file does, not the real ones.
    // Any failure, a missing path included, reads as false.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::filesystem::path PosixFileSystem::resolvedPath(const std::filesystem::path& path) {
    std::error_code error;
    // The path need not exist: links are resolved in its existing leading part and the rest is
    // appended in normalised form.
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) fail("resolve", path.string(), error.value());
    return resolved;
}

} // namespace pelorin
