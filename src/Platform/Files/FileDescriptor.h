#pragma once
// An owned file descriptor: closed when the object goes away, moved but never
// copied. Every descriptor the file layer hands out is one of these; it keeps
// the path it was opened by, so that an error on a later read, write or sync
// can still say which file failed.
//
// Not thread-safe as an object (like any value); the descriptor it holds may
// be used from any thread while the object lives.

#include <string>

namespace pelorin {

class FileDescriptor {
public:
    FileDescriptor() = default;
    /// Takes ownership of `fd` (-1 for none).
    explicit FileDescriptor(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    /// The path the descriptor was opened by, as its opener gave it.
    const std::string& path() const { return path_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes now. Returns 0, or the close's errno (the descriptor is gone
    /// either way, so the call is never repeated).
    int close();

private:
    int fd_ = -1;
    std::string path_;
};

} // namespace pelorin
