/*
 * Publishes a file by filling a temporary one, syncing it and renaming it over the target. The
 * first errno met is kept through the clean-up and becomes the thrown error.
 */
#include "PelorinCore/AtomicFileWrite.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin {

FileWriteError::FileWriteError(const std::filesystem::path& path, int errorNumber)
    : Error("The file “" + path.filename().string() + "” couldn’t be saved: " + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

namespace {

// A short write resumes where it stopped: if 4 of 10 bytes were taken, the next call starts at
// offset 4 with 6 left. An interrupted call is repeated; other errors leave errno for the caller.
bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // The temporary file shares the target's folder because rename cannot cross file systems.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ".pelorin-write-XXXXXX").string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) throw FileWriteError(path, errno);

    int failure = 0;
    // mkostemp creates the file as 0600, hence the fchmod. Syncing before the rename keeps the
    // name from reaching unwritten data.
    if (::fchmod(fd, 0644) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temp.c_str(), path.c_str()) != 0) failure = errno;
    if (failure != 0) {
        ::unlink(temp.c_str());
        throw FileWriteError(path, failure);
    }
    // The rename is durable only once the folder entry is on disk; failing to
    // sync the folder does not undo a complete write, so it is not an error.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace pelorin
