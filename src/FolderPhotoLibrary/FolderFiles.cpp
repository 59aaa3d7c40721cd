/*
 * File operations on paths relative to an open root directory, made so that a path can't lead out
 * of it through "..", an absolute path or a symbolic link. Paths are split and checked first, then
 * opened through openBeneath, which the directory, rename and write functions build on.
 * Descriptors are held by FileDescriptor, so they're closed when an error is thrown, and failed
 * system calls become std::system_error carrying the errno value.
 */
#include "FolderPhotoLibrary/FolderFiles.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace pelorin {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes what it held and takes over the other's descriptor. The source is set to -1 so that one
// object closes it; the self check keeps a self-assignment from closing the descriptor it keeps.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// O_NOFOLLOW refuses a link as the last component of the path; links in the parts before it are
// still followed.
FileDescriptor openRootDirectory(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throwErrno(errno, "open " + path);
    return FileDescriptor(fd);
}

namespace {

// Splits at slashes and throws EINVAL for a piece that is empty, "." or "..", or holds a null
// byte. "2024/a.jpg" gives two pieces; "", "/a", "a//b" and "a/" are refused.
std::vector<std::string> components(std::string_view relative) {
    std::vector<std::string> out;
    size_t start = 0;
    // The comparison includes the end, so the empty piece after a trailing slash is looked at and
    // refused.
    while (start <= relative.size()) {
        const size_t slash = relative.find('/', start);
        const size_t end = slash == std::string_view::npos ? relative.size() : slash;
        std::string piece(relative.substr(start, end - start));
        // A null byte would cut the path short at c_str(), and the system would open another name
        // than the one checked.
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string::npos)
            throwErrno(EINVAL, "unsafe path " + std::string(relative));
        out.push_back(std::move(piece));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

} // namespace

// Opens a file or directory below rootFd without following links. The kernel enforces this in one
// call where openat2 exists; otherwise the loop below opens each directory in turn. rootFd stays
// the caller's, the result is owned by the returned object.
FileDescriptor openBeneath(int rootFd, std::string_view relative, int flags, mode_t mode) {
    const auto parts = components(relative);
    const std::string path(relative);
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    // openat2 fails with EINVAL if a mode is given without O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    // ENOSYS alone leads to the fallback; any other error is a real answer about this path.
    if (errno != ENOSYS) throwErrno(errno, "open " + path);
    // Older kernels: walk one component at a time without following links.
    FileDescriptor dir;
    int at = rootFd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) throwErrno(errno, "open " + path);
        // The assignment closes the previous directory, which is no longer needed now that the
        // next one is open. For "a/b/c.jpg" dir holds a, then b.
        dir = FileDescriptor(next);
        at = next;
    }
    const int file = ::openat(at, parts.back().c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (file < 0) throwErrno(errno, "open " + path);
    return FileDescriptor(file);
}

// For "a/b/c" it makes a, a/b and a/b/c in turn. A directory that exists is accepted, so repeated
// calls do no harm, and an empty path means the root itself.
void makeDirectoriesBeneath(int rootFd, std::string_view relative) {
    if (relative.empty()) return;
    const auto parts = components(relative);
    std::string sofar;
    for (const auto& p : parts) {
        sofar += sofar.empty() ? p : "/" + p;
        FileDescriptor parent;
        int at = rootFd;
        const std::string parentPath = parentOf(sofar);
        if (!parentPath.empty()) {
            parent = openBeneath(rootFd, parentPath, O_RDONLY | O_DIRECTORY);
            at = parent.get();
        }
        if (::mkdirat(at, p.c_str(), 0755) != 0 && errno != EEXIST) throwErrno(errno, "mkdir " + sofar);
    }
}

// Moves within the root and fails with EEXIST if the target exists. The kernel checks and renames
// in one step, so a file that appears in between isn't overwritten.
void renameNoReplace(int rootFd, std::string_view from, std::string_view to) {
    // Called for the check alone: it throws on a bad path before a directory is opened.
    components(from);
    components(to);
    const std::string parentFrom = parentOf(from), parentTo = parentOf(to);
    FileDescriptor a, b;
    int atA = rootFd, atB = rootFd;
    if (!parentFrom.empty()) {
        a = openBeneath(rootFd, parentFrom, O_RDONLY | O_DIRECTORY);
        atA = a.get();
    }
    if (!parentTo.empty()) {
        b = openBeneath(rootFd, parentTo, O_RDONLY | O_DIRECTORY);
        atB = b.get();
    }
    // Skips the parent and its slash: for "a/b.jpg" the parent has length 1, so the name starts at
    // 2.
    const std::string nameFrom(from.substr(parentFrom.empty() ? 0 : parentFrom.size() + 1));
    const std::string nameTo(to.substr(parentTo.empty() ? 0 : parentTo.size() + 1));
    if (::syscall(SYS_renameat2, atA, nameFrom.c_str(), atB, nameTo.c_str(), RENAME_NOREPLACE) != 0)
        throwErrno(errno, "move " + std::string(from));
}

// Copies from the current position of in to its end and returns the number of bytes. If progress
// returns false it throws ECANCELED; what was written until then stays in out, for the caller to
// deal with.
int64_t copyAll(int in, int out, const std::function<bool(int64_t)>& progress) {
    std::vector<char> buffer(1 << 20);
    int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "read");
        }
        if (n == 0) break;
        ssize_t done = 0;
        // write may take fewer bytes than offered, so the rest of the buffer is offered again from
        // where it stopped.
        while (done < n) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                throwErrno(errno, "write");
            }
            done += w;
        }
        total += n;
        if (progress && !progress(total)) throwErrno(ECANCELED, "copy");
    }
    return total;
}

// O_EXCL makes this fail with EEXIST rather than overwrite. After an error in writing, the partial
// file remains.
void writeNewFile(int rootFd, std::string_view relative, std::string_view bytes) {
    FileDescriptor fd = openBeneath(rootFd, relative, O_WRONLY | O_CREAT | O_EXCL, 0644);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "write " + std::string(relative));
        }
        done += static_cast<size_t>(w);
    }
    // Waits until the system has passed the bytes to the storage device, so a write error that
    // shows up late is still reported here.
    if (::fsync(fd.get()) != 0) throwErrno(errno, "fsync " + std::string(relative));
}

// "a/b/c" gives "a/b"; a name without a slash gives an empty string, which the callers take to
// mean the root.
std::string parentOf(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
}

} // namespace pelorin
