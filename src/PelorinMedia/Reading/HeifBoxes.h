#pragma once
// The boxes of a HEIF file that describe its images, read without libheif:
// "ftyp" and "meta" (hdlr, pitm, iinf, iloc, iprp, iref, idat), and items'
// own bytes. Every length and count is checked against the bytes that hold
// it; nothing here trusts the file. libheif reads a file's whole media data
// box when it opens it, which for a camera photo is megabytes that a
// facts-only read or a tile-by-tile decode never needs at once.
//
// `HeifFile` reads its file with pread: one object may be read from several
// threads. The other types are plain values over bytes their caller owns.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::reading {

/// The file, read in ranges.
class HeifFile {
public:
    explicit HeifFile(const std::filesystem::path& file);
    ~HeifFile();
    HeifFile(const HeifFile&) = delete;
    HeifFile& operator=(const HeifFile&) = delete;

    uint64_t size() const { return size_; }
    /// Exactly `length` bytes at `offset`, or nothing when the file is shorter.
    std::optional<std::vector<uint8_t>> read(uint64_t offset, uint64_t length) const;
    /// The same into `out`, which must hold `length` bytes; false when the
    /// file is shorter.
    bool readInto(uint64_t offset, uint64_t length, uint8_t* out) const;

private:
    int fd_;
    uint64_t size_ = 0;
};

constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

std::string fourccText(uint32_t code);

/// Big-endian reads within a span; a read past its end fails and leaves the
/// reader failed.
class BoxBytes {
public:
    BoxBytes() = default;
    BoxBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - at_; }
    bool failed() const { return failed_; }

    uint64_t number(size_t bytes) {
        if (bytes > 8 || remaining() < bytes) {
            failed_ = true;
            at_ = size_;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v = v << 8 | data_[at_ + i];
        at_ += bytes;
        return v;
    }
    uint32_t u8() { return uint32_t(number(1)); }
    uint32_t u16() { return uint32_t(number(2)); }
    uint32_t u32() { return uint32_t(number(4)); }
    /// Text up to its NUL, or to the end of the span when the NUL is missing.
    std::string text() {
        const uint8_t* begin = data_ + at_;
        const uint8_t* end = data_ + size_;
        const uint8_t* nul = std::find(begin, end, uint8_t(0));
        at_ = size_t((nul == end ? end : nul + 1) - data_);
        return std::string(begin, nul);
    }
    BoxBytes take(size_t bytes) {
        if (remaining() < bytes) {
            failed_ = true;
            at_ = size_;
            return {};
        }
        BoxBytes part(data_ + at_, bytes);
        at_ += bytes;
        return part;
    }
    const uint8_t* data() const { return data_ + at_; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
    bool failed_ = false;
};

struct Box {
    uint32_t type = 0;
    BoxBytes payload;
};

/// The next box of `bytes`; nothing at the end or when a size does not fit.
std::optional<Box> nextBox(BoxBytes& bytes);

/// The version and flags of a full box.
struct FullBox {
    uint32_t version = 0, flags = 0;
};
FullBox fullBoxHeader(BoxBytes& bytes);

struct HeifItem {
    uint32_t type = 0;
    std::string contentType;
    bool hidden = false;
};

struct HeifExtent {
    uint64_t offset = 0, length = 0;
};

struct HeifLocation {
    /// 0: in the file; 1: in the "idat" box; 2: by item reference.
    uint32_t method = 0;
    std::vector<HeifExtent> extents;
};

struct HeifReference {
    uint32_t type = 0;
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

/// What the "meta" box says; `complete` only when every box was read.
/// `itemData` and the properties' payloads point into the bytes it was read
/// from, which must outlive it.
struct HeifMeta {
    bool pictures = false;
    std::optional<uint32_t> primary;
    std::map<uint32_t, HeifItem> items;  // by item ID, the order libheif lists them in
    std::map<uint32_t, HeifLocation> locations;
    std::vector<Box> properties;
    std::map<uint32_t, std::vector<uint32_t>> associations;
    std::vector<HeifReference> references;
    BoxBytes itemData;
    bool complete = true;
};

/// Reads the payload of a "meta" box.
HeifMeta readHeifMeta(BoxBytes bytes);

/// The payload of the top-level "meta" box, found by walking the boxes before
/// it; nothing when the walk fails or the box is cut short or too large.
std::optional<std::vector<uint8_t>> heifMetaBox(const HeifFile& file);

/// Item types libheif 1.15 opens as images.
bool isHeifImageType(const HeifItem& item);

/// Item types libheif may open as images and this reader does not follow.
bool isUncertainHeifType(const HeifItem& item);

/// An item's bytes as its location gives them; nothing when they are not in
/// the file (cut short), lie past `maxBytes` or are by item reference.
std::optional<std::vector<uint8_t>> heifItemBytes(const HeifFile& file, const HeifMeta& meta,
                                                  const HeifLocation& location, uint64_t maxBytes);

} // namespace pelorin::reading
