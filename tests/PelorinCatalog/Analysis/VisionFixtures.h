#pragma once
// Pictures for the analysis suites that use this computer's own vision:
// generated scenes as RGB, their JPEG bytes, mirrored and pasted variants,
// and the public-domain face portrait from the test-fixture cache.

#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

namespace pelorin::test {

/// The public-domain astronaut portrait (512 × 512 PNG) that
/// `scripts/fetch-face-fixture` puts in the test-fixture cache; nothing when
/// it is absent or not the pinned file.
inline std::optional<std::string> facePortrait() {
    namespace fs = std::filesystem;
    fs::path file;
    if (const char* set = std::getenv("PELORIN_FACE_FIXTURE")) {
        file = set;
    } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache) {
        file = fs::path(cache) / "pelorin-test-fixtures" / "astronaut.png";
    } else if (const char* home = std::getenv("HOME")) {
        file = fs::path(home) / ".cache" / "pelorin-test-fixtures" / "astronaut.png";
    }
    if (file.empty() || !fs::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (crypto::sha256Hex(bytes) != "88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5") return std::nullopt;
    return bytes;
}

inline std::string jpegOf(const ThumbnailImage& image, double quality) {
    const auto bytes = Thumbnailer::encodeJPEG(image, quality);
    return {bytes.begin(), bytes.end()};
}

/// The generated still of `seed` (its scene is the seed's remainder by 7).
inline ThumbnailImage sceneImage(std::int64_t seed, int width, int height,
                            const std::optional<GeneratedCaption>& caption = std::nullopt) {
    const auto drawn = GeneratedPhoto::makeImage(seed, width, height, 0, caption);
    EXPECT_TRUE(drawn);
    ThumbnailImage out{width, height, {}};
    if (!drawn) return out;
    out.rgb.resize(std::size_t(width) * std::size_t(height) * 3);
    for (std::size_t p = 0, q = 0; p < drawn->bgrx.size(); p += 4, q += 3) {
        out.rgb[q] = drawn->bgrx[p + 2];
        out.rgb[q + 1] = drawn->bgrx[p + 1];
        out.rgb[q + 2] = drawn->bgrx[p];
    }
    return out;
}

inline ThumbnailImage mirroredImage(ThumbnailImage image) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width / 2; ++x)
            for (int c = 0; c < 3; ++c)
                std::swap(image.rgb[(std::size_t(y) * image.width + x) * 3 + c],
                          image.rgb[(std::size_t(y) * image.width + image.width - 1 - x) * 3 + c]);
    return image;
}

/// `image` with every pixel repeated `factor` times across and down.
inline ThumbnailImage enlargedImage(const ThumbnailImage& image, int factor) {
    ThumbnailImage out{image.width * factor, image.height * factor, {}};
    out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x)
            std::copy_n(image.rgb.begin() + (std::ptrdiff_t(y / factor) * image.width + x / factor) * 3, 3,
                        out.rgb.begin() + (std::ptrdiff_t(y) * out.width + x) * 3);
    return out;
}

/// `inset` laid into `image` with its top-left corner at (left, top).
inline ThumbnailImage pastedImage(ThumbnailImage image, const ThumbnailImage& inset, int left, int top) {
    for (int y = 0; y < inset.height; ++y)
        std::copy_n(inset.rgb.begin() + std::ptrdiff_t(y) * inset.width * 3, inset.width * 3,
                    image.rgb.begin() + (std::ptrdiff_t(top + y) * image.width + left) * 3);
    return image;
}

} // namespace pelorin::test
