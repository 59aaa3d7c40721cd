// The real image services: what the decoder makes of awkward pictures, and
// the feature print's distance calibrated on a rendered room.
#include "PelorinMedia/Spatial/SpatialImageLibraries.h"

#include "PelorinMedia/Spatial/SpatialImageError.h"
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"
#include "SpatialScene.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

using namespace pelorin;

namespace {

/// A JPEG of `width` × `height` grey pixels from `pixel(x, y)`, with the EXIF
/// orientation `orientation`.
std::vector<std::uint8_t> jpegOf(int width, int height, const std::function<std::uint8_t(int, int)>& pixel,
                                 int orientation = 1) {
    // The product is taken in size_t, so that a large width and height do not overflow int. Pixels
    // are stored row by row, one byte each.
    std::vector<std::uint8_t> pixels(std::size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[std::size_t(y) * width + x] = pixel(x, y);
    // The copying constructor gives the image its own pixels, so it does not depend on the local
    // vector.
    VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 1, VIPS_FORMAT_UCHAR);
    // jpegsave writes this field out as the EXIF orientation. The pixels themselves stay as
    // stored, so turning them is left to the decoder under test.
    vips_image_set_int(image, "orientation", orientation);
    void* buffer = nullptr;
    std::size_t size = 0;
    // ASSERT cannot be used in a function that returns a value. When saving fails, the test is
    // marked failed and the buffer stays null with size 0, which gives an empty vector below.
    EXPECT_EQ(vips_jpegsave_buffer(image, &buffer, &size, "Q", 90, nullptr), 0);
    g_object_unref(image);
    // libvips allocates the buffer with GLib, so the bytes are copied out before g_free releases
    // it.
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

// Squares of 16 pixels: (0, 0) gives 20, (16, 0) gives 230 and (16, 16) gives 20 again.
std::uint8_t checker(int x, int y) { return ((x / 16 + y / 16) % 2) ? 230 : 20; }

} // namespace

TEST(SpatialImageLibraries, DecoderShrinksTurnsUprightAndRefuses) {
    SpatialImageLibraries libraries;
    SpatialImageMatcher matcher({libraries.decoder, libraries.printer, libraries.registrar});
    // Stored 600 × 300 with the top half dark, shown turned a quarter right:
    // upright it is 300 wide and 600 high, its right half dark.
    const auto turned = jpegOf(600, 300, [](int, int y) { return std::uint8_t(y < 150 ? 10 : 240); }, 6);
    // Upright 300 × 600 has to fit a square of 384, so the scale is 384 / 600 = 0.64 and the
    // result 192 × 384. Sizing the stored picture before turning it would give the same numbers
    // swapped.
    const auto thumbnail = libraries.decoder.thumbnail(turned);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, 192);
    EXPECT_EQ(thumbnail->height, 384);
    // Row 200 is sampled near the right edge (column 180 of 192) and then near the left one. The
    // limits 60 and 200 leave room around the levels 10 and 240 for losses in JPEG and resampling.
    EXPECT_LT(thumbnail->pixels[std::size_t(thumbnail->width) * 200 + 180], 60);
    EXPECT_GT(thumbnail->pixels[std::size_t(thumbnail->width) * 200 + 10], 200);
    // A small picture is not enlarged.
    EXPECT_EQ(libraries.decoder.thumbnail(jpegOf(100, 40, checker))->width, 100);

    // Returns why the matcher refused the bytes, or nullopt when it took them. An accepted picture
    // is removed at once, so no call depends on an earlier one; exceptions of another type still
    // fail the test.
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
    // The scale is 384 / 4000 = 0.096 and 300 × 0.096 = 28.8. The stored picture is 300 high, so
    // the refusal shows that the size check looks at the thumbnail.
    EXPECT_EQ(kindOf(jpegOf(4000, 300, checker)), SpatialImageError::Kind::invalidImage); // 384 × 29
    // This one decodes and is large enough, so only the texture check can refuse it.
    EXPECT_EQ(kindOf(jpegOf(400, 400, [](int, int) { return std::uint8_t(128); })), SpatialImageError::Kind::lowTexture);
    EXPECT_EQ(kindOf({'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'}), SpatialImageError::Kind::invalidImage);
    EXPECT_EQ(kindOf({}), SpatialImageError::Kind::invalidImage);
}

TEST(SpatialImageLibraries, DecoderTurnsEveryOrientationUpright) {
    // Stored 200 × 100 with its top-left quarter dark; where that quarter
    // lands once turned upright, as (column, row) of the upright halves.
    struct Case {
        int orientation;
        int column, row;
    };
    // Orientations 1 to 4 keep the sides and 5 to 8 swap them. Each of the first four shares its
    // dark quarter with the one four higher, for example 2 and 6, so the quarter alone cannot tell
    // them apart; the size checks below do.
    const Case cases[] = {{1, 0, 0}, {2, 1, 0}, {3, 1, 1}, {4, 0, 1}, {5, 0, 0}, {6, 1, 0}, {7, 1, 1}, {8, 0, 1}};
    VipsSpatialDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.orientation);
        // At 200 × 100 the picture is below the thumbnail limit and is not scaled, so the expected
        // sizes are the stored ones, swapped or not.
        const auto picture = jpegOf(200, 100, [](int x, int y) { return std::uint8_t(x < 100 && y < 50 ? 10 : 240); },
                                    c.orientation);
        const auto thumbnail = decoder.thumbnail(picture);
        ASSERT_TRUE(thumbnail);
        const bool turned = c.orientation >= 5;
        ASSERT_EQ(thumbnail->width, turned ? 100 : 200);
        ASSERT_EQ(thumbnail->height, turned ? 200 : 100);
        // Samples the middle of a quarter, far from the edges that JPEG smears. With a width of
        // 200, column 0 reads x = 50 and column 1 reads x = 50 + 100 = 150.
        const auto at = [&](int column, int row) {
            const int x = thumbnail->width / 4 + column * thumbnail->width / 2;
            const int y = thumbnail->height / 4 + row * thumbnail->height / 2;
            return thumbnail->pixels[std::size_t(y) * std::size_t(thumbnail->width) + std::size_t(x)];
        };
        EXPECT_LT(at(c.column, c.row), 60);
        // The neighbours beside and below or above must be light. Otherwise a picture that came
        // out dark all over would pass.
        EXPECT_GT(at(1 - c.column, c.row), 200);
        EXPECT_GT(at(c.column, 1 - c.row), 200);
    }

    // A 12-megapixel photo is shrunk on load into the 384 square, keeping
    // its shape; a CMYK JPEG, which has no grey decoding, still reads.
    EXPECT_EQ(decoder.thumbnail(jpegOf(4000, 3000, checker))->width, 384);
    EXPECT_EQ(decoder.thumbnail(jpegOf(4000, 3000, checker))->height, 288);
    std::vector<std::uint8_t> inks(64 * 48 * 4);
    // Four bytes make a pixel, so i / 4 is the pixel and i / 4 % 64 its column: the left 32
    // columns get 200 in all four inks, the others 10.
    for (std::size_t i = 0; i < inks.size(); ++i) inks[i] = std::uint8_t((i / 4 % 64 < 32) ? 200 : 10);
    VipsImage* cmyk = vips_image_new_from_memory_copy(inks.data(), inks.size(), 64, 48, 4, VIPS_FORMAT_UCHAR);
    // The bands come from plain memory, so they must be marked as inks for the saver to write a
    // CMYK JPEG.
    cmyk->Type = VIPS_INTERPRETATION_CMYK;
    void* buffer = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(vips_jpegsave_buffer(cmyk, &buffer, &size, nullptr), 0);
    g_object_unref(cmyk);
    const std::vector<std::uint8_t> cmykBytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size);
    g_free(buffer);
    const auto fromCmyk = decoder.thumbnail(cmykBytes);
    ASSERT_TRUE(fromCmyk);
    EXPECT_EQ(fromCmyk->width, 64);
    EXPECT_EQ(fromCmyk->height, 48);
}

TEST(SpatialImageLibraries, DistanceCountsTheMatchesOpenCvsMatcherFindsAndTheirCoverage) {
    // The printer's own matcher against OpenCV's brute-force one on the same
    // ORB descriptors: the mutual matches that pass the ratio test both ways,
    // and the share of the photo's keypoints they cover.
    const test::SpatialScene room(1);
    SpatialImageLibraries libraries;
    // The comparison holds only while these settings equal the printer's own. With any other scale
    // factor, patch size or threshold the two sides would see different keypoints, and the counts
    // below would differ without a fault in the matching.
    const auto orb = cv::ORB::create(OrbFeaturePrinter::features, 1.2f, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    struct Prepared {
        SpatialGrayImage gray;
        std::shared_ptr<const SpatialFeaturePrint> print;
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
    };
    const auto prepare = [&](const test::SceneShot& shot) {
        Prepared p{libraries.decoder.workingImage(*libraries.decoder.thumbnail(room.photo(shot))), nullptr, {}, {}};
        p.print = libraries.printer.print(p.gray);
        // cv::Mat takes rows before columns and only points at the grey pixels, which live in p
        // for the whole call.
        orb->detectAndCompute(cv::Mat(p.gray.height, p.gray.width, CV_8U, p.gray.pixels.data()), cv::noArray(),
                              p.keypoints, p.descriptors);
        return p;
    };
    // For each descriptor of `from`, gives the row of its nearest one in `to`, or -1 when the
    // ratio test fails. Distances 30 and 40 pass, since 30 < 32; 33 and 40 do not. Two equally
    // near neighbours fail as well, even at distance 0, and so does a lone neighbour.
    const auto chosen = [](const cv::Mat& from, const cv::Mat& to) {
        std::vector<std::vector<cv::DMatch>> pairs;
        cv::BFMatcher(cv::NORM_HAMMING).knnMatch(from, to, pairs, 2);
        std::vector<int> best(std::size_t(from.rows), -1);
        for (const auto& pair : pairs)
            if (pair.size() == 2 && pair[0].distance < 0.8f * pair[1].distance)
                best[std::size_t(pair[0].queryIdx)] = pair[0].trainIdx;
        return best;
    };
    // The photo is taken from the place of view 0, turned by 12 degrees and darkened, so it is not
    // identical to any reference it is compared with.
    test::SceneShot photoShot;
    photoShot.camera = test::SpatialScene::referenceCamera(0);
    photoShot.camera.yawDegrees += 12;
    photoShot.gain = 0.8;
    const Prepared photo = prepare(photoShot);
    std::vector<SpatialKeypoint> keypoints;
    for (const cv::KeyPoint& k : photo.keypoints) keypoints.push_back({k.pt.x, k.pt.y});
    int partial = 0;
    for (const int view : {0, 1, 2, 6}) {
        SCOPED_TRACE(view);
        test::SceneShot shot;
        shot.camera = test::SpatialScene::referenceCamera(view);
        const Prepared reference = prepare(shot);
        const auto forward = chosen(photo.descriptors, reference.descriptors);
        const auto backward = chosen(reference.descriptors, photo.descriptors);
        std::vector<SpatialKeypoint> matched;
        // A match counts only when both directions choose each other. The keypoint kept is the
        // photo's, because coverage is a share of the photo and not of the reference.
        for (std::size_t i = 0; i < forward.size(); ++i)
            if (forward[i] >= 0 && backward[std::size_t(forward[i])] == int(i)) matched.push_back(keypoints[i]);
        EXPECT_EQ(OrbFeaturePrinter::matchCount(*photo.print, *reference.print), matched.size());
        const double coverage = OrbFeaturePrinter::coverage(keypoints, matched);
        EXPECT_FLOAT_EQ(libraries.printer.distance(*photo.print, *reference.print),
                        float(OrbFeaturePrinter::distanceOf(matched.size(), coverage)));
        // Adds 1 for a view with coverage strictly between the two ends. Without one, the
        // comparison would only exercise distances where the coverage has no graded effect.
        partial += coverage > 0.1 && coverage < 0.9;
    }
    EXPECT_GE(partial, 1) << "a view partly covered by the photo is among those compared";
}

TEST(SpatialImageLibraries, DistanceWeighsMatchesByTheCoverageBeyondHalfThePhoto) {
    // Coverage: keypoints within 32 pixels of a matched one, the edge included.
    const std::vector<SpatialKeypoint> keypoints{{0, 0}, {32, 0}, {0, 32.5f}, {200, 200}};
    // The match at (0, 0) covers itself and (32, 0), exactly 32 away; (0, 32.5) lies just outside.
    // That is 2 of 4.
    EXPECT_EQ(OrbFeaturePrinter::coverage(keypoints, {{0, 0}}), 0.5);
    EXPECT_EQ(OrbFeaturePrinter::coverage(keypoints, {}), 0.0);
    // Without keypoints the share would be 0 / 0; it is defined as 0.
    EXPECT_EQ(OrbFeaturePrinter::coverage({}, {{0, 0}}), 0.0);
    // (0, 16) reaches (0, 32.5) at 16.5 pixels and (180, 190) reaches (200, 200) at about 22.4, so
    // all four are covered.
    EXPECT_EQ(OrbFeaturePrinter::coverage(keypoints, {{0, 0}, {0, 16}, {180, 190}}), 1.0);

    struct Case {
        std::size_t matches;
        double coverage, distance;
    };
    // The rows fit 1 − min(1, matches / 100) × s², where s = (coverage − 0.5) / 0.4, held between
    // 0 and 1. For coverage 0.7, s is 0.5 and the distance 1 − 0.25 = 0.75. The row with 0.3 shows
    // why s is held before squaring: −0.5 squared would give 0.75 instead of 1.
    for (const Case& c : std::initializer_list<Case>{
             {500, 1.0, 0.0},   // identical pictures
             {100, 0.9, 0.0},   // full count and coverage
             {50, 0.95, 0.5},   // half the count
             {100, 0.7, 0.75},  // half the coverage beyond one half, squared
             {400, 0.5, 1.0},   // however many matches, in one half of the photo
             {400, 0.3, 1.0},
             {0, 1.0, 1.0},
         }) {
        SCOPED_TRACE(testing::Message() << c.matches << " matches, coverage " << c.coverage);
        EXPECT_NEAR(OrbFeaturePrinter::distanceOf(c.matches, c.coverage), c.distance, 1e-12);
    }
}

TEST(SpatialImageLibraries, FeaturePrintDistanceIsCalibrated) {
    // Identical pictures give 0; the same view under the changes of the
    // matcher's precision table mostly stays below 0.3; every other view, of
    // this room or another, lies beyond the matcher's 0.45 cut.
    const test::SpatialScene room(1), otherRoom(2);
    SpatialImageLibraries libraries;
    const auto prepared = [&](const test::SpatialScene& scene, const test::SceneShot& shot) {
        const std::vector<std::uint8_t> photo = scene.photo(shot);
        return libraries.printer.print(libraries.decoder.workingImage(*libraries.decoder.thumbnail(photo)));
    };
    // Each change works on a copy of the reference shot, so camera moves are relative to that view
    // and whatever a change leaves alone stays as in the reference.
    const std::function<void(test::SceneShot&)> changes[] = {
        [](test::SceneShot& s) { s.camera.x += 0.25, s.camera.z -= 0.2, s.camera.yawDegrees += 6; },
        [](test::SceneShot& s) { s.camera.z += 0.2, s.camera.yawDegrees -= 4, s.camera.pitchDegrees += 4; },
        [](test::SceneShot& s) { s.crop = 0.9; },
        [](test::SceneShot& s) { s.crop = 0.75; },
        [](test::SceneShot& s) { s.crop = 0.6; },
        [](test::SceneShot& s) { s.camera.rollDegrees = -10; },
        [](test::SceneShot& s) { s.camera.rollDegrees = 20; },
        [](test::SceneShot& s) { s.gain = 0.6; },
        [](test::SceneShot& s) { s.gain = 1.4; },
        [](test::SceneShot& s) { s.gamma = 1.8; },
        [](test::SceneShot& s) { s.blurSigma = 2; },
        [](test::SceneShot& s) { s.jpegQuality = 50; },
    };
    std::vector<double> same, other;
    for (const int view : {0, 5, 8}) {
        SCOPED_TRACE(view);
        test::SceneShot shot;
        shot.camera = test::SpatialScene::referenceCamera(view);
        const auto reference = prepared(room, shot);
        EXPECT_EQ(libraries.printer.distance(*reference, *reference), 0.0f);
        // Renders, encodes and decodes the shot a second time. An exact 0 needs every one of these
        // steps to be repeatable.
        EXPECT_EQ(libraries.printer.distance(*prepared(room, shot), *reference), 0.0f) << "rendered anew";
        for (const auto& change : changes) {
            test::SceneShot changed = shot;
            change(changed);
            same.push_back(libraries.printer.distance(*prepared(room, changed), *reference));
        }
        // Turns the camera on the spot by -30, 30, 60 and 180 degrees.
        for (const int step : {-1, 1, 2, 6}) {
            test::SceneShot elsewhere = shot;
            elsewhere.camera.yawDegrees += 30 * step;
            other.push_back(libraries.printer.distance(*prepared(room, elsewhere), *reference));
        }
        // The same camera in the other room, so only the scene differs.
        other.push_back(libraries.printer.distance(*prepared(otherRoom, shot), *reference));
    }
    // Sorting lets the medians, the extremes and the check on the smallest value be read by
    // position.
    std::sort(same.begin(), same.end());
    std::sort(other.begin(), other.end());
    const auto below = std::count_if(same.begin(), same.end(), [](double d) { return d < 0.3; });
    std::printf("same view: %zd of %zu below 0.3, median %.3f, max %.3f; other views: min %.3f, median %.3f\n", below,
                same.size(), same[same.size() / 2], same.back(), other.front(), other[other.size() / 2]);
    // Three views with 12 changes each give 36 distances; 0.85 × 36 = 30.6, so at least 31 must
    // lie below 0.3.
    EXPECT_GE(double(below), 0.85 * double(same.size()));
    // Strictly greater, because the matcher still shortlists a reference that lies exactly at its
    // cut.
    EXPECT_GT(other.front(), SpatialImageMatcher::maxDistance);
}
