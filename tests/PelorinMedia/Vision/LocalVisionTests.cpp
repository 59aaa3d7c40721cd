/*
 * Exercises picture decoding, text lines, face counts, labels and perceptual hashes, on generated
 * landscapes and on pictures painted pixel by pixel. Generated pictures go through JPEG and back
 * before they are analysed, so these tests cover the decoder as well. The classifier is also
 * tested alone, on hand-made signals, which shows which signal moves which label. In both places a
 * label counts as present when its confidence is above 0.35.
 */
#include "PelorinMedia/Vision/LocalVision.h"

#include "PelorinCore/Organizing/DuplicateFinder.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Vision/HeuristicClassifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace pelorin {
namespace {

// The same seed and size are expected to give the same picture on each run; the frozen hash below
// depends on it.
RasterImage generated(int64_t seed, int width, int height, const std::optional<GeneratedCaption>& caption = {}) {
    const auto jpeg = GeneratedPhoto::jpegData(seed, width, height, 0.9, caption);
    EXPECT_TRUE(jpeg);
    LocalVision vision;
    auto image = vision.decode(*jpeg);
    EXPECT_TRUE(image);
    return *image;
}

RasterImage solid(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    RasterImage image{width, height, {}};
    for (int i = 0; i < width * height; ++i) image.rgb.insert(image.rgb.end(), {r, g, b});
    return image;
}

// A label reported at 0.35 or less counts as absent, so the negative checks still pass when a
// label is listed with a weak confidence.
bool hasLabel(const VisionObservations& seen, const std::string& label) {
    return std::any_of(seen.classifications.begin(), seen.classifications.end(),
                       [&](const Classification& c) { return c.identifier == label && c.confidence > 0.35f; });
}

TEST(LocalVision, ReadsACaptionLineByLine) {
    LocalVision vision;
    const auto seen = vision.perform(generated(3, 1600, 1200, GeneratedCaption{"Harbour Lights", "Summer 2024"}));
    std::string all;
    // The newline keeps neighbouring lines apart: a caption line that was split in two would not
    // be found. Searching for a substring tolerates other text read around it.
    for (const auto& line : seen.textLines) all += line + "\n";
    EXPECT_NE(all.find("Harbour Lights"), std::string::npos) << all;
    EXPECT_NE(all.find("Summer 2024"), std::string::npos) << all;
}

TEST(LocalVision, LandscapesHaveNoFacesAndNoTextAndLookLikePhotos) {
    LocalVision vision;
    for (int64_t seed = 0; seed < 7; ++seed) {
        const auto seen = vision.perform(generated(seed, 1600, 1200));
        EXPECT_EQ(seen.faceCount, 0) << seed;
        EXPECT_TRUE(hasLabel(seen, "photo")) << seed;
        EXPECT_FALSE(hasLabel(seen, "people")) << seed;
        EXPECT_FALSE(hasLabel(seen, "document")) << seed;
    }
}

TEST(LocalVision, TheHashSurvivesShrinkingAndRecompressionButNotMirroring) {
    LocalVision vision;
    const auto original = generated(2, 1600, 1200);
    const auto hash = vision.perceptualHash(original);
    ASSERT_TRUE(hash);
    // Halved and saved again at quality 60.
    const auto half = GeneratedPhoto::jpegData(2, 800, 600, 0.6, std::nullopt);
    // The smaller copy has a quarter of the pixels and coarser compression, yet at most 4 bits of
    // its hash may differ. The mirrored picture below must differ in more than 4.
    const auto halfHash = vision.perceptualHash(*vision.decode(*half));
    ASSERT_TRUE(halfHash);
    EXPECT_LE(DuplicateFinder::hamming(*hash, *halfHash), 4);
    RasterImage mirrored = original;
    // Stops at half the width, because going on would swap the pixels back. At width 1600, column
    // 0 trades with 1599 and column 799 with 800, one colour byte at a time.
    for (int y = 0; y < mirrored.height; ++y)
        for (int x = 0; x < mirrored.width / 2; ++x)
            for (int c = 0; c < 3; ++c)
                std::swap(mirrored.rgb[(static_cast<size_t>(y) * mirrored.width + x) * 3 + c],
                          mirrored.rgb[(static_cast<size_t>(y) * mirrored.width + mirrored.width - 1 - x) * 3 + c]);
    EXPECT_GT(DuplicateFinder::hamming(*hash, *vision.perceptualHash(mirrored)), 4);
    // A picture without pixels gives no hash, rather than a hash of 0, which a flat picture has.
    EXPECT_FALSE(vision.perceptualHash(RasterImage{}));
}

TEST(LocalVision, HashesAreFrozen) {
    // Golden values: a change of the grey conversion or the resampling would
    // silently split every stored duplicate group.
    LocalVision vision;
    EXPECT_EQ(*vision.perceptualHash(solid(90, 80, 10, 200, 30)), 0u);
    RasterImage ramp{90, 80, {}};
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 90; ++x) {
            // Along the top row the grey falls by 2 a column, from 255 to 77. This ramp sets all
            // 64 bits of the hash, where the flat picture sets none.
            const auto v = static_cast<uint8_t>(255 - x * 2 - y);
            ramp.rgb.insert(ramp.rgb.end(), {v, v, v});
        }
    EXPECT_EQ(*vision.perceptualHash(ramp), ~0ull);
    // This value also rests on the picture generator and on the JPEG round trip at quality 0.9, so
    // a change there can move it as well.
    EXPECT_EQ(*vision.perceptualHash(generated(5, 640, 480)), 1736164601108675992ull);
}

TEST(LocalVision, ASharpPictureOfFlatColoursIsAScreenNotAPhoto) {
    // Three fifths one grey, the rest boxes of many colours with hard edges.
    RasterImage screen = solid(1600, 1000, 236, 236, 236);
    for (int box = 0; box < 40; ++box) {
        // Eight boxes a row and five rows, with gaps of 20 pixels. The last box ends at column
        // 1540 and row 950, inside the picture. Together they cover 40 * 170 * 90 = 612000 of
        // 1600000 pixels, which leaves about 62 percent in the one grey.
        const int left = 40 + (box % 8) * 190, top = 420 + (box / 8) * 110;
        for (int y = top; y < top + 90; ++y)
            for (int x = left; x < left + 170; ++x) {
                const std::size_t p = (std::size_t(y) * 1600 + std::size_t(x)) * 3;
                screen.rgb[p] = std::uint8_t(box * 6);
                screen.rgb[p + 1] = std::uint8_t(255 - box * 5);
                // Blue changes along the diagonal, so no box is a single flat colour that could
                // rival the grey.
                screen.rgb[p + 2] = std::uint8_t((x + y) % 256);
            }
    }
    LocalVision vision;
    const auto seen = vision.perform(screen);
    EXPECT_TRUE(hasLabel(seen, "screenshot"));
    EXPECT_FALSE(hasLabel(seen, "photo"));
    // A landscape's most common colour covers little of it.
    EXPECT_FALSE(hasLabel(vision.perform(generated(4, 1600, 1200)), "screenshot"));
}

TEST(LocalVision, UndecodableBytesGiveNothing) {
    LocalVision vision;
    const std::vector<uint8_t> junk{0xFF, 0xD8, 0xFF, 0x00, 0x12};
    // Failure comes back as an empty result, not as an exception, for broken bytes and for no
    // bytes alike.
    EXPECT_FALSE(vision.decode(junk));
    EXPECT_FALSE(vision.decode({}));
}

TEST(HeuristicClassifier, LabelsFollowTheirSignals) {
    struct Case {
        const char* name;
        PictureSignals signals;
        std::vector<std::string> present, absent;
    };
    // The baseline is a picture that earns "photo" and none of the other labels tested for. It
    // must be filled in before the cases are built, since they copy it.
    PictureSignals plain;
    plain.meanLuminance = 130;
    plain.laplacianVariance = 400;
    plain.saturation = 90;
    plain.flatFraction = 0.01;
    // Returns a changed copy and leaves the baseline alone, so a case differs from the plain photo
    // just in the signals it sets.
    auto with = [&](auto change) {
        PictureSignals s = plain;
        change(s);
        return s;
    };
    // An empty absent list claims nothing: the dark case, for example, does not say whether
    // "photo" stays.
    const std::vector<Case> cases = {
        {"plain photo", plain, {"photo"}, {"people", "night", "blurry", "document", "screenshot", "sky"}},
        {"a face", with([](auto& s) { s.faces = 1; }), {"people", "photo"}, {}},
        {"a cat", with([](auto& s) { s.catFaces = 1; }), {"pet"}, {}},
        {"dark", with([](auto& s) { s.meanLuminance = 20; }), {"night"}, {}},
        {"soft", with([](auto& s) { s.laplacianVariance = 8; }), {"blurry"}, {}},
        {"blue top", with([](auto& s) { s.skyFraction = 0.6; }), {"sky", "outdoor"}, {}},
        {"green", with([](auto& s) { s.foliageFraction = 0.5; }), {"outdoor"}, {"sky"}},
        {"a page",
         with([](auto& s) {
             // Many words, a bright page and little colour are set together. Sharpness stays at
             // 400, so it is these three that take "photo" away.
             s.words = 120;
             s.meanLuminance = 220;
             s.saturation = 10;
         }),
         {"document", "text_heavy"},
         {"photo"}},
        {"a screen", with([](auto& s) { s.flatFraction = 0.6; }), {"screenshot"}, {"photo"}},
    };
    for (const auto& c : cases) {
        const auto labels = HeuristicClassifier::classify(c.signals);
        auto confident = [&](const std::string& id) {
            return std::any_of(labels.begin(), labels.end(),
                               [&](const Classification& l) { return l.identifier == id && l.confidence > 0.35f; });
        };
        for (const auto& id : c.present) EXPECT_TRUE(confident(id)) << c.name << " " << id;
        for (const auto& id : c.absent) EXPECT_FALSE(confident(id)) << c.name << " " << id;
        // Labels must come with the highest confidence first. The comparison is strict, so equal
        // confidences may stand in either order.
        EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end(), [](const auto& a, const auto& b) {
            return a.confidence > b.confidence;
        })) << c.name;
    }
}

} // namespace
} // namespace pelorin
