#pragma once
// File calls beneath the library root: every path is relative to the root's
// open descriptor and resolved without following symbolic links; new files
// are created exclusively and nothing is ever replaced. Failures throw
// std::system_error with the errno. Safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace pelorin {

/// An owned file descriptor.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& o) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

[[noreturn]] void throwErrno(int error, const std::string& what);

/// Opens a folder to act as a root (no link followed).
FileDescriptor openRootDirectory(const std::string& path);

/// Opens `relative` beneath `rootFd`, refusing links and "..". With O_CREAT the
/// caller passes O_EXCL so an existing file is never reused.
FileDescriptor openBeneath(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

/// Creates every missing folder of `relative` beneath the root (mode 0755).
void makeDirectoriesBeneath(int rootFd, std::string_view relative);

/// Moves a file beneath the root without ever replacing the target (EEXIST).
void renameNoReplace(int rootFd, std::string_view from, std::string_view to);

/// Copies everything readable from `in` into `out`, calling `progress` with
/// the bytes done so far. Returns the byte count.
int64_t copyAll(int in, int out, const std::function<bool(int64_t)>& progress);

/// Writes `bytes` into a new file (O_EXCL) beneath the root and syncs it.
void writeNewFile(int rootFd, std::string_view relative, std::string_view bytes);

/// Parent folder of a relative path ("" at the top).
std::string parentOf(std::string_view relative);

} // namespace pelorin
