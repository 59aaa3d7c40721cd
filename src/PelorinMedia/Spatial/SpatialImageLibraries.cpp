/*
 * Turns picture bytes into a small grey thumbnail, stretches that to a square working image,
 * extracts ORB keypoints and descriptors, and compares two such prints. Distance and registration
 * both start from `mutualMatches`, which keeps the descriptor pairs that choose each other; the
 * first then weighs their number and spread, the second fits a homography through them. Match
 * indices point into the keypoint lists, so keypoints, descriptors and packed words must stay in
 * the same order. The only static kept here is the choice of counting routine, made on first use.
 */
#include "PelorinMedia/Spatial/SpatialImageLibraries.h"

#include "PelorinMedia/Reading/MediaLibraries.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <jpeglib.h>

namespace pelorin {

namespace {

constexpr int workingSide = SpatialGrayImage::side;
constexpr float loweRatio = 0.8f;
constexpr std::uint64_t ransacSeed = 0x5EED;
// 32 bytes are 256 bits, or four 64-bit words. The two constants must agree, because `print`
// copies this many bytes into an array of that many words.
constexpr int orbDescriptorBytes = 32;
constexpr std::size_t orbDescriptorWords = 4;

/// Owns a libvips image reference.
struct SpatialVipsImage {
    SpatialVipsImage() = default;
    // A copy would release the same reference twice.
    SpatialVipsImage(const SpatialVipsImage&) = delete;
    SpatialVipsImage& operator=(const SpatialVipsImage&) = delete;
    ~SpatialVipsImage() {
        // Null when the libvips call that should have filled it failed or was never reached.
        if (image) g_object_unref(image);
    }
    ::VipsImage* image = nullptr;
};

// Row r of `descriptors` and entry r of `keypoints` belong together. Word k of descriptor r is
// `words[k * count() + r]`.
struct OrbPrint final : SpatialFeaturePrint {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    /// The descriptors as four 64-bit words each, stored plane by plane
    /// (every descriptor's first word, then every second word, …) so that
    /// the matcher's counting vectorises.
    std::vector<std::uint64_t> words;
    int count() const { return int(words.size() / orbDescriptorWords); }
};

const OrbPrint& orbPrintOf(const SpatialFeaturePrint& print) {
    const auto* orbPrint = dynamic_cast<const OrbPrint*>(&print);
    // Only ORB prints can be compared here, so a print of another type throws instead of being
    // misread.
    if (!orbPrint) throw std::invalid_argument("a feature print of another printer");
    return *orbPrint;
}

cv::Ptr<cv::ORB> makeOrb() {
    // A new detector for each call, so threads share none. The 2 after the first level's 0 is the
    // number of points compared per descriptor bit; 3 or 4 would pack bits in pairs, and the plain
    // bit count used for distances would no longer fit.
    return cv::ORB::create(OrbFeaturePrinter::features, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
}

/// For each descriptor of one side, its nearest and second-nearest
/// distance to the other side's, and the nearest's index.
struct NearestTwo {
    std::vector<std::int32_t> best, second, index;
    // Real distances are at most 256, so the first one seen replaces the starting maximum.
    explicit NearestTwo(int count)
        : best(std::size_t(count), std::numeric_limits<std::int32_t>::max()),
          second(std::size_t(count), std::numeric_limits<std::int32_t>::max()), index(std::size_t(count), 0) {}
    /// The nearest's index when Lowe's ratio test passes (in the single
    /// precision a matcher reports distances in), else −1.
    int chosen(int at) const {
        const auto k = std::size_t(at);
        // With 40 as the second distance, a best of 30 passes (30 < 32) and 33 fails. Two equally
        // near candidates never pass, not even at distance 0, since 0 < 0 is false: an ambiguous
        // match is dropped.
        return float(best[k]) < loweRatio * float(second[k]) ? index[k] : -1;
    }
};

/// Fills both sides' nearest two over every pair of the `rows` descriptors
/// `a` and the `columns` ones `b` (both plane by plane), each distance
/// counted once.
/// Apart from the counting, every loop is branch-free so that it
/// vectorises. Built once more for processors with a vector popcount, with
/// AVX2 and with a popcount instruction (below): this is most of a match's
/// time.
[[gnu::always_inline]] inline void nearestBothWaysOn(
    const std::uint64_t* a, int rows, const std::uint64_t* b, int columns, NearestTwo& forward, NearestTwo& backward) {
    constexpr std::int32_t none = std::numeric_limits<std::int32_t>::max();
    // Holds one row of distances and is reused for each row, so memory grows with `columns` and
    // not with the number of pairs.
    std::vector<std::int32_t> distances(static_cast<std::size_t>(columns));
    std::int32_t* __restrict d = distances.data();
    // `__restrict` promises the compiler that these arrays do not overlap, so `forward` and
    // `backward` must be different objects.
    std::int32_t* __restrict best = backward.best.data();
    std::int32_t* __restrict second = backward.second.data();
    std::int32_t* __restrict index = backward.index.data();
    // One pointer for each plane. With 500 columns, the second word of descriptor 3 is `b[503]`,
    // which is `b1[3]`.
    const std::uint64_t* __restrict b0 = b;
    const std::uint64_t* __restrict b1 = b + columns;
    const std::uint64_t* __restrict b2 = b + 2 * std::size_t(columns);
    const std::uint64_t* __restrict b3 = b + 3 * std::size_t(columns);
    for (int i = 0; i < rows; ++i) {
        const std::uint64_t x0 = a[i], x1 = a[rows + i], x2 = a[2 * std::size_t(rows) + i],
                            x3 = a[3 * std::size_t(rows) + i];
        for (int j = 0; j < columns; ++j)
            d[j] = std::int32_t(__builtin_popcountll(x0 ^ b0[j]) + __builtin_popcountll(x1 ^ b1[j]) +
                                __builtin_popcountll(x2 ^ b2[j]) + __builtin_popcountll(x3 ^ b3[j]));
        std::int32_t rowBest = none;
        for (int j = 0; j < columns; ++j) rowBest = d[j] < rowBest ? d[j] : rowBest;
        // The minimum is found first as a value and then looked up, which keeps the loop above
        // branch-free. The search needs at least one column to end inside the buffer;
        // `mutualMatches` guarantees two. On a tie the lowest column wins.
        int rowIndex = 0;
        while (d[rowIndex] != rowBest) ++rowIndex;
        std::int32_t rowSecond = none;
        // Leaves out just the winning column, so a second column at the same distance becomes the
        // runner-up and makes the ratio test fail.
        for (int j = 0; j < columns; ++j) rowSecond = (j != rowIndex && d[j] < rowSecond) ? d[j] : rowSecond;
        forward.best[std::size_t(i)] = rowBest;
        forward.second[std::size_t(i)] = rowSecond;
        forward.index[std::size_t(i)] = rowIndex;
        // Updates each column's two nearest rows as the rows go by. `beaten` is the loser of the
        // new distance and the current best. With best 40 and second 60, a new 30 gives best 30
        // and second 40; a following 35 leaves the best and lowers the second to 35. The strict
        // comparison keeps the earliest row on a tie.
        for (int j = 0; j < columns; ++j) {
            const std::int32_t v = d[j], nearest = best[j];
            const std::int32_t beaten = v < nearest ? nearest : v;
            second[j] = beaten < second[j] ? beaten : second[j];
            index[j] = v < nearest ? i : index[j];
            best[j] = v < nearest ? v : nearest;
        }
    }
}

using NearestBothWays = void (*)(const std::uint64_t*, int, const std::uint64_t*, int, NearestTwo&, NearestTwo&);

// The attribute compiles the inlined body for these instructions. Running it on a processor
// without them would be an illegal instruction, so calls must go through `nearestBothWays`.
[[gnu::target("avx512f,avx512vpopcntdq")]] void nearestBothWaysVectorPopcount(
    const std::uint64_t* a, int rows, const std::uint64_t* b, int columns, NearestTwo& forward, NearestTwo& backward) {
    nearestBothWaysOn(a, rows, b, columns, forward, backward);
}

[[gnu::target("avx2,popcnt")]] void nearestBothWaysAvx2(const std::uint64_t* a, int rows, const std::uint64_t* b,
                                                        int columns, NearestTwo& forward, NearestTwo& backward) {
    nearestBothWaysOn(a, rows, b, columns, forward, backward);
}

[[gnu::target("popcnt")]] void nearestBothWaysPopcount(const std::uint64_t* a, int rows, const std::uint64_t* b,
                                                       int columns, NearestTwo& forward, NearestTwo& backward) {
    nearestBothWaysOn(a, rows, b, columns, forward, backward);
}

// Uses the build's baseline instructions, so it is the fallback when none of the processor checks
// succeeds.
void nearestBothWaysPlain(const std::uint64_t* a, int rows, const std::uint64_t* b, int columns, NearestTwo& forward,
                          NearestTwo& backward) {
    nearestBothWaysOn(a, rows, b, columns, forward, backward);
}

/// The best build of the counting for this processor, chosen once.
NearestBothWays nearestBothWays() {
    // Initialising a local static is thread-safe, so concurrent first calls still make one choice.
    static const NearestBothWays chosen = [] {
        __builtin_cpu_init();
        // Tested from the fastest down, because a processor with the wide instructions usually
        // reports the narrower ones too.
        if (__builtin_cpu_supports("avx512vpopcntdq")) return &nearestBothWaysVectorPopcount;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")) return &nearestBothWaysAvx2;
        if (__builtin_cpu_supports("popcnt")) return &nearestBothWaysPopcount;
        return &nearestBothWaysPlain;
    }();
    return chosen;
}

/// Matches that pass the ratio test both ways and choose each other, as
/// (photo keypoint, reference keypoint). One pass over every pair of
/// descriptors finds both directions' two nearest, so the Hamming distances
/// are computed once rather than once for each direction.
std::vector<std::pair<int, int>> mutualMatches(const OrbPrint& photo, const OrbPrint& reference) {
    // The ratio test needs a runner-up. With a single descriptor the second distance would stay at
    // its starting maximum and any match would pass.
    if (photo.count() < 2 || reference.count() < 2) return {};
    const std::vector<std::uint64_t>& a = photo.words;
    const std::vector<std::uint64_t>& b = reference.words;
    const int rows = photo.count(), columns = reference.count();
    NearestTwo forward(rows), backward(columns);
    nearestBothWays()(a.data(), rows, b.data(), columns, forward, backward);
    std::vector<std::pair<int, int>> matches;
    for (int i = 0; i < rows; ++i) {
        const int j = forward.chosen(i);
        // The sign is tested first, because −1 would index out of range in `backward`. Requiring
        // the choice to be mutual means no keypoint of either side appears in two pairs.
        if (j >= 0 && backward.chosen(j) == i) matches.emplace_back(i, j);
    }
    return matches;
}

bool isJpeg(std::span<const std::uint8_t> bytes) {
    return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// `manager` must stay the first member: libjpeg hands back a pointer to it, and `spatialJpegExit`
// casts that to the whole struct.
struct SpatialJpegError {
    jpeg_error_mgr manager;
    std::jmp_buf exit;
};

// libjpeg's default handler ends the process, and this one may not return either. It jumps back to
// the `setjmp` in `jpegDecodeGrey`, so it is valid only while that call is running.
[[noreturn]] void spatialJpegExit(j_common_ptr info) {
    std::longjmp(reinterpret_cast<SpatialJpegError*>(info->err)->exit, 1);
}

// By default libjpeg prints warnings to stderr. Here they are dropped and decoding goes on.
void spatialJpegMessage(j_common_ptr, int) {}

/// Decodes the luminance alone, at the smallest of 1/1, 1/2, 1/4 and 1/8
/// whose longer side still reaches the thumbnail's, into `pixels` (sized
/// here). Kept apart so that no object with a destructor lives in a frame
/// the error exit jumps over.
bool jpegDecodeGrey(jpeg_decompress_struct& info, SpatialJpegError& error, const std::uint8_t* data,
                    std::size_t size, std::uint8_t* (*allocate)(void*, std::size_t, std::size_t), void* target) {
    // Must come before the first libjpeg call that can fail. It returns 0 when set and 1 when an
    // error jumps back here.
    if (setjmp(error.exit) != 0) return false;
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) return false;
    const unsigned longer = std::max(info.image_width, info.image_height);
    // A longer side of 4000 goes to 1/8, as 500 still reaches 384. A side of 2000 stops at 1/4,
    // since 1/8 would leave only 250.
    info.scale_num = 1;
    info.scale_denom = 1;
    while (info.scale_denom < 8 && longer / (info.scale_denom * 2) >= unsigned(workingSide)) info.scale_denom *= 2;
    // Set after the header is read, which fills in the defaults, and before decompression starts.
    // A colour space libjpeg cannot turn into grey raises an error and ends in the jump above.
    info.out_color_space = JCS_GRAYSCALE;
    if (!jpeg_start_decompress(&info) || info.output_components != 1) return false;
    // The output size is known only once decompression has started, so the buffer is requested
    // here through the caller's callback.
    std::uint8_t* pixels = allocate(target, info.output_width, info.output_height);
    while (info.output_scanline < info.output_height) {
        // libjpeg advances `output_scanline` itself. The arithmetic assumes rows without padding,
        // which a newly created `cv::Mat` provides.
        JSAMPROW row = pixels + std::size_t(info.output_scanline) * info.output_width;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
    }
    jpeg_finish_decompress(&info);
    return true;
}

/// The upright thumbnail of a JPEG file by libjpeg, which can leave the
/// colour out: libvips always decodes all three channels, and that was most
/// of a match's time. Nothing when libjpeg cannot read it in grey (the
/// caller then goes through libvips).
std::optional<SpatialGrayImage> jpegThumbnail(std::span<const std::uint8_t> bytes, int orientation) {
    // Lives in this frame, which the error jump does not skip, so its destructor runs whether
    // decoding succeeds or fails.
    cv::Mat decoded;
    jpeg_decompress_struct info{};
    SpatialJpegError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = spatialJpegExit;
    error.manager.emit_message = spatialJpegMessage;
    const auto allocate = [](void* target, std::size_t width, std::size_t height) {
        auto& mat = *static_cast<cv::Mat*>(target);
        mat.create(int(height), int(width), CV_8U);
        return mat.data;
    };
    const bool decodes = jpegDecodeGrey(info, error, bytes.data(), bytes.size(), allocate, &decoded);
    // Runs after success and failure alike; `info` began zeroed, so it also holds if creation
    // itself failed. The image dimensions read below stay in the struct.
    jpeg_destroy_decompress(&info);
    if (!decodes || decoded.empty()) return std::nullopt;

    // Turned upright first, by the orientation tag, then fitted into the
    // thumbnail's square and never enlarged.
    cv::Mat upright;
    // Values 5 and 7 are mirrored as well as turned: a transpose flips over the main diagonal, and
    // a further half turn makes that the other diagonal. Value 1 and unknown values share the
    // decoded pixels without a copy.
    switch (orientation) {
    case 2: cv::flip(decoded, upright, 1); break;
    case 3: cv::rotate(decoded, upright, cv::ROTATE_180); break;
    case 4: cv::flip(decoded, upright, 0); break;
    case 5: cv::transpose(decoded, upright); break;
    case 6: cv::rotate(decoded, upright, cv::ROTATE_90_CLOCKWISE); break;
    case 7:
        cv::transpose(decoded, upright);
        cv::rotate(upright, upright, cv::ROTATE_180);
        break;
    case 8: cv::rotate(decoded, upright, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: upright = decoded;
    }
    // Sized from the file's full dimensions, not the reduced decode. A 4000 × 3000 picture with
    // orientation 6 is decoded at 500 × 375, turned to 375 × 500 and resized to 288 × 384.
    const double full = std::max(info.image_width, info.image_height);
    const double scale = std::min(1.0, double(workingSide) / full);
    const bool turned = orientation >= 5 && orientation <= 8;
    const double fullWidth = turned ? info.image_height : info.image_width;
    const double fullHeight = turned ? info.image_width : info.image_height;
    // A very narrow picture could round to 0, so each side is at least 1: 10000 × 5 becomes 384 ×
    // 1.
    const cv::Size size(std::max(1, int(std::lround(fullWidth * scale))), std::max(1, int(std::lround(fullHeight * scale))));
    SpatialGrayImage result;
    result.width = size.width;
    result.height = size.height;
    result.pixels.resize(std::size_t(size.width) * std::size_t(size.height));
    // Wraps the result's own memory. Size and type must match what OpenCV writes, or it would
    // allocate another buffer and leave `result` untouched.
    cv::Mat to(size, CV_8U, result.pixels.data());
    if (upright.size() == size)
        upright.copyTo(to);
    else
        cv::resize(upright, to, size, 0, 0, cv::INTER_AREA);
    return result;
}

} // namespace

// A header pass first checks the pixel count and tries the grey JPEG route; whatever that cannot
// deliver goes through the libvips pipeline. Failures give nothing, and the holders release their
// images on every return.
std::optional<SpatialGrayImage> VipsSpatialDecoder::thumbnail(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !reading::mediaLibraries().vipsReady) return std::nullopt;
    {
        SpatialVipsImage header;
        // Reads the header and leaves the pixels undecoded. libvips does not copy the buffer, so
        // `bytes` must outlive the image.
        header.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        if (!header.image) {
            // libvips collects messages in a shared error buffer, where this one would otherwise
            // turn up in a later report.
            vips_error_clear();
            return std::nullopt;
        }
        // Widened before multiplying: 50,000 × 50,000 is 2.5 billion, too much for a 32-bit int.
        const std::uint64_t pixels =
            std::uint64_t(vips_image_get_width(header.image)) * std::uint64_t(vips_image_get_height(header.image));
        if (pixels > maxPixels) return std::nullopt;
        if (isJpeg(bytes))
            if (auto grey = jpegThumbnail(bytes, vips_image_get_orientation(header.image))) return grey;
    }
    SpatialVipsImage thumb, flat, grey, bytesImage;
    // The one side given bounds both width and height, and the size option prevents enlarging.
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &thumb.image, workingSide, "size",
                              VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    ::VipsImage* current = thumb.image;
    // Done before the grey conversion, so colours hidden under transparent pixels do not reach the
    // result.
    if (vips_image_hasalpha(current)) {
        if (vips_flatten(current, &flat.image, nullptr) != 0) return vips_error_clear(), std::nullopt;
        current = flat.image;
    }
    // The cast ensures one byte per sample, which the copy below relies on.
    if (vips_colourspace(current, &grey.image, VIPS_INTERPRETATION_B_W, nullptr) != 0 ||
        vips_cast_uchar(grey.image, &bytesImage.image, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    SpatialGrayImage result;
    result.width = vips_image_get_width(bytesImage.image);
    result.height = vips_image_get_height(bytesImage.image);
    std::size_t size = 0;
    // libvips works lazily, so damaged pixel data may show up only here. The returned memory
    // belongs to the caller and is released with `g_free`.
    void* memory = vips_image_write_to_memory(bytesImage.image, &size);
    if (!memory) return vips_error_clear(), std::nullopt;
    const std::size_t bands = std::size_t(vips_image_get_bands(bytesImage.image));
    const auto* pixels = static_cast<const std::uint8_t*>(memory);
    result.pixels.resize(std::size_t(result.width) * std::size_t(result.height));
    // Takes the first band of each pixel by stepping over the others, and stops at the end of the
    // buffer.
    for (std::size_t i = 0; i < result.pixels.size() && i * bands < size; ++i) result.pixels[i] = pixels[i * bands];
    g_free(memory);
    return result;
}

// Stretches to the square without keeping proportions, so 288 × 384 is widened to 384 × 384.
SpatialGrayImage VipsSpatialDecoder::workingImage(const SpatialGrayImage& thumbnail) {
    const cv::Mat from(thumbnail.height, thumbnail.width, CV_8U, const_cast<std::uint8_t*>(thumbnail.pixels.data()));
    SpatialGrayImage result;
    result.pixels.resize(std::size_t(workingSide) * workingSide);
    cv::Mat to(workingSide, workingSide, CV_8U, result.pixels.data());
    // Averaging areas suits shrinking; if either side has to grow, cubic interpolation is used.
    const bool shrinking = thumbnail.width >= workingSide && thumbnail.height >= workingSide;
    cv::resize(from, to, cv::Size(workingSide, workingSide), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
    return result;
}

std::shared_ptr<const SpatialFeaturePrint> OrbFeaturePrinter::print(const SpatialGrayImage& image) {
    const cv::Mat gray(image.height, image.width, CV_8U, const_cast<std::uint8_t*>(image.pixels.data()));
    auto print = std::make_shared<OrbPrint>();
    // A picture without detail yields no descriptors. Its print is still valid, and
    // `mutualMatches` finds nothing in it.
    makeOrb()->detectAndCompute(gray, cv::noArray(), print->keypoints, print->descriptors);
    if (print->descriptors.rows > 0 &&
        (print->descriptors.type() != CV_8U || print->descriptors.cols != orbDescriptorBytes))
        throw std::runtime_error("ORB gave descriptors of an unexpected shape");
    print->words.resize(std::size_t(print->descriptors.rows) * orbDescriptorWords);
    const auto count = std::size_t(print->descriptors.rows);
    for (std::size_t r = 0; r < count; ++r) {
        std::uint64_t descriptor[orbDescriptorWords];
        std::memcpy(descriptor, print->descriptors.ptr(int(r)), orbDescriptorBytes);
        // Turns rows into planes: with 500 descriptors, word 2 of descriptor 7 goes to
        // `words[1007]`. Byte order does not matter, as only differing bits are counted.
        for (std::size_t k = 0; k < orbDescriptorWords; ++k) print->words[k * count + r] = descriptor[k];
    }
    return print;
}

double OrbFeaturePrinter::coverage(const std::vector<SpatialKeypoint>& keypoints,
                                   const std::vector<SpatialKeypoint>& matched) {
    if (keypoints.empty()) return 0;
    // Compares squared distances to avoid a root. The limit is 32² = 1024, so offsets of 20 and 24
    // (976) count as covered.
    constexpr float reach = float(coverageReach) * float(coverageReach);
    std::size_t near = 0;
    for (const SpatialKeypoint& k : keypoints)
        near += std::any_of(matched.begin(), matched.end(), [&](const SpatialKeypoint& m) {
            const float dx = k.x - m.x, dy = k.y - m.y;
            return dx * dx + dy * dy <= reach;
        });
    return double(near) / double(keypoints.size());
}

double OrbFeaturePrinter::distanceOf(std::size_t matches, double coverage) {
    // Coverage of one half or less gives 0, and so distance 1 however many matches there are. For
    // 80 matches covering 0.7 this is 0.5, and the distance is 1 − 0.8 · 0.25 = 0.8.
    const double beyondHalf = std::clamp((coverage - 0.5) / (fullCoverage - 0.5), 0.0, 1.0);
    return 1.0 - std::min(1.0, double(matches) / fullMatches) * beyondHalf * beyondHalf;
}

std::size_t OrbFeaturePrinter::matchCount(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) {
    return mutualMatches(orbPrintOf(photo), orbPrintOf(reference)).size();
}

// Not symmetric: coverage is measured over the photo's keypoints, so swapping the arguments can
// change the result. A photo without keypoints gets distance 1.
float OrbFeaturePrinter::distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) {
    const OrbPrint& from = orbPrintOf(photo);
    const auto matches = mutualMatches(from, orbPrintOf(reference));
    std::vector<SpatialKeypoint> keypoints, matched;
    keypoints.reserve(from.keypoints.size());
    for (const cv::KeyPoint& k : from.keypoints) keypoints.push_back({k.pt.x, k.pt.y});
    matched.reserve(matches.size());
    for (const auto& [i, j] : matches) matched.push_back(keypoints[std::size_t(i)]);
    return float(distanceOf(matches.size(), coverage(keypoints, matched)));
}

std::optional<SpatialWarp> OrbImageRegistrar::registration(const SpatialPreparedImage& photo,
                                                           const SpatialPreparedImage& reference) {
    const OrbPrint& from = orbPrintOf(*photo.feature);
    const OrbPrint& to = orbPrintOf(*reference.feature);
    const auto matches = mutualMatches(from, to);
    // Fewer matches could never reach the required inliers, and `findHomography` needs at least
    // four points.
    if (matches.size() < std::size_t(minInliers)) return std::nullopt;
    std::vector<cv::Point2f> source, target;
    for (const auto& [i, j] : matches) {
        // Photo points are the source and reference points the target, so the warp maps photo to
        // reference.
        source.push_back(from.keypoints[std::size_t(i)].pt);
        target.push_back(to.keypoints[std::size_t(j)].pt);
    }
    cv::setRNGSeed(int(ransacSeed));
    std::vector<std::uint8_t> inliers;
    // A match is an inlier when its mapped point lands within 3 pixels of the target. The search
    // stops after 2000 rounds or at 99.5% confidence.
    const cv::Mat h = cv::findHomography(source, target, cv::RANSAC, 3.0, inliers, 2000, 0.995);
    if (h.empty() || cv::countNonZero(inliers) < minInliers) return std::nullopt;
    // From top-down rows to bottom-up y: y' = 383 − y on both sides.
    const cv::Matx33d flip(1, 0, 0, 0, -1, workingSide - 1, 0, 0, 1);
    // The flip is its own inverse: it converts to top-down, the homography applies, and it
    // converts back. A shift of 10 rows down takes bottom-up y = 100 to 283, then 293, then 90.
    const cv::Matx33d w = flip * cv::Matx33d(h) * flip;
    // A homography is defined up to scale, so dividing makes the last element 1; a zero there is
    // left undivided.
    const double scale = w(2, 2) != 0 ? w(2, 2) : 1.0;
    const auto at = [&](int r, int c) { return float(w(r, c) / scale); };
    // Each inner group is one column of the matrix, not a row.
    return SpatialWarp{{at(0, 0), at(1, 0), at(2, 0)}, {at(0, 1), at(1, 1), at(2, 1)}, {at(0, 2), at(1, 2), at(2, 2)}};
}

} // namespace pelorin
