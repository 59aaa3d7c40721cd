/*
 * Recognises camera RAW files and proves that they decode. The container type exiv2 found settles
 * every case but TIFF, which needs its declared type or its extension as well. The proof goes from
 * cheap to costly evidence: LibRaw opens the file, then the embedded preview is tried, then the
 * sensor data is developed.
 */
#include "PelorinMedia/Reading/RawProof.h"

#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinMedia/Reading/JpegProof.h"

#include <exiv2/exiv2.hpp>
#include <libraw/libraw.h>

#include <memory>

namespace pelorin::reading {

namespace {

// LibRaw's default handler prints to stderr; failures still arrive as return codes.
void dropRawDataError(void*, const char*, const int) {}

} // namespace

bool isExivRawContainer(int type) {
    switch (type) {
    case Exiv2::ImageType::cr2:
    case Exiv2::ImageType::crw:
    case Exiv2::ImageType::mrw:
    case Exiv2::ImageType::orf:
    case Exiv2::ImageType::raf:
    case Exiv2::ImageType::rw2:
    case Exiv2::ImageType::bmff: return true;
    default: return false;
    }
}

bool isCameraRaw(int exivType, const std::optional<TypeIdentifier>& type, const std::filesystem::path& file) {
    if (isExivRawContainer(exivType)) return true;
    if (exivType != Exiv2::ImageType::tiff) return false;
    // DNG, NEF, ARW and friends are TIFF inside; the declared type, or else
    // the file's extension, tells them apart from plain TIFF.
    if (type) return type->conforms(TypeIdentifier::cameraRawImage);
    // An extension without a known type leaves the file a plain TIFF.
    const auto byExtension = TypeIdentifier::fromFilenameExtension(file.extension().string());
    return byExtension && byExtension->conforms(TypeIdentifier::cameraRawImage);
}

RawProof librawDecodes(const std::filesystem::path& file, bool decodeProof) {
    RawProof proof;
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(dropRawDataError, nullptr);
    {
        // LibRaw turns the file's timestamps into dates with mktime, which
        // resets the C library's shared time-zone state as it reads them.
        const auto turn = TimeZone::lockHostState();
        if (raw->open_file(file.c_str()) != LIBRAW_SUCCESS) return proof;
    }
    // Set before any decoding, so a file that opens but fails the proof still reports its size.
    if (raw->imgdata.sizes.width > 0 && raw->imgdata.sizes.height > 0)
        proof.size = std::pair<int64_t, int64_t>(raw->imgdata.sizes.width, raw->imgdata.sizes.height);
    if (!decodeProof) {
        proof.decodes = true;
        return proof;
    }
    if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
        const auto& thumb = raw->imgdata.thumbnail;
        if (thumb.thumb && thumb.tlength > 0) {
            if (thumb.tformat == LIBRAW_THUMBNAIL_JPEG &&
                jpegDecodesBuffer(reinterpret_cast<const unsigned char*>(thumb.thumb), thumb.tlength)) {
                proof.decodes = true;
                return proof;
            }
            // A bitmap has nothing to decode, so its length must cover every sample: 160 × 120 in
            // 3 colours needs 57,600 bytes.
            if (thumb.tformat == LIBRAW_THUMBNAIL_BITMAP && thumb.twidth > 0 && thumb.theight > 0 &&
                uint64_t(thumb.tlength) >= uint64_t(thumb.twidth) * thumb.theight * thumb.tcolors) {
                proof.decodes = true;
                return proof;
            }
        }
    }
    // Reached when the preview is missing or unusable. Half size makes one pixel of each 2 × 2
    // sensor block, skipping the costly interpolation.
    raw->imgdata.params.half_size = 1;
    proof.decodes = raw->unpack() == LIBRAW_SUCCESS && raw->dcraw_process() == LIBRAW_SUCCESS;
    return proof;
}

} // namespace pelorin::reading
