#include "PelorinMedia/Spatial/SpatialImageLibraries.h"

#include "PelorinMedia/Reading/MediaLibraries.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <vips/vips.h>

#include <cmath>
#include <stdexcept>

namespace pelorin {

namespace {

constexpr int workingSide = SpatialGrayImage::side;
constexpr float loweRatio = 0.8f;
constexpr std::uint64_t ransacSeed = 0x5EED;

/// Owns a libvips image reference.
struct SpatialVipsImage {
    SpatialVipsImage() = default;
    SpatialVipsImage(const SpatialVipsImage&) = delete;
    SpatialVipsImage& operator=(const SpatialVipsImage&) = delete;
    ~SpatialVipsImage() {
        if (image) g_object_unref(image);
    }
    ::VipsImage* image = nullptr;
};

struct OrbPrint final : SpatialFeaturePrint {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

const OrbPrint& orbPrintOf(const SpatialFeaturePrint& print) {
    const auto* orbPrint = dynamic_cast<const OrbPrint*>(&print);
    if (!orbPrint) throw std::invalid_argument("a feature print of another printer");
    return *orbPrint;
}

cv::Ptr<cv::ORB> makeOrb() {
    return cv::ORB::create(OrbFeaturePrinter::features, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
}

/// Matches that pass the ratio test both ways and choose each other, as
/// (photo keypoint, reference keypoint).
std::vector<std::pair<int, int>> mutualMatches(const OrbPrint& photo, const OrbPrint& reference) {
    if (photo.descriptors.rows < 2 || reference.descriptors.rows < 2) return {};
    const cv::BFMatcher matcher(cv::NORM_HAMMING);
    const auto best = [&](const cv::Mat& from, const cv::Mat& to) {
        std::vector<std::vector<cv::DMatch>> pairs;
        matcher.knnMatch(from, to, pairs, 2);
        std::vector<int> chosen(std::size_t(from.rows), -1);
        for (const auto& pair : pairs)
            if (pair.size() == 2 && pair[0].distance < loweRatio * pair[1].distance)
                chosen[std::size_t(pair[0].queryIdx)] = pair[0].trainIdx;
        return chosen;
    };
    const std::vector<int> forward = best(photo.descriptors, reference.descriptors);
    const std::vector<int> backward = best(reference.descriptors, photo.descriptors);
    std::vector<std::pair<int, int>> matches;
    for (std::size_t i = 0; i < forward.size(); ++i)
        if (forward[i] >= 0 && backward[std::size_t(forward[i])] == int(i)) matches.emplace_back(int(i), forward[i]);
    return matches;
}

} // namespace

std::optional<SpatialGrayImage> VipsSpatialDecoder::thumbnail(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || !reading::mediaLibraries().vipsReady) return std::nullopt;
    {
        SpatialVipsImage header;
        header.image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
        if (!header.image) {
            vips_error_clear();
            return std::nullopt;
        }
        const std::uint64_t pixels =
            std::uint64_t(vips_image_get_width(header.image)) * std::uint64_t(vips_image_get_height(header.image));
        if (pixels > maxPixels) return std::nullopt;
    }
    SpatialVipsImage thumb, flat, grey, bytesImage;
    if (vips_thumbnail_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &thumb.image, workingSide, "size",
                              VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    ::VipsImage* current = thumb.image;
    if (vips_image_hasalpha(current)) {
        if (vips_flatten(current, &flat.image, nullptr) != 0) return vips_error_clear(), std::nullopt;
        current = flat.image;
    }
    if (vips_colourspace(current, &grey.image, VIPS_INTERPRETATION_B_W, nullptr) != 0 ||
        vips_cast_uchar(grey.image, &bytesImage.image, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    SpatialGrayImage result;
    result.width = vips_image_get_width(bytesImage.image);
    result.height = vips_image_get_height(bytesImage.image);
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(bytesImage.image, &size);
    if (!memory) return vips_error_clear(), std::nullopt;
    const std::size_t bands = std::size_t(vips_image_get_bands(bytesImage.image));
    const auto* pixels = static_cast<const std::uint8_t*>(memory);
    result.pixels.resize(std::size_t(result.width) * std::size_t(result.height));
    for (std::size_t i = 0; i < result.pixels.size() && i * bands < size; ++i) result.pixels[i] = pixels[i * bands];
    g_free(memory);
    return result;
}

SpatialGrayImage VipsSpatialDecoder::workingImage(const SpatialGrayImage& thumbnail) {
    const cv::Mat from(thumbnail.height, thumbnail.width, CV_8U, const_cast<std::uint8_t*>(thumbnail.pixels.data()));
    SpatialGrayImage result;
    result.pixels.resize(std::size_t(workingSide) * workingSide);
    cv::Mat to(workingSide, workingSide, CV_8U, result.pixels.data());
    const bool shrinking = thumbnail.width >= workingSide && thumbnail.height >= workingSide;
    cv::resize(from, to, cv::Size(workingSide, workingSide), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_CUBIC);
    return result;
}

std::shared_ptr<const SpatialFeaturePrint> OrbFeaturePrinter::print(const SpatialGrayImage& image) {
    const cv::Mat gray(image.height, image.width, CV_8U, const_cast<std::uint8_t*>(image.pixels.data()));
    auto print = std::make_shared<OrbPrint>();
    makeOrb()->detectAndCompute(gray, cv::noArray(), print->keypoints, print->descriptors);
    return print;
}

float OrbFeaturePrinter::distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) {
    const double m = double(mutualMatches(orbPrintOf(photo), orbPrintOf(reference)).size());
    return float(1.0 - std::min(1.0, m / fullMatches));
}

std::optional<SpatialWarp> OrbImageRegistrar::registration(const SpatialPreparedImage& photo,
                                                           const SpatialPreparedImage& reference) {
    const OrbPrint& from = orbPrintOf(*photo.feature);
    const OrbPrint& to = orbPrintOf(*reference.feature);
    const auto matches = mutualMatches(from, to);
    if (matches.size() < std::size_t(minInliers)) return std::nullopt;
    std::vector<cv::Point2f> source, target;
    for (const auto& [i, j] : matches) {
        source.push_back(from.keypoints[std::size_t(i)].pt);
        target.push_back(to.keypoints[std::size_t(j)].pt);
    }
    cv::setRNGSeed(int(ransacSeed));
    std::vector<std::uint8_t> inliers;
    const cv::Mat h = cv::findHomography(source, target, cv::RANSAC, 3.0, inliers, 2000, 0.995);
    if (h.empty() || cv::countNonZero(inliers) < minInliers) return std::nullopt;
    // From top-down rows to bottom-up y: y' = 383 − y on both sides.
    const cv::Matx33d flip(1, 0, 0, 0, -1, workingSide - 1, 0, 0, 1);
    const cv::Matx33d w = flip * cv::Matx33d(h) * flip;
    const double scale = w(2, 2) != 0 ? w(2, 2) : 1.0;
    const auto at = [&](int r, int c) { return float(w(r, c) / scale); };
    return SpatialWarp{{at(0, 0), at(1, 0), at(2, 0)}, {at(0, 1), at(1, 1), at(2, 1)}, {at(0, 2), at(1, 2), at(2, 2)}};
}

} // namespace pelorin
