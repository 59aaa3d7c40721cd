#include "PelorinCore/NoReplaceFileWrite.h"

#include "PelorinCore/Cancellation.h"
#include "PelorinCore/UUID.h"
#include "Platform/IdentifierSource.h"
#include "Platform/PublishNewFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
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

/// Opens the folder that will hold the new entry. A folder we may write to
/// but not list can still take the file, merely not be synced.
Descriptor openFolder(const std::filesystem::path& folder, const std::filesystem::path& destination) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw FileWriteError(destination, errno);
    return Descriptor(fd);
}

/// Runs `fill` on a fresh exclusive temporary file beside `destination`, then
/// syncs and publishes it. `fill` returns 0 or an errno for the target; it may
/// throw (its exception is passed on after the temporary file is removed).
void createNewFile(const std::filesystem::path& destination, const std::function<int(int fd)>& fill) {
    const Descriptor folder = openFolder(folderOf(destination), destination);
    // A temporary name is not an identifier anyone sees or stores: it only has
    // to be unpredictable, so it never comes from a scripted source.
    RandomIdentifierSource random;
    const std::string temp = "." + UUID::newFrom(random).uuidString() + ".partial";
    int created = -1;
    try {
        created = createExclusiveTemporaryFile(folder.get(), temp);
    } catch (const std::system_error& e) {
        throw FileWriteError(destination, e.code().value());
    }
    Descriptor fd(created);

    int failure = 0;
    try {
        failure = fill(fd.get());
    } catch (...) {
        fd.close();
        ::unlinkat(folder.get(), temp.c_str(), 0);
        throw;
    }
    if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
    const int closeError = fd.close();
    if (failure == 0) failure = closeError;
    if (failure != 0) {
        ::unlinkat(folder.get(), temp.c_str(), 0);
        throw FileWriteError(destination, failure);
    }
    try {
        // A folder that cannot be synced does not undo a complete file, so
        // that is not an error here.
        static_cast<void>(linkNewFileIntoPlace(folder.get(), temp, destination.filename().string()));
    } catch (const std::system_error& e) {
        throw FileWriteError(destination, e.code().value());
    }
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
