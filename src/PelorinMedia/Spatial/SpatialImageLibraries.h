#pragma once
// The real services of the spatial image matcher:
//
// - VipsSpatialDecoder: libvips' thumbnail (shrink-on-load, the EXIF
//   orientation applied, HEIC through libheif, never enlarged), flattened
//   onto black and turned grey, refusing pictures of more than 200
//   megapixels before decoding; then OpenCV's resize onto 384 × 384. A JPEG
//   is decoded by libjpeg instead, its luminance alone at up to an eighth of
//   its size (libvips would decode the colour too, most of a match's time),
//   and turned by the orientation libvips read from its header; libvips
//   still reads what libjpeg cannot give in grey.
// - OrbFeaturePrinter: ORB at fixed parameters. Two prints are compared by
//   the m matches that pass Lowe's ratio test in both directions and pick
//   each other, and by how much of the photo they cover: the share c of
//   the photo's keypoints within 32 pixels of a matched one. The distance
//   is 1 − min(1, m / 100) · q², where q = (c − ½) / 0.4 held to 0..1: 0
//   for identical pictures, near 1 for unrelated ones. A count alone cannot
//   tell a view from its neighbour 30 degrees away: that one shares half
//   the field of view and can keep as many matches as a crop of the view
//   itself, but they all lie in one half of the photo, so only coverage
//   beyond one half counts. The Hamming distances of each pair of
//   descriptors are counted once for both directions, with the processor's
//   popcount (vector popcount, AVX2 or none, chosen at run time).
// - OrbImageRegistrar: the same matches fed to a RANSAC homography (seeded
//   per call, so a registration is repeatable); fewer than 12 inliers gives
//   no registration. The homography is turned into bottom-up working-image
//   coordinates and column form.
//
// Stateless; any thread. OpenCV stays inside the sources.

#include "PelorinMedia/Spatial/SpatialImageServices.h"

namespace pelorin {

class VipsSpatialDecoder final : public SpatialImageDecoder {
public:
    static constexpr std::uint64_t maxPixels = 200'000'000;
    std::optional<SpatialGrayImage> thumbnail(std::span<const std::uint8_t> bytes) override;
    SpatialGrayImage workingImage(const SpatialGrayImage& thumbnail) override;
};

/// A keypoint's position in the working image, pixels from the top left.
struct SpatialKeypoint {
    float x = 0;
    float y = 0;
};

class OrbFeaturePrinter final : public SpatialFeaturePrinter {
public:
    static constexpr int features = 500;
    /// m₀: this many matches or more count in full. Calibrated on rendered
    /// rooms: a view moved 0.25 m and turned 6 degrees, rolled 20 degrees,
    /// relit or cropped to 90% keeps 120 to 500 matches, a crop to 75% 70 to
    /// 120, and a view 30 degrees away up to about 120 as well, which only
    /// coverage tells apart.
    static constexpr double fullMatches = 100;
    /// A keypoint this close to a matched one (pixels) counts as covered.
    static constexpr double coverageReach = 32;
    /// Coverage from this share up counts in full: the same view, changed,
    /// covers 0.85 to 1 of the photo (a crop to 60% from 0.65); a view 30
    /// degrees away 0.1 to 0.8.
    static constexpr double fullCoverage = 0.9;

    std::shared_ptr<const SpatialFeaturePrint> print(const SpatialGrayImage& image) override;
    float distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) override;

    /// The number of mutual ratio-test matches between two prints of this printer.
    static std::size_t matchCount(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference);
    /// The share of `keypoints` within `coverageReach` of one of `matched`; 0 without keypoints.
    static double coverage(const std::vector<SpatialKeypoint>& keypoints, const std::vector<SpatialKeypoint>& matched);
    /// The distance for `matches` mutual matches covering `coverage` of the photo.
    static double distanceOf(std::size_t matches, double coverage);
};

class OrbImageRegistrar final : public SpatialImageRegistrar {
public:
    static constexpr int minInliers = 12;
    std::optional<SpatialWarp> registration(const SpatialPreparedImage& photo,
                                            const SpatialPreparedImage& reference) override;
};

/// The three real services together, for a matcher that lives as long.
struct SpatialImageLibraries {
    VipsSpatialDecoder decoder;
    OrbFeaturePrinter printer;
    OrbImageRegistrar registrar;
};

} // namespace pelorin
