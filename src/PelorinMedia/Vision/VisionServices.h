#pragma once
// What the on-device analysis asks of image understanding, behind one
// interface so the engine runs the same with the local stand-ins and with
// fakes: a picture decoded once, three requests over it (text lines,
// classification labels, a face count), and a 64-bit difference hash.
//
// Everything runs on this computer; nothing is sent anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin {

/// 8-bit RGB, rows from the top, no padding.
struct RasterImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

struct Classification {
    std::string identifier;
    float confidence = 0;  ///< 0 … 1

    friend bool operator==(const Classification&, const Classification&) = default;
};

struct VisionObservations {
    std::vector<std::string> textLines;            ///< best reading of each line, in reading order
    std::vector<Classification> classifications;  ///< most confident first
    int faceCount = 0;
};

/// A request over a decoded picture failed as a whole.
class VisionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class VisionAnalyzer {
public:
    virtual ~VisionAnalyzer() = default;
    /// The picture in an encoded file (JPEG, PNG); nothing when the bytes hold
    /// none this decoder reads.
    virtual std::optional<RasterImage> decode(std::span<const std::uint8_t> encoded) = 0;
    /// Text, labels and faces of one picture, all or nothing. Throws
    /// VisionError.
    virtual VisionObservations perform(const RasterImage& image) = 0;
    /// The difference hash of the picture shrunk to 9 × 8 grey pixels;
    /// nothing for an empty picture.
    virtual std::optional<std::uint64_t> perceptualHash(const RasterImage& image) = 0;
};

} // namespace pelorin
