#include "PelorinCore/NoReplaceFileWrite.h"

#include "PelorinCore/Cancellation.h"
#include "PelorinCore/UUID.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pelorin {

FileReadError::FileReadError(const std::filesystem::path& path, int errorNumber)
    : Error("The file “" + path.filename().string() + "” couldn’t be read: " + std::strerror(errorNumber)),
      errorNumber_(errorNumber) {}

namespace {

constexpr std::size_t copyBlockBytes = 1 << 20;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    /// Closes now and reports the close's errno (0 when it succeeded).
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::filesystem::path folderOf(const std::filesystem::path& path) {
    return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

void failIfPresent(const std::filesystem::path& destination) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        throw FileWriteError(destination, EEXIST);
}

/// Publishes the complete temporary file at `destination` without replacing
/// anything; returns 0 or the errno of the failure.
int linkIntoPlace(const std::filesystem::path& temp, const std::filesystem::path& destination) {
    if (::linkat(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), 0) == 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    const int linkError = errno;
    // File systems without hard links (vfat, exFAT) refuse with EPERM or
    // EOPNOTSUPP; an exclusive rename publishes just as safely there.
    if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != EMLINK) return linkError;
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

void syncFolder(const std::filesystem::path& folder) {
    // The new entry is durable only once the folder is on disk; a folder that
    // cannot be synced does not undo a complete file, so this is not an error.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

/// Runs `fill` on a fresh exclusive temporary file beside `destination`, then
/// syncs and publishes it. `fill` returns 0 or an errno for the target; it may
/// throw (its exception is passed on after the temporary file is removed).
void createNewFile(const std::filesystem::path& destination, const std::function<int(int fd)>& fill) {
    const std::filesystem::path folder = folderOf(destination);
    const std::filesystem::path temp = folder / ("." + UUID::random().uuidString() + ".partial");
    Descriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw FileWriteError(destination, errno);

    int failure = 0;
    try {
        failure = fill(fd.get());
    } catch (...) {
        fd.close();
        ::unlink(temp.c_str());
        throw;
    }
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    const int closeError = fd.close();
    if (failure == 0) failure = closeError;
    if (failure == 0) failure = linkIntoPlace(temp, destination);
    if (failure != 0) {
        ::unlink(temp.c_str());
        throw FileWriteError(destination, failure);
    }
    syncFolder(folder);
}

} // namespace

void writeNewFile(const std::filesystem::path& destination, std::span<const std::uint8_t> bytes) {
    failIfPresent(destination);
    createNewFile(destination,
                  [&](int fd) { return writeAll(fd, bytes.data(), bytes.size()) ? 0 : errno; });
}

void copyToNewFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                   std::stop_token stop) {
    failIfPresent(destination);
    throwIfCancelled(stop);
    Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw FileReadError(source, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw FileReadError(source, errno);
    if (!S_ISREG(st.st_mode)) throw FileReadError(source, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

    createNewFile(destination, [&](int out) {
        std::vector<std::uint8_t> block(copyBlockBytes);
        while (true) {
            throwIfCancelled(stop);
            const ssize_t n = ::read(in.get(), block.data(), block.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw FileReadError(source, errno);
            }
            if (n == 0) return 0;
            throwIfCancelled(stop);
            if (!writeAll(out, block.data(), static_cast<std::size_t>(n))) return errno;
        }
    });
}

} // namespace pelorin
