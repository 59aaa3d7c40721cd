/*
 * Checks that an opened file is regular and, after reading, that it is still the same unchanged
 * file under its name, throwing identity errors otherwise. The status filled in at opening is the
 * baseline for that later check, so callers keep it until then. Removal swallows its errors, so
 * noexcept cleanup can go on.
 */
#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"

#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <fcntl.h>

namespace pelorin::archive_writing {

[[noreturn]] void fail(Kind kind) { throw ArchiveIdentityError(kind); }

[[noreturn]] void refuse(ArchiveIdentityError::Cause cause) {
    throw ArchiveIdentityError(Kind::invalidIdentity, cause);
}

FileDescriptor requireRegularFile(FileSystem& files, FileDescriptor file, struct stat& atOpen) {
    try {
        atOpen = files.status(file);
    } catch (const FileSystemError&) {
        refuse(ArchiveIdentityError::Cause::notPlainFile);
    }
    if (!S_ISREG(atOpen.st_mode)) refuse(ArchiveIdentityError::Cause::notPlainFile);
    return file;
}

FileDescriptor openRegularFile(FileSystem& files, int folder, const std::string& name, struct stat& atOpen) {
    return requireRegularFile(files, files.openBeneath(folder, name, O_RDONLY | O_NONBLOCK), atOpen);
}

// Inode numbers are unique only within one device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

namespace {

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

void requireUnchanged(FileSystem& files, const FileDescriptor& file, int folder, std::string_view name,
                      const struct stat& atOpen, int64_t total, bool statusTimeToo) {
    struct stat now {};
    std::optional<struct stat> named;
    try {
        now = files.status(file);
        named = files.statAt(folder, name);
    } catch (const FileSystemError&) {
        fail(Kind::rootChanged);
    }
    // A file opened at 100 bytes and read to 120 after growing fails on `total`. The status time
    // also catches a rewrite whose modification time was set back, but a mere chmod or new hard
    // link changes it too.
    if (!named || !sameFile(now, *named) || !sameFile(now, atOpen) || total != atOpen.st_size ||
        total != now.st_size || !sameTime(now.st_mtim, atOpen.st_mtim) ||
        (statusTimeToo && !sameTime(now.st_ctim, atOpen.st_ctim)))
        fail(Kind::rootChanged);
}

void removeQuietly(FileSystem& files, int folder, const std::string& name) noexcept {
    try {
        files.removeFile(folder, name);
    } catch (...) {
        // Left for the sweep: its name marks it as ours.
    }
}

} // namespace pelorin::archive_writing
