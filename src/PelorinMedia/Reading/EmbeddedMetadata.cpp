#include "PelorinMedia/Reading/EmbeddedMetadata.h"

#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>
#include <libheif/heif.h>
#include <libraw/libraw.h>
#include <vips/vips.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <jpeglib.h>
#include <jerror.h>

#include <charconv>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelorin {

namespace {

// Files are outside input: bound what one result may hold.
constexpr size_t kMaxValueBytes = size_t(4) << 20;
constexpr size_t kMaxTotalBytes = size_t(32) << 20;
constexpr size_t kMaxMembers = 65536;
constexpr size_t kMaxFrames = 4096;
constexpr size_t kNumberCost = 8;

// ---------------------------------------------------------------------------
// One-time library set-up

// Recursive, like the critical section exiv2's own example hands the toolkit.
std::recursive_mutex& xmpToolkitMutex() {
    static std::recursive_mutex m;
    return m;
}

void lockXmpToolkit(void*, bool lock) {
    if (lock)
        xmpToolkitMutex().lock();
    else
        xmpToolkitMutex().unlock();
}

void dropGLibMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
void dropRawDataError(void*, const char*, const int) {}

struct Libraries {
    bool vipsReady = false;
};

const Libraries& libraries() {
    static std::once_flag once;
    static Libraries libs;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize(lockXmpToolkit, nullptr);
        Exiv2::enableBMFF(true);
        av_log_set_level(AV_LOG_QUIET);
        heif_init(nullptr);
        libs.vipsReady = vips_init("pelorin") == 0;
        if (libs.vipsReady) {
            // Results must follow the file as it is now, and reads of many
            // files must not pile up decoded images: no operation cache.
            vips_cache_set_max(0);
            vips_cache_set_max_mem(0);
            vips_cache_set_max_files(0);
        }
        g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          dropGLibMessage, nullptr);
    });
    return libs;
}

void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw CancellationError();
}

// ---------------------------------------------------------------------------
// Building platform values within the caps

class Budget {
public:
    bool take(size_t bytes) {
        if (bytes > remaining_) {
            remaining_ = 0;
            return false;
        }
        remaining_ -= bytes;
        return true;
    }

private:
    size_t remaining_ = kMaxTotalBytes;
};

PlatformValue text(std::string s) { return PlatformValue{std::move(s)}; }
PlatformValue integer(int64_t v) { return PlatformValue{PlatformValue::Integer{v}}; }

/// Text as the libraries hand it over; bytes that are not UTF-8 are kept as
/// byte data rather than mangled.
std::optional<PlatformValue> textValue(std::string s, Budget& budget) {
    if (s.size() > kMaxValueBytes || !budget.take(s.size())) return std::nullopt;
    if (!unicode::isValidUTF8(s)) return PlatformValue{PlatformValue::Bytes{std::vector<uint8_t>(s.begin(), s.end())}};
    return text(std::move(s));
}

/// Member names and identifiers must be text: a byte outside UTF-8 becomes
/// U+FFFD (library-made keys are ASCII; this only guards damaged files).
std::string keyText(std::string key) {
    if (unicode::isValidUTF8(key)) return key;
    std::string out;
    for (unsigned char c : key) {
        if (c < 0x80)
            out.push_back(char(c));
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

std::optional<PlatformValue> bytesValue(const uint8_t* data, size_t size, Budget& budget) {
    if (size > kMaxValueBytes || !budget.take(size)) return std::nullopt;
    return PlatformValue{PlatformValue::Bytes{std::vector<uint8_t>(data, data + size)}};
}

/// A dictionary with text keys in insertion order; a key met again turns its
/// member into an array of every value (repeatable IPTC datasets, say).
class DictionaryBuilder {
public:
    explicit DictionaryBuilder(Budget& budget) : budget_(budget) {}

    void add(const std::string& key, std::optional<PlatformValue> value) {
        if (!value) return;
        if (auto it = index_.find(key); it != index_.end()) {
            auto& [slot, repeated] = members_[it->second];
            auto* list = std::get_if<PlatformValue::List>(&slot.value);
            if (!repeated) {
                slot = PlatformValue{PlatformValue::List{std::move(slot)}};
                list = std::get_if<PlatformValue::List>(&slot.value);
                repeated = true;
            }
            if (list->size() < kMaxMembers) list->push_back(std::move(*value));
            return;
        }
        if (members_.size() >= kMaxMembers || !budget_.take(key.size())) return;
        index_.emplace(key, members_.size());
        keys_.push_back(keyText(key));
        members_.push_back({std::move(*value), false});
    }

    bool empty() const { return members_.empty(); }

    PlatformValue build() && {
        PlatformValue::Dictionary dictionary;
        dictionary.reserve(members_.size());
        for (size_t i = 0; i < members_.size(); ++i)
            dictionary.emplace_back(text(std::move(keys_[i])), std::move(members_[i].first));
        return PlatformValue{std::move(dictionary)};
    }

private:
    Budget& budget_;
    std::unordered_map<std::string, size_t> index_;
    std::vector<std::string> keys_;
    std::vector<std::pair<PlatformValue, bool>> members_;
};

// ---------------------------------------------------------------------------
// exiv2 values

PlatformValue floating(double v) { return PlatformValue{PlatformValue::Floating{v}}; }

/// A rational as the quotient of its two stored integers. A zero denominator
/// gives an infinity or not-a-number, which the converter keeps as a
/// "$nonfinite" object.
template <typename Pair>
PlatformValue quotient(const Pair& r) {
    return floating(double(r.first) / double(r.second));
}

/// One component of a numeric exiv2 value, taken from the stored numbers
/// themselves: exiv2's text form follows the process locale, which may group
/// digits ("2.964/100") or write a decimal comma ("1,5").
std::optional<PlatformValue> numericComponent(const Exiv2::Value& value, long i, Budget& budget) {
    if (!budget.take(kNumberCost)) return std::nullopt;
    switch (value.typeId()) {
    case Exiv2::unsignedRational:
        // exiv2's generic accessor narrows to a signed 32-bit pair.
        if (const auto* r = dynamic_cast<const Exiv2::URationalValue*>(&value)) return quotient(r->value_.at(size_t(i)));
        break;
    case Exiv2::signedRational:
        if (const auto* r = dynamic_cast<const Exiv2::RationalValue*>(&value)) return quotient(r->value_.at(size_t(i)));
        break;
    case Exiv2::tiffFloat:
        if (const auto* f = dynamic_cast<const Exiv2::FloatValue*>(&value)) return floating(f->value_.at(size_t(i)));
        break;
    case Exiv2::tiffDouble:
        if (const auto* d = dynamic_cast<const Exiv2::DoubleValue*>(&value)) return floating(d->value_.at(size_t(i)));
        break;
    default: {
        // Integers of every width (bytes, shorts, longs and the 64-bit kinds
        // exiv2 keeps as bytes) read exactly as a long.
        const long v = value.toLong(i);
        if (value.ok()) return integer(v);
        break;
    }
    }
    return textValue(value.toString(i), budget);
}

std::optional<PlatformValue> exivValue(const Exiv2::Value& value, Budget& budget) {
    switch (value.typeId()) {
    case Exiv2::undefined: {
        const long size = value.size();
        if (size < 0 || size_t(size) > kMaxValueBytes) return std::nullopt;
        std::vector<Exiv2::byte> bytes(static_cast<size_t>(size));
        if (size > 0) value.copy(bytes.data(), Exiv2::littleEndian);
        return bytesValue(bytes.data(), bytes.size(), budget);
    }
    case Exiv2::comment:
        if (auto* c = dynamic_cast<const Exiv2::CommentValue*>(&value)) return textValue(c->comment(), budget);
        return textValue(value.toString(), budget);
    case Exiv2::langAlt: {
        auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&value);
        if (!alt) return textValue(value.toString(), budget);
        DictionaryBuilder languages(budget);
        for (const auto& [language, entry] : alt->value_) languages.add(language, textValue(entry, budget));
        return std::move(languages).build();
    }
    case Exiv2::xmpBag:
    case Exiv2::xmpSeq:
    case Exiv2::xmpAlt: {
        PlatformValue::List list;
        for (long i = 0; i < value.count() && list.size() < kMaxMembers; ++i)
            if (auto v = textValue(value.toString(i), budget)) list.push_back(std::move(*v));
        return PlatformValue{std::move(list)};
    }
    case Exiv2::unsignedByte:
    case Exiv2::unsignedShort:
    case Exiv2::unsignedLong:
    case Exiv2::unsignedRational:
    case Exiv2::signedByte:
    case Exiv2::signedShort:
    case Exiv2::signedLong:
    case Exiv2::signedRational:
    case Exiv2::tiffFloat:
    case Exiv2::tiffDouble:
    case Exiv2::tiffIfd:
    case Exiv2::unsignedLongLong:
    case Exiv2::signedLongLong:
    case Exiv2::tiffIfd8: {
        const long count = value.count();
        if (count == 1) return numericComponent(value, 0, budget);
        PlatformValue::List list;
        for (long i = 0; i < count && list.size() < kMaxMembers; ++i)
            if (auto v = numericComponent(value, i, budget)) list.push_back(std::move(*v));
        return PlatformValue{std::move(list)};
    }
    default: return textValue(value.toString(), budget);
    }
}

template <typename Data>
std::optional<PlatformValue> exivGroup(const Data& data, Budget& budget) {
    DictionaryBuilder group(budget);
    for (const auto& datum : data) group.add(datum.key(), exivValue(datum.value(), budget));
    if (group.empty()) return std::nullopt;
    return std::move(group).build();
}

/// The properties of one image: its pixel size and exiv2's three groups.
PlatformValue frameProperties(std::optional<std::pair<int64_t, int64_t>> size, const Exiv2::ExifData* exif,
                              const Exiv2::IptcData* iptc, const Exiv2::XmpData* xmp, Budget& budget,
                              bool orientationApplied = false) {
    DictionaryBuilder frame(budget);
    if (size && size->first > 0 && size->second > 0) {
        frame.add("pixelWidth", integer(size->first));
        frame.add("pixelHeight", integer(size->second));
    }
    if (orientationApplied) frame.add("orientationApplied", PlatformValue{PlatformValue::Boolean{true}});
    if (exif) frame.add("Exif", exivGroup(*exif, budget));
    if (iptc) frame.add("Iptc", exivGroup(*iptc, budget));
    if (xmp) frame.add("Xmp", exivGroup(*xmp, budget));
    return std::move(frame).build();
}

MetadataValue imageResult(PlatformValue source, int64_t frameCount, std::vector<PlatformValue> frames) {
    MetadataValue::Array frameValues;
    frameValues.reserve(frames.size());
    for (const auto& f : frames) frameValues.push_back(metadataValueFromPlatform(f));
    return MetadataValue::object({
        {"extractor", MetadataValue::string("ImageIO")},
        {"source", metadataValueFromPlatform(source)},
        {"frameCount", MetadataValue::integer(frameCount)},
        {"frames", MetadataValue::array(std::move(frameValues))},
    });
}

// ---------------------------------------------------------------------------
// Proof that the first image decodes (a 32-pixel thumbnail, then discarded)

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
    vips_error_clear();
    return false;
}

// The source is opened by name without vips' "[options]" suffix parsing,
// so a file name can never turn into loader options.
VipsSourcePtr vipsSource(const std::filesystem::path& file) {
    return VipsSourcePtr(vips_source_new_from_file(file.c_str()));
}

enum class VipsFormat { jpeg, png, gif, tiff, webp, jxl };

/// Opens `source` with the loader of its format only: a file exiv2 took for
/// one format never reaches another loader (nor ImageMagick) by sniffing.
/// Optional arguments follow the loader's own.
VipsImage* vipsLoad(VipsSource* source, VipsFormat format, int page) {
    VipsImage* out = nullptr;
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

/// Decodes the first image, failing on truncated data. The pixels are pulled strip by strip on the calling
/// thread: an error raised inside a vips worker thread can be lost, one
/// raised here cannot.
bool vipsDecodes(VipsSource* source, VipsFormat format) {
    if (!libraries().vipsReady || !source) return vipsFailed();
    VipsImage* loaded = vipsLoad(source, format, 0);
    VipsImagePtr image(loaded);
    if (!image) return vipsFailed();
    const int width = vips_image_get_width(image.get());
    const int height = vips_image_get_height(image.get());
    if (width < 1 || height < 1) return vipsFailed();
    VipsRegionPtr region(vips_region_new(image.get()));
    if (!region) return vipsFailed();
    constexpr int kStrip = 64;
    for (int top = 0; top < height; top += kStrip) {
        VipsRect strip{0, top, width, std::min(kStrip, height - top)};
        if (vips_region_prepare(region.get(), &strip) != 0) return vipsFailed();
    }
    return true;
}

// ---------------------------------------------------------------------------
// JPEG through libjpeg itself, at an eighth of the size (the DC coefficients
// alone), which libjpeg does at every picture size from 1 × 1 up.

struct JpegProofError {
    jpeg_error_mgr manager;
    std::jmp_buf exit;
    bool rowsMissing = false;
};

[[noreturn]] void jpegProofExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegProofError*>(info->err)->exit, 1);
}

void jpegMessage(j_common_ptr info, int level) {
    // Of the warnings only one means rows are missing: the coded data ended
    // (or hit a marker) while a row still needed it. A file that merely
    // lacks its end-of-image marker has every row and only warns of the end.
    if (level < 0 && info->err->msg_code == JWRN_HIT_MARKER)
        reinterpret_cast<JpegProofError*>(info->err)->rowsMissing = true;
}

/// Kept apart from its callers so that no object with a destructor lives in a
/// frame the error exit jumps over. Reads from `stream` when given, else from
/// the bytes.
bool jpegDecodeRows(jpeg_decompress_struct& info, JpegProofError& error, std::FILE* stream,
                    const unsigned char* data, size_t size) {
    if (setjmp(error.exit) != 0) return false;
    jpeg_create_decompress(&info);
    if (stream)
        jpeg_stdio_src(&info, stream);
    else
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_IFAST;
    info.do_fancy_upsampling = FALSE;
    if (!jpeg_start_decompress(&info)) return false;
    const size_t rowBytes = size_t(info.output_width) * size_t(info.output_components);
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                JDIMENSION(rowBytes), 1);
    while (info.output_scanline < info.output_height)
        if (jpeg_read_scanlines(&info, row, 1) != 1) return false;
    jpeg_finish_decompress(&info);
    return !error.rowsMissing;
}

bool jpegDecodes(std::FILE* stream, const unsigned char* data, size_t size) {
    jpeg_decompress_struct info{};
    JpegProofError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegProofExit;
    error.manager.emit_message = jpegMessage;
    const bool decodes = jpegDecodeRows(info, error, stream, data, size);
    jpeg_destroy_decompress(&info);
    return decodes;
}

bool jpegDecodesBuffer(const unsigned char* data, size_t size) {
    return size > 0 && jpegDecodes(nullptr, data, size);
}


// ---------------------------------------------------------------------------
// BMP through FFmpeg's decoder, which takes the whole file as one packet:
// files past 1 GiB (over 300 megapixels) are refused rather than loaded.

constexpr uintmax_t kMaxBmpBytes = uintmax_t(1) << 30;

std::vector<unsigned char> fileBytes(const std::filesystem::path& file) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(file, error);
    if (error || size == 0 || size > kMaxBmpBytes) return {};
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size))) return {};
    return bytes;
}

struct CodecContextRelease {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketRelease {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameRelease {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

bool bmpDecodesFile(const std::filesystem::path& file) {
    const auto bytes = fileBytes(file);
    if (bytes.empty()) return false;
    const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_BMP);
    if (!decoder) return false;
    std::unique_ptr<AVCodecContext, CodecContextRelease> codec(avcodec_alloc_context3(decoder));
    std::unique_ptr<AVPacket, PacketRelease> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameRelease> frame(av_frame_alloc());
    if (!codec || !packet || !frame || avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;
    if (av_new_packet(packet.get(), int(bytes.size())) < 0) return false;
    std::memcpy(packet->data, bytes.data(), bytes.size());
    if (avcodec_send_packet(codec.get(), packet.get()) < 0) return false;
    return avcodec_receive_frame(codec.get(), frame.get()) == 0 && frame->width > 0 && frame->height > 0;
}

bool vipsDecodesFile(const std::filesystem::path& file, VipsFormat format) {
    if (!libraries().vipsReady) return false;
    VipsSourcePtr source = vipsSource(file);
    return vipsDecodes(source.get(), format);
}

/// Streams the file: the decoder holds a few rows, never the whole file.
bool jpegDecodesFile(const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), std::fclose);
    return stream && jpegDecodes(stream.get(), nullptr, 0);
}

struct RawProof {
    bool decodes = false;
    std::optional<std::pair<int64_t, int64_t>> size;
};

/// Camera RAW: the embedded preview when it decodes, else a half-size
/// development of the sensor data. Without `decodeProof` a file libraw opens
/// counts as decoding.
RawProof librawDecodes(const std::filesystem::path& file, bool decodeProof) {
    RawProof proof;
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(dropRawDataError, nullptr);
    if (raw->open_file(file.c_str()) != LIBRAW_SUCCESS) return proof;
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
            if (thumb.tformat == LIBRAW_THUMBNAIL_BITMAP && thumb.twidth > 0 && thumb.theight > 0 &&
                uint64_t(thumb.tlength) >= uint64_t(thumb.twidth) * thumb.theight * thumb.tcolors) {
                proof.decodes = true;
                return proof;
            }
        }
    }
    raw->imgdata.params.half_size = 1;
    proof.decodes = raw->unpack() == LIBRAW_SUCCESS && raw->dcraw_process() == LIBRAW_SUCCESS;
    return proof;
}

// ---------------------------------------------------------------------------
// Images through exiv2 (JPEG, PNG, TIFF, GIF, WebP, camera RAW)

// Camera RAW containers exiv2 recognises by their own signature (HEIF went
// to libheif before this, so the ISO media case is CR3).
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

bool isExivImageType(int type) {
    switch (type) {
    case Exiv2::ImageType::jpeg:
    case Exiv2::ImageType::png:
    case Exiv2::ImageType::tiff:
    case Exiv2::ImageType::gif:
    case Exiv2::ImageType::webp:
    case Exiv2::ImageType::bmp: return true;
    default: return isExivRawContainer(type);  // else sidecars, video containers, undecodable formats
    }
}

bool isCameraRaw(int exivType, const std::optional<TypeIdentifier>& type, const std::filesystem::path& file) {
    if (isExivRawContainer(exivType)) return true;
    if (exivType != Exiv2::ImageType::tiff) return false;
    // DNG, NEF, ARW and friends are TIFF inside; the declared type, or else
    // the file's extension, tells them apart from plain TIFF.
    if (type) return type->conforms(TypeIdentifier::cameraRawImage);
    const auto byExtension = TypeIdentifier::fromFilenameExtension(file.extension().string());
    return byExtension && byExtension->conforms(TypeIdentifier::cameraRawImage);
}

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

/// Pixel sizes of the pages after the first, for formats that hold several.
std::vector<PlatformValue> laterPages(const std::filesystem::path& file, VipsFormat format, int64_t& pageCount,
                                      Budget& budget, const std::stop_token& stop) {
    std::vector<PlatformValue> frames;
    pageCount = 1;
    if (!libraries().vipsReady) return frames;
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
    for (int64_t page = 1; page < pageCount && size_t(page) < kMaxFrames; ++page) {
        checkStop(stop);
        std::optional<std::pair<int64_t, int64_t>> size(std::pair(width, pageHeight));
        if (format == VipsFormat::tiff) {
            // TIFF pages each have their own size.
            size.reset();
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

MetadataValue readExivImage(const std::filesystem::path& file, int exivType, const std::optional<TypeIdentifier>& type,
                            bool decodeProof, const std::stop_token& stop) {
    Budget budget;
    // A plain file, never a URL: exiv2 would fetch "http://..." names itself.
    // (exiv2 0.27 takes its I/O only through the deprecated AutoPtr.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
    auto image = Exiv2::ImageFactory::open(io);
#pragma GCC diagnostic pop
    if (!image.get()) throw CorruptFileError();
    image->readMetadata();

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
        decodes = !decodeProof || (jpeg ? jpegDecodesFile(file) : vipsDecodesFile(file, *format));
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

// ---------------------------------------------------------------------------
// HEIF and HEIC through libheif; exiv2 parses the metadata blocks it finds

struct HeifContextRelease {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifImageRelease {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
using HeifHandlePtr = std::unique_ptr<heif_image_handle, HeifHandleRelease>;

/// One metadata item attached to a HEIF image: its item type ("Exif",
/// "mime"), its content type for "mime" items, and its bytes.
struct HeifMetadataBlock {
    std::string itemType;
    std::string contentType;
    std::vector<uint8_t> data;
};

/// A HEIF image as its frame reports it: the size as shown (the file's own
/// rotation applied), the stored size of its "ispe" property, and its
/// metadata items in item order.
struct HeifImageFacts {
    int64_t width = 0, height = 0;
    int64_t storedWidth = 0, storedHeight = 0;
    std::vector<HeifMetadataBlock> blocks;
};

PlatformValue heifFrame(const HeifImageFacts& image, Budget& budget) {
    Exiv2::ExifData exif;
    Exiv2::XmpData xmp;
    for (const HeifMetadataBlock& block : image.blocks) {
        if (block.data.empty() || block.data.size() > kMaxValueBytes) continue;
        if (block.itemType == "Exif") {
            // The block starts with the big-endian offset of the TIFF header.
            const auto& bytes = block.data;
            if (bytes.size() < 4) continue;
            const uint32_t offset = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
                                    uint32_t(bytes[3]);
            if (offset > bytes.size() - 4) continue;
            const size_t start = 4 + size_t(offset);
            try {
                Exiv2::ExifParser::decode(exif, bytes.data() + start, uint32_t(bytes.size() - start));
            } catch (const std::exception&) {
                exif.clear();  // a damaged Exif block counts as none
            }
        } else if (block.contentType == "application/rdf+xml") {
            try {
                if (Exiv2::XmpParser::decode(xmp, std::string(block.data.begin(), block.data.end())) != 0) xmp.clear();
            } catch (const std::exception&) {
                xmp.clear();
            }
        }
    }
    // The size is the picture with the file's own rotation applied. When that
    // turned it a quarter turn, say so: the Exif orientation, which such files
    // usually repeat, must not turn it again.
    const bool turned = (image.storedWidth > image.storedHeight && image.width < image.height) ||
                        (image.storedWidth < image.storedHeight && image.width > image.height);
    return frameProperties(std::pair<int64_t, int64_t>(image.width, image.height), &exif, nullptr, &xmp, budget,
                           turned);
}

HeifImageFacts heifImageFacts(heif_image_handle* handle) {
    HeifImageFacts image;
    image.width = heif_image_handle_get_width(handle);
    image.height = heif_image_handle_get_height(handle);
    image.storedWidth = heif_image_handle_get_ispe_width(handle);
    image.storedHeight = heif_image_handle_get_ispe_height(handle);
    const int blockCount = heif_image_handle_get_number_of_metadata_blocks(handle, nullptr);
    std::vector<heif_item_id> ids(size_t(std::max(0, blockCount)));
    if (!ids.empty()) heif_image_handle_get_list_of_metadata_block_IDs(handle, nullptr, ids.data(), int(ids.size()));
    for (heif_item_id id : ids) {
        HeifMetadataBlock block;
        if (const char* itemType = heif_image_handle_get_metadata_type(handle, id)) block.itemType = itemType;
        if (const char* contentType = heif_image_handle_get_metadata_content_type(handle, id))
            block.contentType = contentType;
        const size_t size = heif_image_handle_get_metadata_size(handle, id);
        if (size == 0 || size > kMaxValueBytes) continue;
        block.data.resize(size);
        if (heif_image_handle_get_metadata(handle, id, block.data.data()).code != heif_error_Ok) continue;
        image.blocks.push_back(std::move(block));
    }
    return image;
}

// ---------------------------------------------------------------------------
// HEIF facts without the image data. libheif reads a file's whole media data
// box when it opens it, which for a camera photo is megabytes a facts-only
// read never looks at. Here only the boxes that describe the images are read:
// "ftyp" and "meta" (hdlr, pitm, iinf, iloc, iprp, iref, idat), and the
// metadata items' own bytes. Every length and count is checked against the
// bytes that hold it. A file this reader does not follow (a crop box, data
// by item reference, a type libheif might read differently) is left to
// libheif, whose answer then stands.

/// The file, read in ranges.
class HeifFile {
public:
    explicit HeifFile(const std::filesystem::path& file)
        : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = uint64_t(st.st_size);
    }
    ~HeifFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeifFile(const HeifFile&) = delete;
    HeifFile& operator=(const HeifFile&) = delete;

    uint64_t size() const { return size_; }
    /// Exactly `length` bytes at `offset`, or nothing when the file is shorter.
    std::optional<std::vector<uint8_t>> read(uint64_t offset, uint64_t length) const {
        if (fd_ < 0 || offset > size_ || length > size_ - offset) return std::nullopt;
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, off_t(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            done += size_t(got);
        }
        return bytes;
    }

private:
    int fd_;
    uint64_t size_ = 0;
};

constexpr uint32_t fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

std::string fourccText(uint32_t code) {
    return {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
}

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
std::optional<Box> nextBox(BoxBytes& bytes) {
    if (bytes.remaining() < 8) return std::nullopt;
    const size_t available = bytes.remaining();
    uint64_t size = bytes.u32();
    Box box;
    box.type = bytes.u32();
    size_t header = 8;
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

/// The version and flags of a full box.
struct FullBox {
    uint32_t version = 0, flags = 0;
};
FullBox fullBoxHeader(BoxBytes& bytes) {
    const uint32_t word = bytes.u32();
    return {word >> 24, word & 0xFFFFFF};
}

struct HeifItem {
    uint32_t type = 0;
    std::string contentType;
    bool hidden = false;
};

struct HeifExtent {
    uint64_t offset = 0, length = 0;
};

struct HeifLocation {
    uint32_t method = 0;
    std::vector<HeifExtent> extents;
};

struct HeifReference {
    uint32_t type = 0;
    uint32_t from = 0;
    std::vector<uint32_t> to;
};

/// What the "meta" box says; `complete` only when every box was read.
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

void readItemInfo(BoxBytes bytes, HeifMeta& meta) {
    const FullBox box = fullBoxHeader(bytes);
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
        if (infe.failed()) {
            meta.complete = false;
            return;
        }
        infe.text();  // item name
        if (item.type == fourcc("mime")) item.contentType = infe.text();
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
    const size_t offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseOffsetSize = (sizes >> 4) & 15;
    const size_t indexSize = box.version >= 1 ? (sizes & 15) : 0;
    const uint64_t count = bytes.number(box.version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && !bytes.failed(); ++i) {
        const uint32_t id = uint32_t(bytes.number(box.version < 2 ? 2 : 4));
        HeifLocation location;
        if (box.version >= 1) location.method = bytes.u16() & 15;
        bytes.u16();  // data reference index
        const uint64_t base = bytes.number(baseOffsetSize);
        const uint32_t extents = bytes.u16();
        for (uint32_t e = 0; e < extents && !bytes.failed(); ++e) {
            bytes.number(indexSize);
            const uint64_t offset = bytes.number(offsetSize);
            const uint64_t length = bytes.number(lengthSize);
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
                auto& list = meta.associations[id];
                for (uint32_t a = 0; a < count && !ipma.failed(); ++a)
                    list.push_back((header.flags & 1) ? (ipma.u16() & 0x7FFF) : (ipma.u8() & 0x7F));
            }
            if (ipma.failed()) meta.complete = false;
        }
    }
    if (bytes.remaining() != 0 || !haveContainer) meta.complete = false;
}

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
        default: continue;
        }
        if (again) meta.complete = false;
    }
    if (bytes.remaining() != 0) meta.complete = false;
    return meta;
}

// The "meta" box of a phone photo is a few kilobytes; an image grid of many
// tiles some more. Anything past this is left to libheif.
constexpr uint64_t kMaxHeifMetaBytes = uint64_t(16) << 20;

/// The bytes of the top-level "meta" box, found by walking the boxes before it.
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

// Item types libheif 1.15 opens as images. Others it may know (and this
// reader does not) send the file to libheif.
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
    case fourcc("mime"): return item.contentType.rfind("image/", 0) == 0;
    default: return false;
    }
}

/// An item's bytes as its location gives them; nothing when they are not in
/// the file (cut short) or exceed what one value may hold.
std::optional<std::vector<uint8_t>> heifItemBytes(const HeifFile& file, const HeifMeta& meta,
                                                  const HeifLocation& location) {
    std::vector<uint8_t> bytes;
    for (const HeifExtent& extent : location.extents) {
        if (extent.length > kMaxValueBytes - bytes.size()) return std::nullopt;
        if (location.method == 0) {
            const auto part = file.read(extent.offset, extent.length);
            if (!part) return std::nullopt;
            bytes.insert(bytes.end(), part->begin(), part->end());
        } else {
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

/// The images of a HEIF file as libheif lists them, read from its boxes.
/// Nothing when the file is one to leave to libheif.
std::optional<std::pair<size_t, std::vector<HeifImageFacts>>> heifImagesFromBoxes(const HeifFile& file,
                                                                                  const std::stop_token& stop) {
    const auto metaBytes = heifMetaBox(file);
    if (!metaBytes) return std::nullopt;
    const HeifMeta meta = readHeifMeta(BoxBytes(metaBytes->data(), metaBytes->size()));
    if (!meta.complete || !meta.pictures || !meta.primary) return std::nullopt;
    for (const auto& [id, item] : meta.items)
        if (isUncertainHeifType(item)) return std::nullopt;
    for (const auto& [id, location] : meta.locations)
        if (location.method > 1 || std::any_of(location.extents.begin(), location.extents.end(),
                                               [](const HeifExtent& e) { return e.length == 0; }))
            return std::nullopt;

    // Top-level images: every image that is not hidden, a thumbnail or an
    // auxiliary image (alpha, depth) of another.
    std::set<uint32_t> belowOthers;
    for (const HeifReference& reference : meta.references)
        if (reference.type == fourcc("thmb") || reference.type == fourcc("auxl")) belowOthers.insert(reference.from);
    std::vector<uint32_t> topLevel;
    for (const auto& [id, item] : meta.items)
        if (isHeifImageType(item) && !item.hidden && !belowOthers.contains(id)) topLevel.push_back(id);
    if (std::find(topLevel.begin(), topLevel.end(), *meta.primary) == topLevel.end()) return std::nullopt;

    std::pair<size_t, std::vector<HeifImageFacts>> result;
    result.first = topLevel.size();
    for (uint32_t id : topLevel) {
        checkStop(stop);
        if (result.second.size() >= kMaxFrames) break;
        HeifImageFacts image;
        bool sized = false;
        int quarterTurns = 0;
        const auto associated = meta.associations.find(id);
        if (associated != meta.associations.end()) {
            for (uint32_t index : associated->second) {
                if (index == 0) continue;
                if (index > meta.properties.size()) return std::nullopt;
                BoxBytes property = meta.properties[index - 1].payload;
                switch (meta.properties[index - 1].type) {
                case fourcc("ispe"):
                    fullBoxHeader(property);
                    image.storedWidth = property.u32();
                    image.storedHeight = property.u32();
                    sized = !property.failed();
                    break;
                case fourcc("irot"): quarterTurns = int(property.u8() & 3); break;
                case fourcc("clap"): return std::nullopt;  // a crop libheif applies its own way
                default: break;
                }
            }
        }
        if (!sized) return std::nullopt;
        image.width = image.storedWidth;
        image.height = image.storedHeight;
        if (quarterTurns % 2 == 1) std::swap(image.width, image.height);

        // Metadata items describing this image, in item order.
        for (const auto& [itemId, item] : meta.items) {
            if (isHeifImageType(item)) continue;
            const bool describes = std::any_of(meta.references.begin(), meta.references.end(), [&](const auto& r) {
                return r.type == fourcc("cdsc") && r.from == itemId && r.to.size() == 1 && r.to.front() == id;
            });
            if (!describes) continue;
            const auto location = meta.locations.find(itemId);
            if (location == meta.locations.end()) continue;
            // A cut file loses what lay past its end: such a block counts as none.
            auto bytes = heifItemBytes(file, meta, location->second);
            if (!bytes || bytes->empty()) continue;
            image.blocks.push_back({fourccText(item.type), item.contentType, std::move(*bytes)});
        }
        result.second.push_back(std::move(image));
    }
    return result;
}

MetadataValue heifResult(const std::vector<uint8_t>& head, size_t count, const std::vector<HeifImageFacts>& images) {
    Budget budget;
    std::vector<PlatformValue> frames;
    frames.reserve(images.size());
    for (const HeifImageFacts& image : images) frames.push_back(heifFrame(image, budget));
    DictionaryBuilder source(budget);
    if (const char* mime = heif_get_file_mime_type(head.data(), int(head.size())); mime && *mime)
        source.add("mimeType", textValue(mime, budget));
    return imageResult(std::move(source).build(), int64_t(count), std::move(frames));
}

MetadataValue readHeifImage(const std::filesystem::path& file, const std::vector<uint8_t>& head, bool decodeProof,
                            const std::stop_token& stop) {
    if (!decodeProof) {
        const HeifFile boxes(file);
        if (const auto images = heifImagesFromBoxes(boxes, stop)) return heifResult(head, images->first, images->second);
    }
    std::unique_ptr<heif_context, HeifContextRelease> context(heif_context_alloc());
    if (!context) throw CorruptFileError();
    if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok)
        throw CorruptFileError();
    const int count = heif_context_get_number_of_top_level_images(context.get());
    if (count < 1) throw CorruptFileError();
    std::vector<heif_item_id> ids(static_cast<size_t>(count));
    const int listed = heif_context_get_list_of_top_level_image_IDs(context.get(), ids.data(), count);
    ids.resize(size_t(std::clamp(listed, 0, count)));

    std::vector<HeifImageFacts> images;
    for (heif_item_id id : ids) {
        checkStop(stop);
        if (images.size() >= kMaxFrames) break;
        heif_image_handle* raw = nullptr;
        if (heif_context_get_image_handle(context.get(), id, &raw).code != heif_error_Ok) throw CorruptFileError();
        HeifHandlePtr handle(raw);
        images.push_back(heifImageFacts(handle.get()));
    }

    // The first image in file order must decode.
    if (ids.empty()) throw CorruptFileError();
    if (decodeProof) {
        heif_image_handle* first = nullptr;
        if (heif_context_get_image_handle(context.get(), ids.front(), &first).code != heif_error_Ok)
            throw CorruptFileError();
        HeifHandlePtr firstHandle(first);
        heif_image* decoded = nullptr;
        if (heif_decode_image(firstHandle.get(), &decoded, heif_colorspace_undefined, heif_chroma_undefined,
                              nullptr)
                .code != heif_error_Ok)
            throw CorruptFileError();
        std::unique_ptr<heif_image, HeifImageRelease> discard(decoded);
    }
    return heifResult(head, size_t(count), images);
}

// ---------------------------------------------------------------------------
// The image attempt

std::vector<uint8_t> fileHead(const std::filesystem::path& file, size_t length) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> head(length);
    if (!in) return {};
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(length));
    head.resize(size_t(std::max<std::streamsize>(0, in.gcount())));
    return head;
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

/// An image only libvips reads: pixel sizes from its header, the decode proof
/// from its loader, and metadata groups from exiv2 when it can parse them.
MetadataValue readVipsImage(const std::filesystem::path& file, VipsFormat format, const char* mimeType,
                            const Exiv2::Image* metadata, bool decodeProof, const std::stop_token& stop) {
    Budget budget;
    if (!libraries().vipsReady) throw CorruptFileError();
    std::optional<std::pair<int64_t, int64_t>> size;
    {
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
    if (decodeProof && !vipsDecodesFile(file, format)) throw CorruptFileError();
    std::vector<PlatformValue> frames;
    frames.push_back(metadata ? frameProperties(size, &metadata->exifData(), &metadata->iptcData(),
                                                &metadata->xmpData(), budget)
                              : frameProperties(size, nullptr, nullptr, nullptr, budget));
    int64_t frameCount = 1;
    if (format == VipsFormat::tiff)
        for (auto& f : laterPages(file, format, frameCount, budget, stop)) frames.push_back(std::move(f));
    DictionaryBuilder source(budget);
    source.add("mimeType", textValue(mimeType, budget));
    return imageResult(std::move(source).build(), frameCount, std::move(frames));
}

/// JPEG-XL, when this libvips has its loader; else no image we read.
std::optional<MetadataValue> readJxlImage(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                                          bool decodeProof, const std::stop_token& stop) {
    if (!libraries().vipsReady || !vips_type_find("VipsOperation", "jxlload_source")) return std::nullopt;
    // The boxed form may carry Exif and XMP boxes that exiv2 can parse; a
    // failure there only leaves the groups out.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Exiv2::Image::AutoPtr metadata;
    if (head[0] == 0) {
        try {
            Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(file.string()));
            metadata = Exiv2::ImageFactory::open(io);
            if (metadata.get()) metadata->readMetadata();
        } catch (const std::exception&) {
            metadata.reset();
        }
    }
#pragma GCC diagnostic pop
    return readVipsImage(file, VipsFormat::jxl, "image/jxl", metadata.get(), decodeProof, stop);
}

/// Nothing when no image reader recognises the file; the result when one
/// does; CorruptFileError when a recognised file cannot be read.
std::optional<MetadataValue> readImage(const std::filesystem::path& file, const std::optional<TypeIdentifier>& type,
                                       bool decodeProof, const std::stop_token& stop) {
    const auto head = fileHead(file, 64);
    if (head.empty()) return std::nullopt;
    // Any brand of the HEIF family goes to libheif: phones write "mif1" as
    // often as "heic", and libheif reads the items of either.
    if (heif_check_filetype(head.data(), int(head.size())) != heif_filetype_no)
        return readHeifImage(file, head, decodeProof, stop);
    if (isJxl(head)) return readJxlImage(file, head, decodeProof, stop);
    if (isBigTiff(head)) return readVipsImage(file, VipsFormat::tiff, "image/tiff", nullptr, decodeProof, stop);
    // exiv2 reads through a plain file so that no path is taken for a URL.
    int exivType = Exiv2::ImageType::none;
    try {
        Exiv2::FileIo io(file.string());
        exivType = Exiv2::ImageFactory::getType(io);
    } catch (const std::exception&) {
        // Signature checks throw on files shorter than some signatures:
        // such a file is simply not an image exiv2 knows.
        return std::nullopt;
    }
    if (!isExivImageType(exivType)) return std::nullopt;
    // ISO media that is neither HEIF (above) nor Canon's CR3 is no image we read.
    if (exivType == Exiv2::ImageType::bmff && !hasMajorBrand(head, "crx ")) return std::nullopt;
    return readExivImage(file, exivType, type, decodeProof, stop);
}

// ---------------------------------------------------------------------------
// Movies and audio through FFmpeg

std::string ffmpegMessage(int code) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, buffer, sizeof buffer) != 0) return "The media file could not be read.";
    return buffer;
}

struct FormatContextRelease {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

MetadataValue movieItem(const std::string& format, const std::string& identifier, const std::string& dataType,
                        const std::optional<PlatformValue>& value) {
    return MetadataValue::object({
        {"format", MetadataValue::string(format)},
        {"identifier", MetadataValue::string(identifier)},
        {"dataType", MetadataValue::string(dataType)},
        {"value", value ? metadataValueFromPlatform(*value) : MetadataValue::null()},
    });
}

void appendTags(MetadataValue::Array& items, const std::string& format, const AVDictionary* tags, Budget& budget) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(tags, "", entry, AV_DICT_IGNORE_SUFFIX)) && items.size() < kMaxMembers) {
        const std::string key = keyText(entry->key ? entry->key : "");
        auto value = textValue(entry->value ? entry->value : "", budget);
        if (!value || !budget.take(key.size())) continue;
        items.push_back(movieItem(format, key, "", value));
    }
}

// Demuxers a photo library's movies and audio come in. Playlists and
// concatenation formats are left out: they would open other files or URLs
// named inside the file.
constexpr const char* kAllowedDemuxers =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,mp3,wav,aiff,caf,matroska,webm,mpegts,mpegtsraw,flac,ogg,aac,asf,mpeg,dv,amr,w64";

/// The pixel size of the first video stream (an attached cover picture is
/// none) as it is shown: a stream turned a quarter turn by its display matrix
/// or its "rotate" tag has width and height swapped.
std::optional<std::pair<int64_t, int64_t>> displayedVideoSize(const AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        const AVStream* stream = context.streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const int64_t width = stream->codecpar->width, height = stream->codecpar->height;
        if (width <= 0 || height <= 0) continue;
        double degrees = 0;
        size_t matrixSize = 0;
        if (const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
            matrix && matrixSize >= 9 * sizeof(int32_t)) {
            int32_t values[9];
            std::memcpy(values, matrix, sizeof values);
            degrees = av_display_rotation_get(values);
        } else if (const AVDictionaryEntry* rotate = av_dict_get(stream->metadata, "rotate", nullptr, 0);
                   rotate && rotate->value) {
            std::from_chars(rotate->value, rotate->value + std::strlen(rotate->value), degrees);
        }
        const bool quarterTurn = std::isfinite(degrees) && std::abs(std::remainder(degrees, 180.0)) > 45.0;
        return quarterTurn ? std::pair(height, width) : std::pair(width, height);
    }
    return std::nullopt;
}

MetadataValue readMovie(const std::filesystem::path& file, const std::stop_token& stop) {
    Budget budget;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAllowedDemuxers, 0);
    AVFormatContext* opened = nullptr;
    // "file:" keeps a name such as "concat:a|b" or "http:..." a plain file.
    const std::string url = "file:" + std::filesystem::absolute(file).string();
    const int status = avformat_open_input(&opened, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) throw MediaReadError(ffmpegMessage(status));
    std::unique_ptr<AVFormatContext, FormatContextRelease> context(opened);
    if (const int info = avformat_find_stream_info(context.get(), nullptr); info < 0)
        throw MediaReadError(ffmpegMessage(info));

    checkStop(stop);
    MetadataValue duration = MetadataValue::null();
    if (context->duration != AV_NOPTS_VALUE && context->duration >= 0)
        duration = MetadataValue::number(double(context->duration) / AV_TIME_BASE);

    MetadataValue::Array items;
    appendTags(items, "format", context->metadata, budget);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        checkStop(stop);
        const AVStream* stream = context->streams[i];
        const std::string format = "stream:" + std::to_string(i);
        appendTags(items, format, stream->metadata, budget);
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) && stream->attached_pic.data &&
            stream->attached_pic.size > 0 && items.size() < kMaxMembers) {
            const AVCodecDescriptor* codec = avcodec_descriptor_get(stream->codecpar->codec_id);
            const std::string mime = codec && codec->mime_types && codec->mime_types[0] ? codec->mime_types[0] : "";
            items.push_back(movieItem(format, "attached_pic", mime,
                                      bytesValue(stream->attached_pic.data, size_t(stream->attached_pic.size),
                                                 budget)));
        }
    }
    for (unsigned i = 0; i < context->nb_chapters; ++i)
        appendTags(items, "chapter:" + std::to_string(i), context->chapters[i]->metadata, budget);

    MetadataValue::Object result{
        {"extractor", MetadataValue::string("AVFoundation")},
        {"durationSeconds", duration},
        {"items", MetadataValue::array(std::move(items))},
    };
    if (const auto size = displayedVideoSize(*context)) {
        result.emplace("pixelWidth", MetadataValue::integer(size->first));
        result.emplace("pixelHeight", MetadataValue::integer(size->second));
    }
    return MetadataValue::object(std::move(result));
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
            libraries();
            if (auto result = readImage(file, type, options.decodeProof, stop)) return std::move(*result);
        }
        if (isImage) throw CorruptFileError();  // never handed on to the movie reader
        if (isAudiovisual) {
            libraries();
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
    libraries();
    Exiv2::XmpData parsed;
    try {
        return Exiv2::XmpParser::decode(parsed, packet) == 0;
    } catch (...) {
        return false;
    }
}

} // namespace pelorin
