#pragma once
// What the spatial image matcher asks of image libraries, behind three
// small interfaces so that its own logic (size and texture checks,
// shortlisting, verifying a registration) runs the same with the real
// services and with fakes:
//
// - a decoder: the first picture of an encoded file, turned upright and
//   shrunk so its longer side is at most 384 pixels, in grey; then that
//   thumbnail stretched over the 384 × 384 working image;
// - a feature printer: a compact description of a working image and a
//   distance between two (0 for identical pictures, smaller is more alike);
// - a registrar: the homography that carries the photo's working image onto
//   a reference's.
//
// Working-image coordinates: x from the left edge, y from the bottom edge;
// pixel (x, y) is byte (383 − y) × 384 + x. Implementations say their own
// thread-safety; the matcher calls them from one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace pelorin {

/// A grey picture, row by row from the top, one byte a pixel.
struct SpatialGrayImage {
    static constexpr int side = 384;
    int width = side;
    int height = side;
    std::vector<std::uint8_t> pixels;
};

/// A feature print; what it holds is its printer's business.
class SpatialFeaturePrint {
public:
    virtual ~SpatialFeaturePrint() = default;
};

/// A 3 × 3 single-precision warp given as three columns: the point (x, y)
/// maps to p = x·c0 + y·c1 + c2, then (p.x / p.z, p.y / p.z).
struct SpatialWarp {
    std::array<float, 3> c0{1, 0, 0}, c1{0, 1, 0}, c2{0, 0, 1};
    friend bool operator==(const SpatialWarp&, const SpatialWarp&) = default;
};

/// One working image with its print, as the matcher keeps it.
struct SpatialPreparedImage {
    SpatialGrayImage gray; ///< 384 × 384
    std::shared_ptr<const SpatialFeaturePrint> feature;
};

class SpatialImageDecoder {
public:
    virtual ~SpatialImageDecoder() = default;
    /// The upright, shrunk grey thumbnail of the file's first picture;
    /// nothing when the bytes hold no picture it can read.
    virtual std::optional<SpatialGrayImage> thumbnail(std::span<const std::uint8_t> bytes) = 0;
    /// The thumbnail resampled over the whole 384 × 384 square (the aspect
    /// ratio is not kept).
    virtual SpatialGrayImage workingImage(const SpatialGrayImage& thumbnail) = 0;
};

class SpatialFeaturePrinter {
public:
    virtual ~SpatialFeaturePrinter() = default;
    /// The print of a working image; null when the image yields none. Other
    /// failures are thrown and reach the matcher's caller.
    virtual std::shared_ptr<const SpatialFeaturePrint> print(const SpatialGrayImage& image) = 0;
    /// The distance from `photo` to `reference`; throws when they cannot be
    /// compared.
    virtual float distance(const SpatialFeaturePrint& photo, const SpatialFeaturePrint& reference) = 0;
};

class SpatialImageRegistrar {
public:
    virtual ~SpatialImageRegistrar() = default;
    /// The warp from the photo's working image to the reference's, or nothing
    /// when the request gives no result. Throws when the request fails.
    virtual std::optional<SpatialWarp> registration(const SpatialPreparedImage& photo,
                                                     const SpatialPreparedImage& reference) = 0;
};

} // namespace pelorin
