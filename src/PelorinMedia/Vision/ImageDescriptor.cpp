/*
 * Turns a picture into a vector that can be compared with others, and finds the colours that fill
 * it. Both paths start in `hsvOf`, which checks the raster and squeezes it to a fixed square
 * whatever its shape, so pixel counts mean the same for every picture. `describe` fills the
 * vector's front from colour bins and its tail from a separate grey copy, normalising each part
 * before weighting it. Vectors are comparable only when made with the same sizes, bins and
 * weights.
 */
#include "PelorinMedia/Vision/ImageDescriptor.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace pelorin::ImageDescriptor {

namespace {

constexpr int kColourSide = 64;
constexpr int kLayoutSide = 32;
// The band squared, less the constant term, must equal `kLayoutTerms` (8 × 8 - 1 = 63), or
// `describe` writes past its vector or leaves part of it unset.
constexpr int kLayoutBand = 8;
// Roots, because a dot product multiplies each weight by itself: the result is 0.65 of the colour
// cosine plus 0.35 of the layout cosine.
const float kColourWeight = std::sqrt(0.65f);
const float kLayoutWeight = std::sqrt(0.35f);

// The matrix borrows the raster's bytes: it must not outlive `image`, and the `const_cast` holds
// only while nobody writes through it.
cv::Mat asMat(const RasterImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgb.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3)
        throw VisionError("The picture to describe is malformed.");
    return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
}

cv::Mat shrunk(const cv::Mat& source, int side) {
    cv::Mat out;
    // Area averaging is used only if neither side has to grow: a 100 × 20 picture going to 64 × 64
    // is interpolated instead.
    const bool shrinking = source.cols >= side && source.rows >= side;
    cv::resize(source, out, cv::Size(side, side), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

cv::Mat hsvOf(const RasterImage& image) {
    cv::Mat hsv;
    cv::cvtColor(shrunk(asMat(image), kColourSide), hsv, cv::COLOR_RGB2HSV);
    return hsv;
}

void normalise(std::span<float> values) {
    const double length =
        std::sqrt(std::accumulate(values.begin(), values.end(), 0.0, [](double sum, float v) { return sum + double(v) * v; }));
    // A part that is all zeros stays so instead of being divided by zero.
    if (length <= 0) return;
    for (float& v : values) v = static_cast<float>(v / length);
}

// `count` must stay last, as it sizes the tables, and the order must match `kColourNames`.
enum class Colour { red, orange, yellow, green, blue, purple, pink, brown, black, white, grey, count };

constexpr std::array<const char*, static_cast<std::size_t>(Colour::count)> kColourNames{
    "red", "orange", "yellow", "green", "blue", "purple", "pink", "brown", "black", "white", "grey"};

/// OpenCV's 8-bit hue runs 0 … 179 (degrees halved).
Colour colourOf(int hue, int saturation, int value) {
    // Darkness and lack of colour are tested before hue, which says little about such pixels. Red
    // lies at both ends of the hue scale, hence the two-sided test; at hue 5 and saturation 200, a
    // value of 120 is brown and 180 is red.
    if (value < 50) return Colour::black;
    if (saturation < 40) return value > 200 ? Colour::white : Colour::grey;
    if (hue < 8 || hue >= 170) return value < 140 ? Colour::brown : Colour::red;
    if (hue < 20) return value < 140 ? Colour::brown : Colour::orange;
    if (hue < 33) return Colour::yellow;
    if (hue < 85) return Colour::green;
    if (hue < 130) return Colour::blue;
    if (hue < 150) return Colour::purple;
    return Colour::pink;
}

} // namespace

std::vector<float> describe(const RasterImage& image) {
    std::vector<float> out(kLength, 0.0f);
    const cv::Mat hsv = hsvOf(image);
    for (int y = 0; y < hsv.rows; ++y) {
        const std::uint8_t* row = hsv.ptr<std::uint8_t>(y);
        for (int x = 0; x < hsv.cols; ++x) {
            // Hue 100, saturation 130 and value 200 fall in steps 4, 1 and 2, which is bin (4 × 3
            // + 1) × 3 + 2 = 41. The top steps 7, 2 and 2 give 71, the last bin.
            const int h = std::min(7, row[3 * x] * 8 / 180);
            const int s = std::min(2, row[3 * x + 1] * 3 / 256);
            const int v = std::min(2, row[3 * x + 2] * 3 / 256);
            out[static_cast<std::size_t>((h * 3 + s) * 3 + v)] += 1.0f;
        }
    }
    // The square root keeps one large flat area from deciding the match alone.
    for (std::size_t i = 0; i < kHistogramBins; ++i) out[i] = std::sqrt(out[i]);
    normalise(std::span(out).first(kHistogramBins));

    cv::Mat gray, grayFloat, frequencies;
    cv::cvtColor(shrunk(asMat(image), kLayoutSide), gray, cv::COLOR_RGB2GRAY);
    gray.convertTo(grayFloat, CV_32F, 1.0 / 255.0);
    cv::dct(grayFloat, frequencies);
    std::size_t at = kHistogramBins;
    // The skipped term at (0, 0) carries the average brightness, so pictures that differ only by
    // an even shift in grey level keep the same layout part.
    for (int v = 0; v < kLayoutBand; ++v)
        for (int u = 0; u < kLayoutBand; ++u)
            if (u != 0 || v != 0) out[at++] = frequencies.at<float>(v, u);
    normalise(std::span(out).subspan(kHistogramBins));
    // Colour decides a little more than layout: weighted so, the scenes of
    // the generated test library separate best (their loosest links within
    // a scene against their closest pairs across scenes). The squares of
    // the weights add up to 1, so the whole keeps length 1.
    for (std::size_t i = 0; i < kLength; ++i) out[i] *= i < kHistogramBins ? kColourWeight : kLayoutWeight;
    return out;
}

std::vector<std::string> dominantColours(const RasterImage& image) {
    const cv::Mat hsv = hsvOf(image);
    std::array<int, static_cast<std::size_t>(Colour::count)> counts{};
    for (int y = 0; y < hsv.rows; ++y) {
        const std::uint8_t* row = hsv.ptr<std::uint8_t>(y);
        for (int x = 0; x < hsv.cols; ++x) ++counts[static_cast<std::size_t>(colourOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]))];
    }
    std::vector<std::size_t> order(counts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indices are sorted rather than counts, so the names can still be looked up; equal counts
    // keep the order of the enum.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
    const int total = static_cast<int>(hsv.total());
    std::vector<std::string> names;
    for (std::size_t index : order) {
        // Of 4096 pixels a colour needs 512, as 511 × 8 = 4088 falls short. The counts descend, so
        // the first one below the limit ends the search.
        if (names.size() == 3 || counts[index] * 8 < total) break;
        names.emplace_back(kColourNames[index]);
    }
    return names;
}

// For two results of `describe` the value runs from about -0.35 to 1: colour bins are not
// negative, but layout terms can oppose each other.
float similarity(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

} // namespace pelorin::ImageDescriptor
