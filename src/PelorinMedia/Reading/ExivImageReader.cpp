#include "PelorinMedia/Reading/ExivImageReader.h"

#include "PelorinMedia/Reading/DescriptorIo.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/JpegProof.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Reading/MetadataResult.h"
#include "PelorinMedia/Reading/OtherImageReader.h"
#include "PelorinMedia/Reading/RawProof.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace pelorin::reading {

namespace {

std::optional<VipsFormat> vipsFormat(int exivType) {
    switch (exivType) {
    case Exiv2::ImageType::jpeg: return VipsFormat::jpeg;
    case Exiv2::ImageType::png: return VipsFormat::png;
    case Exiv2::ImageType::gif: return VipsFormat::gif;
    case Exiv2::ImageType::tiff: return VipsFormat::tiff;
    case Exiv2::ImageType::webp: return VipsFormat::webp;
    default: return std::nullopt;
    }
}

/// `count` bytes at `offset` of the bytes in hand, else of the file open as
/// `descriptor`; fewer at its end.
std::string bytesAt(int descriptor, std::span<const uint8_t> whole, uint64_t offset, size_t count) {
    if (!whole.empty()) {
        if (offset >= whole.size()) return {};
        count = std::min<uint64_t>(count, whole.size() - offset);
        return std::string(reinterpret_cast<const char*>(whole.data() + offset), count);
    }
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(descriptor, bytes.data() + done, count - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    bytes.resize(done);
    return bytes;
}

/// Whether the Exif block `tiff` (from its TIFF header on) has an XMP packet
/// tag (700) in its first two directories, where exiv2 parses one. A block
/// the walk cannot follow counts as having one.
bool exifMayHoldXmp(std::string_view tiff) {
    if (tiff.size() < 8 || (tiff.substr(0, 2) != "II" && tiff.substr(0, 2) != "MM")) return true;
    const bool little = tiff[0] == 'I';
    const auto number = [&](size_t at, size_t size) -> std::optional<uint32_t> {
        if (at > tiff.size() || tiff.size() - at < size) return std::nullopt;
        uint32_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= uint32_t(static_cast<uint8_t>(tiff[at + i])) << (8 * (little ? i : size - 1 - i));
        return value;
    };
    std::optional<uint32_t> directory = number(4, 4);
    for (int i = 0; i < 2 && directory && *directory != 0; ++i) {
        const auto entries = number(*directory, 2);
        if (!entries) return true;
        for (uint32_t e = 0; e < *entries; ++e) {
            const auto tag = number(*directory + 2 + 12 * size_t(e), 2);
            if (!tag || *tag == 700) return true;
        }
        directory = number(*directory + 2 + 12 * size_t(*entries), 4);
    }
    return !directory;
}

/// Whether exiv2's read of this JPEG may parse XMP, and so must hold the XMP
/// toolkit. It parses the packet of an XMP segment and, inside the Exif
/// segment, an XMP packet tag; it stops at the image data. Anything the walk
/// does not follow (fill bytes, odd lengths, too many segments) counts as XMP.
bool jpegMayParseXmp(int descriptor, std::span<const uint8_t> whole) {
    static const std::string exifName("Exif\0\0", 6);
    uint64_t at = 2;
    for (int segments = 0; segments < 256; ++segments) {
        const std::string header = bytesAt(descriptor, whole, at, 4);
        if (header.size() < 2) return false; // cut before the image data: exiv2 met no packet either
        const auto marker = static_cast<uint8_t>(header[1]);
        if (static_cast<uint8_t>(header[0]) != 0xFF) return true;
        if (marker == 0xDA || marker == 0xD9) return false; // image data or end: exiv2 reads no further
        if (header.size() < 4 || marker == 0xFF) return true;
        const size_t length = size_t(static_cast<uint8_t>(header[2])) << 8 | static_cast<uint8_t>(header[3]);
        if (length < 2) return true;
        if (marker == 0xE1) {
            const std::string body = bytesAt(descriptor, whole, at + 4, length - 2);
            if (body.compare(0, exifName.size(), exifName) != 0 ||
                exifMayHoldXmp(std::string_view(body).substr(exifName.size())))
                return true;
        }
        at += 2 + length;
    }
    return true;
}

} // namespace

bool isExivImageType(int exivType) {
    switch (exivType) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::gif:
    case Exiv2::ImageType::webp:
    case Exiv2::ImageType::bmp: return true;
    default: return isExivRawContainer(exivType);  // else sidecars, video containers, undecodable formats
    }
}

MetadataValue readExivImage(int descriptor, const std::filesystem::path& file, int exivType, const std::optional<TypeIdentifier>& type,
                            bool decodeProof, const std::stop_token& stop, std::span<const uint8_t> whole) {
    ResultBudget budget;
    // The open file or the bytes in hand, never a name: exiv2 would fetch
    // "http://..." names itself, and its file input opens the file again at
    // every step. (exiv2 0.27 takes its I/O only through the deprecated
    // AutoPtr; its memory reader borrows the bytes, no copy.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::BasicIo::AutoPtr io(whole.empty()
                                   ? static_cast<Exiv2::BasicIo*>(new DescriptorIo(descriptor, file.string()))
                                   : new Exiv2::MemIo(whole.data(), static_cast<long>(whole.size())));
    auto image = Exiv2::ImageFactory::open(io);
#pragma GCC diagnostic pop
    if (!image.get()) throw CorruptFileError();
    // Most camera JPEGs hold no XMP: their metadata is read side by side.
    if (exivType == Exiv2::ImageType::jpeg && !jpegMayParseXmp(descriptor, whole)) {
        image->readMetadata();
    } else {
        const XmpToolkitHold hold;
        image->readMetadata();
    }

    checkStop(stop);
    const bool raw = isCameraRaw(exivType, type, file);
    std::optional<std::pair<int64_t, int64_t>> size;
    if (image->pixelWidth() > 0 && image->pixelHeight() > 0)
        size = std::pair<int64_t, int64_t>(image->pixelWidth(), image->pixelHeight());
    const std::optional<VipsFormat> format = vipsFormat(exivType);
    bool decodes = false;
    if (raw) {
        const RawProof proof = librawDecodes(file, decodeProof);
        decodes = proof.decodes;
        if (proof.size) size = proof.size;
    } else if (format) {
        const bool jpeg = *format == VipsFormat::jpeg;
        decodes = !decodeProof || (jpeg ? (whole.empty() ? jpegDecodesFile(file)
                                                         : jpegDecodesBuffer(whole.data(), whole.size()))
                                        : vipsDecodesFile(file, *format));
    } else if (exivType == Exiv2::ImageType::bmp) {
        decodes = !decodeProof || bmpDecodesFile(file);
    }
    if (!decodes) throw CorruptFileError();

    std::vector<PlatformValue> frames;
    frames.push_back(frameProperties(size, &image->exifData(), &image->iptcData(), &image->xmpData(), budget));
    int64_t frameCount = 1;
    if (!raw && format && (*format == VipsFormat::gif || *format == VipsFormat::webp || *format == VipsFormat::tiff)) {
        auto later = laterPages(file, *format, frameCount, budget, stop);
        for (auto& f : later) frames.push_back(std::move(f));
    }

    DictionaryBuilder source(budget);
    source.add("mimeType", textValue(image->mimeType(), budget));
    if (!image->comment().empty()) source.add("comment", textValue(image->comment(), budget));
    return imageResult(std::move(source).build(), frameCount, std::move(frames));
}

} // namespace pelorin::reading
