// The real image services: what the decoder makes of awkward pictures, and
// the feature print's distance calibrated on a rendered room.
#include "PelorinMedia/Spatial/SpatialImageLibraries.h"

#include "PelorinMedia/Spatial/SpatialImageError.h"
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"
#include "SpatialScene.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>

using namespace pelorin;

namespace {

/// A JPEG of `width` × `height` grey pixels from `pixel(x, y)`, with the EXIF
/// orientation `orientation`.
std::vector<std::uint8_t> jpegOf(int width, int height, const std::function<std::uint8_t(int, int)>& pixel,
                                 int orientation = 1) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[std::size_t(y) * width + x] = pixel(x, y);
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 1, VIPS_FORMAT_UCHAR);
    vips_image_set_int(image, "orientation", orientation);
    void* buffer = nullptr;
    std::size_t size = 0;
    EXPECT_EQ(vips_jpegsave_buffer(image, &buffer, &size, "Q", 90, nullptr), 0);
    g_object_unref(image);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

std::uint8_t checker(int x, int y) { return ((x / 16 + y / 16) % 2) ? 230 : 20; }

} // namespace

TEST(SpatialImageLibraries, DecoderShrinksTurnsUprightAndRefuses) {
    SpatialImageLibraries libraries;
    SpatialImageMatcher matcher({libraries.decoder, libraries.printer, libraries.registrar});
    // Stored 600 × 300 with the top half dark, shown turned a quarter right:
    // upright it is 300 wide and 600 high, its right half dark.
    const auto turned = jpegOf(600, 300, [](int, int y) { return std::uint8_t(y < 150 ? 10 : 240); }, 6);
    const auto thumbnail = libraries.decoder.thumbnail(turned);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, 192);
    EXPECT_EQ(thumbnail->height, 384);
    EXPECT_LT(thumbnail->pixels[std::size_t(thumbnail->width) * 200 + 180], 60);
    EXPECT_GT(thumbnail->pixels[std::size_t(thumbnail->width) * 200 + 10], 200);
    // A small picture is not enlarged.
    EXPECT_EQ(libraries.decoder.thumbnail(jpegOf(100, 40, checker))->width, 100);

    const auto kindOf = [&](const std::vector<std::uint8_t>& bytes) -> std::optional<SpatialImageError::Kind> {
        try {
            matcher.add("ref", "room", bytes);
            matcher.removeAll();
            return std::nullopt;
        } catch (const SpatialImageError& e) {
            return e.kind();
        }
    };
    EXPECT_EQ(kindOf(turned), std::nullopt);
    EXPECT_EQ(kindOf(jpegOf(4000, 300, checker)), SpatialImageError::Kind::invalidImage); // 384 × 29
    EXPECT_EQ(kindOf(jpegOf(400, 400, [](int, int) { return std::uint8_t(128); })), SpatialImageError::Kind::lowTexture);
    EXPECT_EQ(kindOf({'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}), SpatialImageError::Kind::invalidImage);
    EXPECT_EQ(kindOf({}), SpatialImageError::Kind::invalidImage);
}

TEST(SpatialImageLibraries, FeaturePrintDistanceIsCalibrated) {
    const test::SpatialScene room(1);
    SpatialImageLibraries libraries;
    const auto prepared = [&](const test::SceneShot& shot) {
        const std::vector<std::uint8_t> photo = room.photo(shot);
        return libraries.printer.print(libraries.decoder.workingImage(*libraries.decoder.thumbnail(photo)));
    };
    std::vector<double> same, other;
    for (int view = 0; view < test::SpatialScene::referenceCount; view += 3) {
        test::SceneShot shot;
        shot.camera = test::SpatialScene::referenceCamera(view);
        const auto reference = prepared(shot);
        EXPECT_EQ(libraries.printer.distance(*reference, *reference), 0.0f);
        test::SceneShot changed = shot;
        changed.camera.yawDegrees += 5;
        changed.camera.x += 0.2;
        same.push_back(libraries.printer.distance(*prepared(changed), *reference));
        changed = shot;
        changed.crop = 0.8;
        changed.gain = 1.3;
        same.push_back(libraries.printer.distance(*prepared(changed), *reference));
        for (const int step : {1, 2, 6}) {
            test::SceneShot elsewhere = shot;
            elsewhere.camera.yawDegrees += 30 * step;
            other.push_back(libraries.printer.distance(*prepared(elsewhere), *reference));
        }
    }
    std::sort(same.begin(), same.end());
    std::sort(other.begin(), other.end());
    std::printf("same view: median %.3f, max %.3f; other views: min %.3f, median %.3f\n", same[same.size() / 2],
                same.back(), other.front(), other[other.size() / 2]);
    EXPECT_LT(same[same.size() / 2], 0.3);
    EXPECT_LT(same.back(), 0.45);
    // Views 30 degrees away can come within the cut; they rank behind the
    // same view's changes, and farther views stay beyond the cut.
    EXPECT_GT(other.front(), same[same.size() / 2]);
    EXPECT_GT(other[other.size() / 2], 0.45);
}
