/*
 * Reads page sizes and proves that pixels decode, with libvips for most formats and FFmpeg's
 * decoder for BMP. readVipsImage opens the header, runs the decode proof if asked, builds the
 * first frame from the size and any exiv2 metadata, and for TIFF adds the frames from laterPages.
 * readJxlImage first tries to collect metadata with exiv2, then takes the same path. The libvips
 * entry points ask mediaLibraries() before touching the library, which also performs its set-up,
 * and failed calls go through vipsFailed so that no stale text stays in the error buffer.
 */
#include "PelorinMedia/Reading/OtherImageReader.h"

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/MediaLibraries.h"

#include <exiv2/exiv2.hpp>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstring>
#include <fstream>
#include <memory>

namespace pelorin::reading {

namespace {

/// Owns one GObject reference.
struct GObjectRelease {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectRelease>;
using VipsSourcePtr = std::unique_ptr<VipsSource, GObjectRelease>;
using VipsRegionPtr = std::unique_ptr<VipsRegion, GObjectRelease>;

/// The vips error buffer is process-wide text; our failures need no message.
bool vipsFailed() {
    // Returns false so that a bool function can clear the buffer and fail in one statement;
    // elsewhere it is called just for the clearing.
    vips_error_clear();
    return false;
}

// The source is opened by name without vips' "[options]" suffix parsing,
// so a file name can never turn into loader options.
VipsSourcePtr vipsSource(const std::filesystem::path& file) {
    return VipsSourcePtr(vips_source_new_from_file(file.c_str()));
}

/// Opens `source` with the loader of its format only: a file exiv2 took for
/// one format never reaches another loader (nor ImageMagick) by sniffing.
/// Optional arguments follow the loader's own.
VipsImage* vipsLoad(VipsSource* source, VipsFormat format, int page) {
    // The caller owns the returned reference; on null it must clear the vips error buffer. `page`
    // reaches the GIF, TIFF and WebP loaders and is ignored for the others. Sequential access
    // means that pixels may be pulled from top to bottom only, so a loaded image serves one pass.
    VipsImage* out = nullptr;
    // Starts as a failure, so a format without a case returns null.
    int rc = -1;
    switch (format) {
    case VipsFormat::jpeg:
        rc = vips_jpegload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                  nullptr);
        break;
    case VipsFormat::png:
        rc = vips_pngload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                 nullptr);
        break;
    case VipsFormat::gif:
        rc = vips_gifload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                 "page", page, nullptr);
        break;
    case VipsFormat::tiff:
        rc = vips_tiffload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                  "page", page, nullptr);
        break;
    case VipsFormat::webp:
        rc = vips_webpload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                  "page", page, nullptr);
        break;
    case VipsFormat::jxl:
        rc = vips_jxlload_source(source, &out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                 nullptr);
        break;
    }
    if (rc != 0) {
        if (out) g_object_unref(out);
        return nullptr;
    }
    return out;
}

/// Decodes the first image, failing on truncated data. The pixels are pulled
/// strip by strip on the calling thread: an error raised inside a vips worker
/// thread can be lost, one raised here cannot.
bool vipsDecodes(VipsSource* source, VipsFormat format) {
    if (!mediaLibraries().vipsReady || !source) return vipsFailed();
    VipsImage* loaded = vipsLoad(source, format, 0);
    VipsImagePtr image(loaded);
    if (!image) return vipsFailed();
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    if (width < 1 || height < 1) return vipsFailed();
    VipsRegionPtr region(vips_region_new(image.get()));
    if (!region) return vipsFailed();
    constexpr int kStrip = 64;
    // The strips run downwards, as sequential access demands, and the last one is cut to the rows
    // left: a height of 150 gives 64, 64 and 22.
    for (int top = 0; top < height; top += kStrip) {
        VipsRect strip{0, top, width, std::min(kStrip, height - top)};
        // Preparing a region makes vips compute its pixels. They are not looked at; the return
        // code is the proof.
        if (vips_region_prepare(region.get(), &strip) != 0) return vipsFailed();
    }
    return true;
}

// Besides limiting memory, this cap keeps the size within an int for av_new_packet: 1,073,741,824
// against a maximum of 2,147,483,647.
constexpr uintmax_t kMaxBmpBytes = uintmax_t(1) << 30;

// An empty vector stands for each failure: a missing, empty or oversized file, or one that could
// not be read in full.
std::vector<unsigned char> bmpFileBytes(const std::filesystem::path& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size == 0 || size > kMaxBmpBytes) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    // Fails too when the file has shrunk since its size was taken, so a half-filled buffer is not
    // handed on.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return {};
    return bytes;
}

struct BmpCodecRelease {
    // The FFmpeg free functions in these three deleters take the address of a pointer and null it;
    // the parameter serves as that pointer.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct BmpPacketRelease {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct BmpFrameRelease {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

} // namespace

bool bmpDecodesFile(const std::filesystem::path& file) {
    const auto bytes = bmpFileBytes(file);
    if (bytes.empty()) return false;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_BMP);
    if (!decoder) return false;
    std::unique_ptr<AVCodecContext, BmpCodecRelease> codec(avcodec_alloc_context3(decoder));
    std::unique_ptr<AVPacket, BmpPacketRelease> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, BmpFrameRelease> frame(av_frame_alloc());
    if (!codec || !packet || !frame || avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;
    // The packet gets its own allocation because FFmpeg decoders may read past the end of the
    // data, and av_new_packet adds the zeroed padding they need, which the vector lacks.
    if (av_new_packet(packet.get(), int(bytes.size())) < 0) return false;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(codec.get(), packet.get()) < 0) return false;
    // The packet holds the whole file, so a single receive must deliver the picture.
    return avcodec_receive_frame(codec.get(), frame.get()) == 0 && frame->width > 0 && frame->height > 0;
}

bool vipsDecodesFile(const std::filesystem::path& file, VipsFormat format) {
    if (!mediaLibraries().vipsReady) return false;
    VipsSourcePtr source = vipsSource(file);
    return vipsDecodes(source.get(), format);
}

// Builds frames for the pages after the first, which the caller supplies itself. pageCount is set
// to 1 up front and stays so when the file cannot be opened.
std::vector<PlatformValue> laterPages(const std::filesystem::path& file, VipsFormat format, int64_t& pageCount,
                                      ResultBudget& budget, const std::stop_token& stop) {
    std::vector<PlatformValue> frames;
    pageCount = 1;
    if (!mediaLibraries().vipsReady) return frames;
    VipsSourcePtr source = vipsSource(file);
    if (!source) {
        vipsFailed();
        return frames;
    }
    VipsImagePtr header(vipsLoad(source.get(), format, 0));
    if (!header) {
        vipsFailed();
        return frames;
    }
    pageCount = std::max(1, vips_image_get_n_pages(header.get()));
    const int64_t width = vips_image_get_width(header.get());
    const int64_t pageHeight = vips_image_get_page_height(header.get());
    // The cap limits the frames, not pageCount: a file of 5,000 pages yields 4,095 frames here,
    // 4,096 with the caller's first, while the count still says 5,000.
    for (int64_t page = 1; page < pageCount && size_t(page) < kMaxFrames; ++page) {
        checkStop(stop);
        // Formats other than TIFF use the first page's size for each page.
        std::optional<std::pair<int64_t, int64_t>> size(std::pair(width, pageHeight));
        if (format == VipsFormat::tiff) {
            // TIFF pages each have their own size.
            size.reset();
            // Each page is loaded through a source of its own. One that fails to load still gets a
            // frame, without a size, so that a frame's position keeps matching its page number.
            VipsSourcePtr pageSource = vipsSource(file);
            VipsImagePtr pageImage(pageSource ? vipsLoad(pageSource.get(), format, int(page)) : nullptr);
            if (pageImage)
                size = std::pair<int64_t, int64_t>(vips_image_get_width(pageImage.get()),
                                                   vips_image_get_height(pageImage.get()));
            else
                vipsFailed();
        }
        frames.push_back(frameProperties(size, nullptr, nullptr, nullptr, budget));
    }
    return frames;
}

MetadataValue readVipsImage(const std::filesystem::path& file, VipsFormat format, const char* mimeType,
                            const Exiv2::Image* metadata, bool decodeProof, const std::stop_token& stop) {
    ResultBudget budget;
    if (!mediaLibraries().vipsReady) throw CorruptFileError();
    std::optional<std::pair<int64_t, int64_t>> size;
    {
        // The scope releases the header image and its source before the proof and the page walk
        // open the file again.
        VipsSourcePtr source = vipsSource(file);
        VipsImagePtr header(source ? vipsLoad(source.get(), format, 0) : nullptr);
        if (!header) {
            vipsFailed();
            throw CorruptFileError();
        }
        size = std::pair<int64_t, int64_t>(vips_image_get_width(header.get()),
                                           vips_image_get_page_height(header.get()));
    }
    checkStop(stop);
    // Opening the header does not prove the pixels, so truncated data shows up here and fails the
    // whole read instead of giving a partial result.
    if (decodeProof && !vipsDecodesFile(file, format)) throw CorruptFileError();
    std::vector<PlatformValue> frames;
    // `metadata` is borrowed and must already have been read by the caller; null leaves the three
    // groups out.
    frames.push_back(metadata ? frameProperties(size, &metadata->exifData(), &metadata->iptcData(),
                                                &metadata->xmpData(), budget)
                              : frameProperties(size, nullptr, nullptr, nullptr, budget));
    // Formats other than TIFF report one frame here, whatever number of pages they hold.
    int64_t frameCount = 1;
    if (format == VipsFormat::tiff)
        for (auto& f : laterPages(file, format, frameCount, budget, stop)) frames.push_back(std::move(f));
    DictionaryBuilder source(budget);
    source.add("mimeType", textValue(mimeType, budget));
    return imageResult(std::move(source).build(), frameCount, std::move(frames));
}

std::optional<MetadataValue> readJxlImage(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                                          bool decodeProof, const std::stop_token& stop) {
    // nullopt means that this libvips has no JPEG XL loader, as distinct from a bad file, which
    // throws. The readiness test comes first because the type lookup needs libvips started.
    if (!mediaLibraries().vipsReady || !vips_type_find("VipsOperation", "jxlload_source")) return std::nullopt;
    // The boxed form may carry Exif and XMP boxes that exiv2 can parse; a
    // failure there only leaves the groups out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::Image::AutoPtr metadata;
    // `head` must hold at least one byte. The boxed form opens with a four-byte big-endian box
    // length, small enough that its first byte is zero, whereas a bare codestream starts with
    // 0xFF.
    if (head[0] == 0) {
        try {
            Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
            metadata = Exiv2::ImageFactory::open(io);
            // The hold ends with the try block, so other threads can parse XMP while this one goes
            // on to decode pixels.
            const XmpToolkitHold hold;
            if (metadata.get()) metadata->readMetadata();
        } catch (const std::exception&) {
            // Drops a partly read image, so readVipsImage receives null.
            metadata.reset();
        }
    }
#pragma GCC diagnostic pop
    return readVipsImage(file, VipsFormat::jxl, "image/jxl", metadata.get(), decodeProof, stop);
}

} // namespace pelorin::reading
