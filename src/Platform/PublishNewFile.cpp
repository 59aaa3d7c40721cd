/*
 * Publishes bytes under a new name in stages: publishNewFile draws a random temporary name,
 * creates that file exclusively, writes, syncs and closes it, then hands it to
 * linkNewFileIntoPlace for its final name. Once the temporary file exists, a failure before the
 * hand-over removes it in publishNewFile; after that, linkNewFileIntoPlace does the removal. A
 * failed system call that stops the work is thrown through fail with its errno.
 */
#include "Platform/PublishNewFile.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pelorin {

namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string temporaryName() {
    unsigned char random[16];
    size_t filled = 0;
    while (filled < sizeof random) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on at
        // `filled` until all 16 are drawn.
        const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot draw a temporary file name", errno);
        }
        filled += static_cast<size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = publishTemporaryPrefix;
    for (const unsigned char b : random) {
        // High half first: byte 0xa7 gives "a7", so 16 bytes add 32 digits to the prefix.
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
}

void writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write the temporary file", errno);
        }
        // A write may take only part of the bytes; the next one starts where it stopped.
        done += static_cast<size_t>(n);
    }
}

// File systems without hard links (vfat, exFAT) refuse a link with EPERM or
// EOPNOTSUPP (ENOTSUP on Linux); an exclusive rename publishes just as safely
// there, and on a file that has run out of links.
bool linksUnsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }

} // namespace

int createExclusiveTemporaryFile(int directoryFD, const std::string& temporaryName) {
    const int fd =
        ::openat(directoryFD, temporaryName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("Cannot create a temporary file", errno);
    return fd;
}

int linkNewFileIntoPlace(int directoryFD, const std::string& temporaryName, const std::string& name) {
    const char* temporary = temporaryName.c_str();
    bool temporaryLeft = true;
    int error = 0;
    if (::linkat(directoryFD, temporary, directoryFD, name.c_str(), 0) != 0) {
        error = errno;
        if (linksUnsupported(error)) {
            error = 0;
            if (::renameat2(directoryFD, temporary, directoryFD, name.c_str(), RENAME_NOREPLACE) == 0)
                temporaryLeft = false;
            else
                error = errno;
        }
    }
    // After a link the file has two names and this drops the temporary one; after a rename that
    // name is already gone. `error` was saved earlier because unlinkat may change errno.
    if (temporaryLeft) ::unlinkat(directoryFD, temporary, 0);
    if (error != 0) fail("Cannot publish " + name, error);
    // EINVAL and EBADF mean this descriptor cannot be synced at all, for example one opened with
    // O_PATH, so they count as success.
    if (::fsync(directoryFD) != 0 && errno != EINVAL && errno != EBADF) return errno;
    return 0;
}

void publishNewFile(int directoryFD, const std::string& name, std::span<const uint8_t> bytes) {
    // A slash would lead out of the folder, and c_str() would cut the name at an embedded NUL,
    // publishing "a" for "a\0b".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        fail("Not a file name: " + name, EINVAL);
    const std::string temporary = temporaryName();
    const int fd = createExclusiveTemporaryFile(directoryFD, temporary);
    try {
        writeAll(fd, bytes);
        // The data must reach the disk before the name does, or a crash could leave the name on an
        // incomplete file.
        if (::fsync(fd) != 0) fail("Cannot sync the temporary file", errno);
    } catch (...) {
        ::close(fd);
        ::unlinkat(directoryFD, temporary.c_str(), 0);
        throw;
    }
    // close can still report a delayed write error, so the file is not published until it
    // succeeds.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(directoryFD, temporary.c_str(), 0);
        fail("Cannot close the temporary file", error);
    }
    if (const int error = linkNewFileIntoPlace(directoryFD, temporary, name); error != 0)
        fail("Cannot sync the folder of " + name, error);
}

} // namespace pelorin
