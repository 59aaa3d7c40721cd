#include "PelorinMedia/Reading/DescriptorIo.h"

#include <exiv2/error.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin::reading {

DescriptorIo::DescriptorIo(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}

DescriptorIo::~DescriptorIo() { munmap(); }

int DescriptorIo::open() {
    // exiv2 opens its input again to start over from the beginning.
    open_ = true;
    position_ = 0;
    eof_ = false;
    error_ = 0;
    return 0;
}

int DescriptorIo::close() {
    // The descriptor is the caller's: only the view of it ends here.
    const int unmapped = munmap();
    open_ = false;
    return unmapped;
}

long DescriptorIo::write(const Exiv2::byte*, long) { return 0; }

long DescriptorIo::write(Exiv2::BasicIo&) { return 0; }

int DescriptorIo::putb(Exiv2::byte) { return EOF; }

Exiv2::DataBuf DescriptorIo::read(long count) {
    // As exiv2's file input does: a length from a damaged header that the
    // file cannot hold is refused before anything is allocated for it.
    if (count < 0 || static_cast<size_t>(count) > size()) throw Exiv2::Error(Exiv2::kerInvalidMalloc);
    Exiv2::DataBuf buffer(count);
    buffer.size_ = read(buffer.pData_, count);
    return buffer;
}

long DescriptorIo::read(Exiv2::byte* into, long count) {
    long done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor_, into + done, static_cast<size_t>(count - done), position_ + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error_ = errno;
            break;
        }
        if (got == 0) {
            eof_ = true;
            break;
        }
        done += got;
    }
    position_ += done;
    return done;
}

int DescriptorIo::getb() {
    // exiv2 looks for each segment's marker one byte at a time: those bytes
    // come from a piece read ahead, not from a system call each.
    if (position_ < aheadStart_ || position_ >= aheadStart_ + static_cast<long>(aheadLength_)) {
        aheadLength_ = 0;
        for (;;) {
            const ssize_t got = ::pread(descriptor_, ahead_.data(), ahead_.size(), position_);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error_ = errno;
                return EOF;
            }
            if (got == 0) {
                eof_ = true;
                return EOF;
            }
            aheadStart_ = position_;
            aheadLength_ = static_cast<size_t>(got);
            break;
        }
    }
    return ahead_[static_cast<size_t>(position_++ - aheadStart_)];
}

void DescriptorIo::transfer(Exiv2::BasicIo&) { throw Exiv2::Error(Exiv2::kerFunctionNotSupported, "transfer"); }

int DescriptorIo::seek(long offset, Position from) {
    long base = 0;
    if (from == cur) base = position_;
    else if (from == end) base = static_cast<long>(size());
    // Past the end is allowed, as on a file; only before the start fails.
    if (offset < 0 && base < -offset) return 1;
    position_ = base + offset;
    eof_ = false;
    return 0;
}

Exiv2::byte* DescriptorIo::mmap(bool writeable) {
    if (munmap() != 0) throw Exiv2::Error(Exiv2::kerCallFailed, path(), std::strerror(errno), "munmap");
    if (writeable) throw Exiv2::Error(Exiv2::kerCallFailed, path(), std::strerror(EBADF), "mmap");
    const size_t length = size();
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, descriptor_, 0);
    if (mapped == MAP_FAILED) throw Exiv2::Error(Exiv2::kerCallFailed, path(), std::strerror(errno), "mmap");
    mapped_ = mapped;
    mappedLength_ = length;
    return static_cast<Exiv2::byte*>(mapped);
}

int DescriptorIo::munmap() {
    if (mapped_ == nullptr) return 0;
    const int rc = ::munmap(mapped_, mappedLength_);
    mapped_ = nullptr;
    mappedLength_ = 0;
    return rc;
}

long DescriptorIo::tell() const { return position_; }

size_t DescriptorIo::size() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return static_cast<size_t>(-1);
    return static_cast<size_t>(status.st_size);
}

bool DescriptorIo::isopen() const { return open_; }

int DescriptorIo::error() const { return error_; }

bool DescriptorIo::eof() const { return eof_; }

std::string DescriptorIo::path() const { return name_; }

} // namespace pelorin::reading
