#include "PelorinMedia/Reading/EmbeddedMetadata.h"

#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinMedia/Reading/ExivImageReader.h"
#include "PelorinMedia/Reading/HeifReader.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Reading/MovieReader.h"
#include "PelorinMedia/Reading/OtherImageReader.h"

#include <exiv2/exiv2.hpp>

#include <cstring>
#include <fstream>

namespace pelorin {

namespace {

using namespace reading;

// The image attempt: the file's first bytes choose the reader.

std::vector<uint8_t> fileHead(std::ifstream& in, size_t length) {
    std::vector<uint8_t> head(length);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(length));
    head.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
    return head;
}

/// Above this a JPEG's proof streams it from the file rather than holding it.
constexpr std::streamoff kWholeJpegLimit = 64 * 1024 * 1024;

/// The rest of a JPEG whose proof is about to read all of it anyway, read
/// through the stream already open, so that exiv2 and the decoder take it
/// from memory rather than opening the file five more times. Empty (the
/// file is then read by path, as any other) when it is too large or a read
/// fails.
std::vector<uint8_t> wholeJpeg(std::ifstream& in, std::vector<uint8_t> head) {
    const bool jpeg = head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    if (!jpeg || !in) return {};
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < std::streamoff(head.size()) || size > kWholeJpegLimit) return {};
    in.seekg(std::streamoff(head.size()));
    std::vector<uint8_t> whole = std::move(head);
    const size_t known = whole.size();
    whole.resize(size_t(size));
    in.read(reinterpret_cast<char*>(whole.data() + known), std::streamsize(whole.size() - known));
    // A file that shrank meanwhile is read again by path, which finds its end.
    if (in.gcount() != std::streamsize(whole.size() - known)) return {};
    return whole;
}

bool hasMajorBrand(const std::vector<uint8_t>& head, const char* brand) {
    return head.size() >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0 &&
           std::memcmp(head.data() + 8, brand, 4) == 0;
}

/// The bare code stream or the boxed container.
bool isJxl(const std::vector<uint8_t>& head) {
    static const uint8_t kContainer[] = {0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return (head.size() >= 2 && head[0] == 0xFF && head[1] == 0x0A) ||
           (head.size() >= sizeof kContainer && std::memcmp(head.data(), kContainer, sizeof kContainer) == 0);
}

/// TIFF with 64-bit offsets, which exiv2 does not read.
bool isBigTiff(const std::vector<uint8_t>& head) {
    return head.size() >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 0x2B && head[3] == 0) ||
                                (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2B));
}

/// Nothing when no image reader recognises the file; the result when one
/// does; CorruptFileError when a recognised file cannot be read.
std::optional<MetadataValue> readImage(const std::filesystem::path& file, const std::optional<TypeIdentifier>& type,
                                       bool decodeProof, const std::stop_token& stop) {
    std::ifstream in(file, std::ios::binary);
    const auto head = fileHead(in, 64);
    if (head.empty()) return std::nullopt;
    if (isHeifFile(head)) return readHeifImage(file, head, decodeProof, stop);
    if (isJxl(head)) return readJxlImage(file, head, decodeProof, stop);
    if (isBigTiff(head)) return readVipsImage(file, VipsFormat::tiff, "image/tiff", nullptr, decodeProof, stop);
    const std::vector<uint8_t> whole = decodeProof ? wholeJpeg(in, head) : std::vector<uint8_t>();
    in.close();
    // exiv2 reads through a plain file (or the bytes in hand) so that no path
    // is taken for a URL.
    int exivType = Exiv2::ImageType::none;
    try {
        if (!whole.empty()) {
            exivType = Exiv2::ImageFactory::getType(whole.data(), static_cast<long>(whole.size()));
        } else {
            Exiv2::FileIo io(file.string());
            exivType = Exiv2::ImageFactory::getType(io);
        }
    } catch (const std::exception&) {
        // Signature checks throw on files shorter than some signatures:
        // such a file is simply not an image exiv2 knows.
        return std::nullopt;
    }
    if (!isExivImageType(exivType)) return std::nullopt;
    // ISO media that is neither HEIF (above) nor Canon's CR3 is no image we read.
    if (exivType == Exiv2::ImageType::bmff && !hasMajorBrand(head, "crx ")) return std::nullopt;
    return readExivImage(file, exivType, type, decodeProof, stop, whole);
}

MetadataValue notApplicable() {
    return MetadataValue::object({
        {"extractor", MetadataValue::string("notApplicable")},
        {"note", MetadataValue::string(EmbeddedMetadata::notApplicableNote)},
    });
}

} // namespace

MetadataValue EmbeddedMetadata::read(const std::filesystem::path& file, const std::optional<std::string>& uti,
                                     std::stop_token stop) {
    return read(file, uti, ReadOptions{}, std::move(stop));
}

MetadataValue EmbeddedMetadata::read(const std::filesystem::path& file, const std::optional<std::string>& uti,
                                     const ReadOptions& options, std::stop_token stop) {
    checkStop(stop);
    const std::optional<TypeIdentifier> type = uti ? TypeIdentifier::fromIdentifier(*uti) : std::nullopt;
    const bool isImage = type && type->isImage();
    const bool isAudiovisual = type && type->isAudiovisualContent();

    try {
        if (!type || (isImage && !isAudiovisual)) {
            mediaLibraries();
            if (auto result = readImage(file, type, options.decodeProof, stop)) return std::move(*result);
        }
        if (isImage) throw CorruptFileError();  // never handed on to the movie reader
        if (isAudiovisual) {
            mediaLibraries();
            return readMovie(file, stop);
        }
        return notApplicable();
    } catch (const CancellationError&) {
        throw;
    } catch (const Error&) {
        throw;
    } catch (...) {
        // Whatever a library throws on a damaged file (exiv2's errors, an
        // allocation failure) is that file's read failure.
        if (isAudiovisual && !isImage) throw MediaReadError("The media file could not be read.");
        throw CorruptFileError();
    }
}

bool EmbeddedMetadata::xmpPacketParses(const std::string& packet) {
    mediaLibraries();
    Exiv2::XmpData parsed;
    try {
        return Exiv2::XmpParser::decode(parsed, packet) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace pelorin
