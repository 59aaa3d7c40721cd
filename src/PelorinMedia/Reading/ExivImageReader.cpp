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
    {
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
