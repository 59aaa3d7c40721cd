#pragma once
// exiv2's input over a file the caller already holds open, so that reading a
// photo's metadata costs no open of its own: exiv2's own file input opens the
// file by name again at every type check and every read, several times per
// photo. Reads go through pread only, so the descriptor's shared offset is
// never moved and other readers of the same descriptor are not disturbed.
//
// Read-only: writes fail as they do on a file opened for reading. It behaves
// as exiv2's file input does where the readers can tell (a seek past the end
// succeeds and the next read finds the end; the end-of-file flag is set by a
// read that came back short), so a file gives the same result, or the same
// error, either way.
//
// Borrows the descriptor, which must stay open for the object's life; one
// object is used by one thread at a time (like any exiv2 input). Only this
// folder's readers include it: exiv2's headers stay out of our public ones.

#include <exiv2/basicio.hpp>

#include <array>
#include <string>

namespace pelorin::reading {

class DescriptorIo final : public Exiv2::BasicIo {
public:
    /// `descriptor` open for reading; `name` is only what exiv2's messages show.
    DescriptorIo(int descriptor, std::string name);
    ~DescriptorIo() override;

    int open() override;
    int close() override;
    long write(const Exiv2::byte* data, long count) override;
    long write(Exiv2::BasicIo& source) override;
    int putb(Exiv2::byte data) override;
    Exiv2::DataBuf read(long count) override;
    long read(Exiv2::byte* into, long count) override;
    int getb() override;
    void transfer(Exiv2::BasicIo& source) override;
    int seek(long offset, Position from) override;
    Exiv2::byte* mmap(bool writeable = false) override;
    int munmap() override;
    long tell() const override;
    size_t size() const override;
    bool isopen() const override;
    int error() const override;
    bool eof() const override;
    std::string path() const override;

private:
    const int descriptor_;
    const std::string name_;
    bool open_ = false;
    long position_ = 0;
    bool eof_ = false;
    int error_ = 0;
    void* mapped_ = nullptr;
    size_t mappedLength_ = 0;
    /// Bytes from `aheadStart_` on, read for `getb`.
    std::array<Exiv2::byte, 4096> ahead_{};
    long aheadStart_ = 0;
    size_t aheadLength_ = 0;
};

} // namespace pelorin::reading
