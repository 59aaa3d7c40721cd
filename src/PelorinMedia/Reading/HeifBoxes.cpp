/*
 * Finds a HEIF file's "meta" box, turns it into a HeifMeta and fetches items' bytes. heifMetaBox
 * steps over the top-level boxes by reading their headers alone, then loads the "meta" payload;
 * readHeifMeta walks its children with nextBox and passes the larger ones to the readItem helpers,
 * which all fill the same HeifMeta. A helper that meets something it cannot follow clears
 * `complete`, and nothing sets it again, so a caller must test it before relying on the maps.
 * heifItemBytes comes last and may read through `itemData`, so the buffer from heifMetaBox must
 * still be alive then.
 */
#include "PelorinMedia/Reading/HeifBoxes.h"

#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin::reading {

namespace {

void readItemInfo(BoxBytes bytes, HeifMeta& meta) {
    const FullBox box = fullBoxHeader(bytes);
    // Read only to step over it: 2 bytes in version 0, 4 otherwise. The loop runs until nextBox
    // finds no further box.
    bytes.number(box.version == 0 ? 2 : 4);  // the entry count; the boxes themselves tell
    while (auto entry = nextBox(bytes)) {
        if (entry->type != fourcc("infe")) continue;
        BoxBytes& infe = entry->payload;
        const FullBox header = fullBoxHeader(infe);
        if (header.version < 2) continue;  // no item type: nothing we read
        const uint32_t id = uint32_t(infe.number(header.version == 2 ? 2 : 4));
        infe.u16();  // protection index
        HeifItem item;
        item.type = infe.u32();
        item.hidden = (header.flags & 1) != 0;
        // Tested before the strings, because text() accepts a missing NUL and never marks the
        // reader failed.
        if (infe.failed()) {
            meta.complete = false;
            return;
        }
        infe.text();  // item name
        if (item.type == fourcc("mime")) item.contentType = infe.text();
        // emplace keeps the first entry of a repeated ID; the duplicate makes the whole result
        // incomplete, since references to that ID would be ambiguous.
        if (!meta.items.emplace(id, std::move(item)).second) meta.complete = false;
    }
    if (bytes.remaining() != 0) meta.complete = false;
}

void readItemLocations(BoxBytes bytes, HeifMeta& meta) {
    const FullBox box = fullBoxHeader(bytes);
    if (box.version > 2) {
        meta.complete = false;
        return;
    }
    const uint32_t sizes = bytes.u16();
    // Each field width is a 4-bit count of bytes. With `sizes` 0x4480, offsets and lengths take 4
    // bytes and base offsets 8. A width of 0 makes number() return 0 without moving, so an absent
    // field reads as zero; a width above 8 fails the reader.
    const size_t offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseOffsetSize = (sizes >> 4) & 15;
    const size_t indexSize = box.version >= 1 ? (sizes & 15) : 0;
    const uint64_t count = bytes.number(box.version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && !bytes.failed(); ++i) {
        const uint32_t id = uint32_t(bytes.number(box.version < 2 ? 2 : 4));
        HeifLocation location;
        // Version 0 has no such field, so the method keeps its default 0, an offset in the file.
        if (box.version >= 1) location.method = bytes.u16() & 15;
        bytes.u16();  // data reference index
        const uint64_t base = bytes.number(baseOffsetSize);
        const uint32_t extents = bytes.u16();
        for (uint32_t e = 0; e < extents && !bytes.failed(); ++e) {
            bytes.number(indexSize);
            const uint64_t offset = bytes.number(offsetSize);
            const uint64_t length = bytes.number(lengthSize);
            // The sum below would wrap round to a small, plausible offset. It is still stored, but
            // the cleared flag tells callers not to use it.
            if (offset > UINT64_MAX - base) meta.complete = false;
            location.extents.push_back({base + offset, length});
        }
        if (!meta.locations.emplace(id, std::move(location)).second) meta.complete = false;
    }
    if (bytes.failed()) meta.complete = false;
}

void readItemProperties(BoxBytes bytes, HeifMeta& meta) {
    bool haveContainer = false;
    while (auto child = nextBox(bytes)) {
        if (child->type == fourcc("ipco")) {
            if (haveContainer) meta.complete = false;
            haveContainer = true;
            while (auto property = nextBox(child->payload)) meta.properties.push_back(*property);
            if (child->payload.remaining() != 0) meta.complete = false;
        } else if (child->type == fourcc("ipma")) {
            BoxBytes& ipma = child->payload;
            const FullBox header = fullBoxHeader(ipma);
            const uint32_t entries = ipma.u32();
            for (uint32_t e = 0; e < entries && !ipma.failed(); ++e) {
                const uint32_t id = uint32_t(ipma.number(header.version < 1 ? 2 : 4));
                const uint32_t count = ipma.u8();
                // An ID listed twice gets its indexes appended to one list, in file order.
                auto& list = meta.associations[id];
                // The top bit of each entry is a flag and is masked off: the byte 0x83 gives index
                // 3. Indexes count from 1 in the order of `properties`, so users subtract 1 and
                // pass over 0.
                for (uint32_t a = 0; a < count && !ipma.failed(); ++a)
                    list.push_back((header.flags & 1) ? (ipma.u16() & 0x7FFF) : (ipma.u8() & 0x7F));
            }
            if (ipma.failed()) meta.complete = false;
        }
    }
    if (bytes.remaining() != 0 || !haveContainer) meta.complete = false;
}

// Each child box is one reference: its box type is the kind, followed by the source ID, a 16-bit
// count and the target IDs. The outer box's version sets the ID width for all of them.
void readItemReferences(BoxBytes bytes, HeifMeta& meta) {
    const FullBox box = fullBoxHeader(bytes);
    const size_t idSize = box.version == 0 ? 2 : 4;
    while (auto child = nextBox(bytes)) {
        HeifReference reference;
        reference.type = child->type;
        reference.from = uint32_t(child->payload.number(idSize));
        const uint32_t count = child->payload.u16();
        for (uint32_t i = 0; i < count && !child->payload.failed(); ++i)
            reference.to.push_back(uint32_t(child->payload.number(idSize)));
        if (child->payload.failed()) meta.complete = false;
        meta.references.push_back(std::move(reference));
    }
    if (bytes.remaining() != 0) meta.complete = false;
}

// The "meta" box of a phone photo is a few kilobytes; an image grid of many
// tiles some more. Anything past this is left to libheif.
constexpr uint64_t kMaxHeifMetaBytes = uint64_t(16) << 20;

} // namespace

HeifFile::HeifFile(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {
    struct stat st {};
    // If the open fails or the path is not a regular file, size_ stays 0 and any read of one byte
    // or more is refused.
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
}

HeifFile::~HeifFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> HeifFile::read(uint64_t offset, uint64_t length) const {
    // Compared by subtraction because offset + length could overflow. For a 100-byte file, offset
    // 90 with length 20 fails as 20 > 10. The check also keeps a forged length from sizing the
    // buffer below.
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    if (!readInto(offset, length, bytes.data())) return std::nullopt;
    return bytes;
}

bool HeifFile::readInto(uint64_t offset, uint64_t length, uint8_t* out) const {
    if (fd_ < 0 || offset > size_ || length > size_ - offset) return false;
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(fd_, out + done, size_t(length) - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it shrank after its size was
        // taken.
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

std::string fourccText(uint32_t code) {
    return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

std::optional<Box> nextBox(BoxBytes& bytes) {
    if (bytes.remaining() < 8) return std::nullopt;
    // Taken before the header is read, because a box's size counts its own header.
    const size_t available = bytes.remaining();
    uint64_t size = bytes.u32();
    Box box;
    box.type = bytes.u32();
    size_t header = 8;
    // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means the
    // box runs to the end of its container. A size of 24 with a plain header leaves a 16-byte
    // payload.
    if (size == 1) {
        size = bytes.number(8);
        header = 16;
    } else if (size == 0) {
        size = available;
    }
    if (bytes.failed() || size < header || size > available) return std::nullopt;
    box.payload = bytes.take(size_t(size - header));
    return box;
}

FullBox fullBoxHeader(BoxBytes& bytes) {
    const uint32_t word = bytes.u32();
    // 0x02000001 splits into version 2 and flags 1.
    return {word >> 24, word & 0xFFFFFF};
}

HeifMeta readHeifMeta(BoxBytes bytes) {
    HeifMeta meta;
    fullBoxHeader(bytes);
    std::set<uint32_t> seen;
    while (auto child = nextBox(bytes)) {
        // A second box of a kind read here is no file this reader follows.
        const bool again = !seen.insert(child->type).second;
        BoxBytes& payload = child->payload;
        switch (child->type) {
        case fourcc("hdlr"): {
            fullBoxHeader(payload);
            payload.u32();  // pre-defined
            meta.pictures = payload.u32() == fourcc("pict") && !payload.failed();
            break;
        }
        case fourcc("pitm"): {
            const FullBox header = fullBoxHeader(payload);
            meta.primary = uint32_t(payload.number(header.version == 0 ? 2 : 4));
            if (payload.failed()) meta.complete = false;
            break;
        }
        case fourcc("iinf"): readItemInfo(payload, meta); break;
        case fourcc("iloc"): readItemLocations(payload, meta); break;
        case fourcc("iprp"): readItemProperties(payload, meta); break;
        case fourcc("iref"): readItemReferences(payload, meta); break;
        case fourcc("idat"): meta.itemData = payload; break;
        // Skips the duplicate test below, so unknown boxes may repeat freely.
        default: continue;
        }
        if (again) meta.complete = false;
    }
    if (bytes.remaining() != 0) meta.complete = false;
    return meta;
}

std::optional<std::vector<uint8_t>> heifMetaBox(const HeifFile& file) {
    uint64_t at = 0;
    for (int boxes = 0; boxes < 4096 && at < file.size(); ++boxes) {
        const uint64_t headerLength = std::min<uint64_t>(16, file.size() - at);
        const auto header = file.read(at, headerLength);
        if (!header || header->size() < 8) return std::nullopt;
        BoxBytes bytes(header->data(), header->size());
        uint64_t size = bytes.u32();
        const uint32_t type = bytes.u32();
        uint64_t headerSize = 8;
        if (size == 1) {
            size = bytes.number(8);
            headerSize = 16;
        } else if (size == 0) {
            size = file.size() - at;
        }
        // A size at least as large as its header keeps the walk moving forward and the payload
        // length below from wrapping.
        if (bytes.failed() || size < headerSize) return std::nullopt;
        if (type == fourcc("meta")) {
            // The media data may be cut short; the box that describes it may not.
            if (size > kMaxHeifMetaBytes || size > file.size() - at) return std::nullopt;
            return file.read(at + headerSize, size - headerSize);
        }
        if (size > file.size() - at) return std::nullopt;
        at += size;
    }
    return std::nullopt;
}

bool isHeifImageType(const HeifItem& item) {
    switch (item.type) {
    case fourcc("hvc1"):
    case fourcc("av01"):
    case fourcc("grid"):
    case fourcc("iden"):
    case fourcc("iovl"): return true;
    default: return false;
    }
}
bool isUncertainHeifType(const HeifItem& item) {
    switch (item.type) {
    case fourcc("jpeg"):
    case fourcc("vvc1"):
    case fourcc("avc1"):
    case fourcc("j2k1"):
    case fourcc("unci"):
    case fourcc("mski"): return true;
    // rfind from position 0 is a prefix test: "image/png" matches, while an XMP item's
    // "application/rdf+xml" does not.
    case fourcc("mime"): return item.contentType.rfind("image/", 0) == 0;
    default: return false;
    }
}

std::optional<std::vector<uint8_t>> heifItemBytes(const HeifFile& file, const HeifMeta& meta,
                                                  const HeifLocation& location, uint64_t maxBytes) {
    std::vector<uint8_t> bytes;
    if (location.method > 1) return std::nullopt;
    for (const HeifExtent& extent : location.extents) {
        // The collected bytes never exceed maxBytes, so the subtraction cannot wrap. With a limit
        // of 100 and 60 collected, a 50-byte extent is refused.
        if (extent.length > maxBytes - bytes.size()) return std::nullopt;
        if (location.method == 0) {
            const auto part = file.read(extent.offset, extent.length);
            if (!part) return std::nullopt;
            bytes.insert(bytes.end(), part->begin(), part->end());
        } else {
            // A fresh copy for each extent, since take() moves the cursor and every offset counts
            // from the start of the "idat" payload.
            BoxBytes data = meta.itemData;
            if (extent.offset > data.remaining()) return std::nullopt;
            data.take(size_t(extent.offset));
            const BoxBytes part = data.take(size_t(extent.length));
            if (data.failed()) return std::nullopt;
            bytes.insert(bytes.end(), part.data(), part.data() + extent.length);
        }
    }
    return bytes;
}

} // namespace pelorin::reading
