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
// - OrbFeaturePrinter: ORB at fixed parameters. The distance between two
//   prints is 1 − min(1, m / 120) over the m matches that pass Lowe's ratio
//   test in both directions and pick each other: 0 for identical pictures,
//   near 1 for unrelated ones. The Hamming distances of each pair of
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

class OrbFeaturePrinter final : public SpatialFeaturePrinter {
public:
    static constexpr int features = 500;
    /// m₀: this many matches or more is distance 0. Calibrated on rendered
    /// rooms: a view moved 0.2 m and turned 5 degrees, or cropped to 80% and
    /// brightened, keeps about 95 to 140 matches, a crop to 75% 60 to 90; a
    /// view 30 degrees away keeps up to about 87, so neighbouring views are
    /// told apart by rank and by the overlap of their registration rather
    /// than by the 0.45 cut.
    static constexpr double fullMatches = 120;
    std::shared_ptr<const SpatialFeaturePrint> print(const SpatialGrayImage& image) override;
    float distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) override;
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
