#include "Platform/Files/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace pelorin {

FileDescriptor::~FileDescriptor() { close(); }

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

int FileDescriptor::close() {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails; retrying on EINTR
    // could close a descriptor another thread has just been given.
    return ::close(fd) == 0 ? 0 : errno;
}

} // namespace pelorin
