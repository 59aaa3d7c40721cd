#include "FolderPhotoLibrary/Scanning/MediaFacts.h"

#include "MediaFixtures.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

// The pixel size an item shows is its picture upright: the file's own
// rotation counts once, whichever part of the file carries it.

TEST(MediaFactsSize, HeicTurnsOnceByItsRotationBoxOrElseItsExifOrientation) {
    test::TempDir dir;
    struct Case {
        const char* name;
        int rotationBox;
        int exifOrientation;
        int64_t width, height;
    };
    // The stored picture is 64 × 48 in every case.
    const Case cases[] = {
        {"phone.heic", 6, 6, 48, 64},       // the box turns it; the Exif tag repeats the box
        {"exifonly.heic", 1, 6, 48, 64},    // only the Exif tag says it is upright when turned
        {"boxonly.heic", 8, 0, 48, 64},     // only the box
        {"boxnormal.heic", 6, 1, 48, 64},   // box turned, Exif says as stored
        {"upsidedown.heic", 3, 3, 64, 48},  // half a turn keeps the size
        {"landscape.heic", 1, 1, 64, 48},
    };
    const auto reader = makeDefaultMediaFactsReader(TimeZone::utc());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / c.name;
        if (!test::writeHeicImage(file, {64, 48, c.rotationBox, c.exifOrientation, nullptr}))
            GTEST_SKIP() << "libheif has no HEVC encoder here";
        const MediaFacts facts = reader->read(file);
        EXPECT_EQ(facts.pixelWidth, c.width);
        EXPECT_EQ(facts.pixelHeight, c.height);
    }
}

TEST(MediaFactsSize, MovieSizeComesFromItsVideoStreamTurnedForDisplay) {
    test::TempDir dir;
    struct Case {
        int degrees;
        int64_t width, height;
    };
    const Case cases[] = {{0, 64, 48}, {90, 48, 64}, {180, 64, 48}, {270, 48, 64}};
    const auto reader = makeDefaultMediaFactsReader(TimeZone::utc());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.degrees);
        const auto file = dir.path() / ("IMG_" + std::to_string(c.degrees) + ".MOV");
        ASSERT_TRUE(test::writeRotatedMovie(file, 64, 48, c.degrees));
        const MediaFacts facts = reader->read(file);
        EXPECT_EQ(facts.pixelWidth, c.width);
        EXPECT_EQ(facts.pixelHeight, c.height);
        EXPECT_TRUE(facts.duration);
    }
}

} // namespace
} // namespace pelorin
