#include "PelorinMedia/Reading/EmbeddedMetadata.h"

#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinMedia/Reading/DescriptorIo.h"
#include "PelorinMedia/Reading/ExivImageReader.h"
#include "PelorinMedia/Reading/HeifReader.h"
#include "PelorinMedia/Reading/MediaLibraries.h"
#include "PelorinMedia/Reading/MovieReader.h"
#include "PelorinMedia/Reading/OtherImageReader.h"

#include <exiv2/exiv2.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin {

namespace {

using namespace reading;

// The image attempt: the file's first bytes choose the reader.

/// Reads at `offset` until `into` is full or the file ends; the bytes read.
size_t readFully(int descriptor, uint8_t* into, size_t length, off_t offset) {
    size_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(descriptor, into + done, length - done, offset + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += size_t(got);
    }
    return done;
}

std::vector<uint8_t> fileHead(int descriptor, size_t length) {
    std::vector<uint8_t> head(length);
    head.resize(readFully(descriptor, head.data(), length, 0));
    return head;
}

/// Above this a JPEG's proof streams it from the file rather than holding it.
constexpr off_t kWholeJpegLimit = 64 * 1024 * 1024;

/// The rest of a JPEG whose proof is about to read all of it anyway, read
/// through the descriptor already open, so that the decoder takes it from
/// memory rather than opening the file again. Empty (the file is then read
/// by name for the proof) when it is too large or a read fails.
std::vector<uint8_t> wholeJpeg(int descriptor, std::vector<uint8_t> head) {
    const bool jpeg = head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
    struct stat status {};
    if (!jpeg || ::fstat(descriptor, &status) != 0) return {};
    const off_t size = status.st_size;
    if (size < off_t(head.size()) || size > kWholeJpegLimit) return {};
    std::vector<uint8_t> whole = std::move(head);
    const size_t known = whole.size();
    whole.resize(size_t(size));
    // A file that shrank meanwhile is read again by name, which finds its end.
    if (readFully(descriptor, whole.data() + known, whole.size() - known, off_t(known)) != whole.size() - known)
        return {};
    return whole;
}

/// A descriptor this reader opened itself.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OwnedDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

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
/// does; CorruptFileError when a recognised file cannot be read. `descriptor`
/// is `file` open for reading (or negative when it would not open).
std::optional<MetadataValue> readImage(int descriptor, const std::filesystem::path& file,
                                       const std::optional<TypeIdentifier>& type, bool decodeProof,
                                       const std::stop_token& stop) {
    if (descriptor < 0) return std::nullopt;
    const auto head = fileHead(descriptor, 64);
    if (head.empty()) return std::nullopt;
    if (isHeifFile(head)) return readHeifImage(file, head, decodeProof, stop);
    if (isJxl(head)) return readJxlImage(file, head, decodeProof, stop);
    if (isBigTiff(head)) return readVipsImage(file, VipsFormat::tiff, "image/tiff", nullptr, decodeProof, stop);
    const std::vector<uint8_t> whole = decodeProof ? wholeJpeg(descriptor, head) : std::vector<uint8_t>();
    // exiv2 reads the bytes in hand or through the descriptor, never by
    // name: it would take a name for a URL, and open the file again at
    // every step.
    int exivType = Exiv2::ImageType::none;
    try {
        if (!whole.empty()) {
            exivType = Exiv2::ImageFactory::getType(whole.data(), static_cast<long>(whole.size()));
        } else {
            DescriptorIo io(descriptor, file.string());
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
    return readExivImage(descriptor, file, exivType, type, decodeProof, stop, whole);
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
    return readFrom(-1, file, uti, options, std::move(stop));
}

MetadataValue EmbeddedMetadata::readFrom(int descriptor, const std::filesystem::path& file,
                                         const std::optional<std::string>& uti, const ReadOptions& options,
                                         std::stop_token stop) {
    checkStop(stop);
    const std::optional<TypeIdentifier> type = uti ? TypeIdentifier::fromIdentifier(*uti) : std::nullopt;
    const bool isImage = type && type->isImage();
    const bool isAudiovisual = type && type->isAudiovisualContent();

    try {
        if (!type || (isImage && !isAudiovisual)) {
            mediaLibraries();
            std::optional<MetadataValue> result;
            if (descriptor >= 0) {
                result = readImage(descriptor, file, type, options.decodeProof, stop);
            } else {
                const OwnedDescriptor opened(file);
                result = readImage(opened.get(), file, type, options.decodeProof, stop);
            }
            if (result) return std::move(*result);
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
    Exiv2::XmpData parsed;
    try {
        const XmpToolkitHold hold;
        return Exiv2::XmpParser::decode(parsed, packet) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace pelorin
