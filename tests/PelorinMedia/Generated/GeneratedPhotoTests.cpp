/*
 * Checks pictures generated from an integer seed at each stage: the random stream, the choice of
 * scene, the drawing calls, the pixels and the JPEG bytes. The central promise is that equal
 * arguments give equal results, also when several threads draw at once. Scenes are tested without
 * pixels by recording their canvas calls and by working out from the generator's state how many
 * random values they took. Pixel tests compare raw images with each other or with a decoded JPEG.
 */
#include "Platform/Files/FileSystemError.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedSceneDrawing.h"
#include "PelorinMedia/Generated/SceneCanvas.h"
#include "PelorinCore/Foundation/SeededRandom.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <jpeglib.h>
#include <limits>
#include <thread>
#include <variant>

namespace pelorin {
namespace {

// ---- generator --------------------------------------------------------------

TEST(SeededRandomTest, ProducesTheKnownSplitMixSequence) {
    // The values are exact because generated pictures depend on them: a change in the mixing would
    // change what a given seed draws.
    SeededRandom zero(0);
    EXPECT_EQ(zero.next(), 0xC0E16B163A85A4DCULL);
    EXPECT_EQ(zero.next(), 0x890ACD8DD443C47CULL);

    // Successive seeds are the same stream shifted by one value.
    SeededRandom one(1);
    EXPECT_EQ(one.next(), 0x890ACD8DD443C47CULL);
    // A draw moves the state on by one goldenGamma, and so does raising the seed by one. That is
    // why seed 1 begins with seed 0's second value.
    EXPECT_EQ(SeededRandom(1).state - SeededRandom(0).state, SeededRandom::goldenGamma);

    // Negative seeds continue the same stream backwards: seed −1's second
    // value is seed 0's first.
    SeededRandom minusOne(-1);
    minusOne.next();
    EXPECT_EQ(minusOne.next(), 0xC0E16B163A85A4DCULL);
}

TEST(SeededRandomTest, HueShiftIsTheFirstDrawInItsRange) {
    // The exact values pin both the unit-value conversion and the range draw.
    SeededRandom zero(0);
    // Seed 0's first value is about 0.75344 of 2^64, and −0.04 + 0.75344 × 0.08 is about 0.020275.
    // The comparison is exact, so a conversion that rounds differently fails too.
    EXPECT_EQ(zero.uniform(-0.04, 0.04), 0.020275168832924247);
    SeededRandom three(3);
    EXPECT_EQ(three.uniform(-0.04, 0.04), -0.006870608829708358);

    SeededRandom any(12345);
    for (int i = 0; i < 1000; ++i) {
        const double u = any.nextUnit();
        ASSERT_GE(u, 0.0);
        // 1 itself must not come up. Dividing the largest 64-bit values by 2^64 as doubles would
        // round to 1, so the conversion has to avoid that.
        ASSERT_LT(u, 1.0);
    }
}

// ---- scenes and colours ------------------------------------------------------

TEST(GeneratedSceneTest, SeedChoosesSceneByNonNegativeRemainder) {
    // The C++ remainder takes the sign of the dividend: −1 % 7 is −1 and has to become 6, the
    // lake. The smallest seed, −2^63, also leaves −1, because 2^63 is one more than a multiple of
    // 7; it has no positive counterpart, so negating it first would overflow.
    const struct {
        std::int64_t seed;
        GeneratedScene scene;
    } cases[] = {
        {0, GeneratedScene::beach},
        {7, GeneratedScene::beach},
        {-7, GeneratedScene::beach},
        {1, GeneratedScene::mountains},
        {3, GeneratedScene::city},
        {6, GeneratedScene::lake},
        {-1, GeneratedScene::lake},
        {std::numeric_limits<std::int64_t>::min(), GeneratedScene::lake},
        {std::numeric_limits<std::int64_t>::max(), GeneratedScene::beach}, // 2^63 − 1 is a multiple of 7
    };
    for (const auto& c : cases) EXPECT_EQ(GeneratedPhoto::sceneFor(c.seed), c.scene) << c.seed;
}

TEST(GeneratedSceneTest, RawValuesAndKeywords) {
    // In the order of the raw values. A seed picks its scene by remainder, so renumbering would
    // give existing seeds other scenes.
    const char* names[] = {"beach", "mountains", "sunset", "city", "forest", "desert", "lake"};
    for (int raw = 0; raw < 7; ++raw) {
        const auto scene = generatedSceneFromRawValue(raw);
        ASSERT_TRUE(scene.has_value());
        EXPECT_EQ(static_cast<int>(*scene), raw);
        EXPECT_EQ(allGeneratedScenes[static_cast<std::size_t>(raw)], *scene);
        EXPECT_EQ(keyword(*scene), names[raw]);
    }
    EXPECT_FALSE(generatedSceneFromRawValue(-1));
    EXPECT_FALSE(generatedSceneFromRawValue(7));
}

TEST(SceneColorTest, HsbConvertsAndWrapsHue) {
    // Hue is a fraction of a full turn, so 1.11 and −0.89 both mean 0.11. For the sand, 0.11 × 6 =
    // 0.66 lies in the first sixth: red is 0.93, blue 0.93 × (1 − 0.32) = 0.6324, and green 0.93 ×
    // (1 − 0.32 × 0.34) = 0.828816. With no saturation the hue does not matter and the colour is
    // grey.
    const struct {
        double h, s, v;
        SceneColor expected;
    } cases[] = {
        {0.11, 0.32, 0.93, {0.93, 0.828816, 0.6324, 1}}, // the beach sand
        {0, 1, 1, {1, 0, 0, 1}},
        {1.0 / 3, 1, 1, {0, 1, 0, 1}},
        {2.0 / 3, 1, 1, {0, 0, 1, 1}},
        {1.11, 0.32, 0.93, {0.93, 0.828816, 0.6324, 1}},
        {-0.89, 0.32, 0.93, {0.93, 0.828816, 0.6324, 1}},
        {0.5, 0, 0.4, {0.4, 0.4, 0.4, 1}},
    };
    for (const auto& c : cases) {
        const SceneColor got = hsb(c.h, c.s, c.v);
        // The tolerance is there because wrapping a hue such as 1.11 does not give back exactly
        // 0.11.
        EXPECT_NEAR(got.red, c.expected.red, 1e-9) << c.h;
        EXPECT_NEAR(got.green, c.expected.green, 1e-9) << c.h;
        EXPECT_NEAR(got.blue, c.expected.blue, 1e-9) << c.h;
        EXPECT_EQ(got.alpha, 1);
    }
    EXPECT_EQ(hsb(0.2, 0.5, 0.5, 0.3).alpha, 0.3);
}

// ---- recorded drawing --------------------------------------------------------

struct TextOp {
    std::string text;
    double size;
    ScenePoint origin;
};

// Keeps every call a scene makes, so tests can check what is drawn without
// looking at pixels.
class RecordingCanvas final : public SceneCanvas {
public:
    // One call as a name and a flat list of numbers, so two recordings can be compared without
    // knowing what each number means.
    struct Op {
        std::string kind;
        std::vector<double> values;
    };
    std::vector<Op> ops;
    std::vector<TextOp> texts;
    int rects = 0, polygons = 0, triangles = 0, ellipses = 0;
    // Each entry is x, y, width, height and alpha. Tests read alpha at index 4 to tell the city's
    // buildings from its lit windows.
    std::vector<std::vector<double>> rectArgs;

    void saveState() override { add("save", {}); }
    void restoreState() override { add("restore", {}); }
    void clipToRect(double x, double y, double w, double h) override { add("clip", {x, y, w, h}); }
    void translate(double dx, double dy) override { add("translate", {dx, dy}); }
    void rotate(double r) override { add("rotate", {r}); }
    // Keeps the colours but not their alphas, and the radial gradient does the reverse. Comparing
    // recordings sees just the values stored here.
    void linearGradient(ScenePoint a, SceneColor ca, ScenePoint b, SceneColor cb) override {
        add("linear", {a.x, a.y, b.x, b.y, ca.red, ca.green, ca.blue, cb.red, cb.green, cb.blue});
    }
    void radialGradient(ScenePoint c, double r0, SceneColor c0, double r1, SceneColor c1) override {
        add("radial", {c.x, c.y, r0, r1, c0.alpha, c1.alpha});
    }
    void fillPolygon(const std::vector<ScenePoint>& points, SceneColor color) override {
        std::vector<double> v;
        for (const auto& p : points) v.insert(v.end(), {p.x, p.y});
        v.insert(v.end(), {color.red, color.green, color.blue, color.alpha});
        add("polygon", v);
        ++polygons;
        // The forest test takes each three-point polygon as one tree.
        if (points.size() == 3) ++triangles;
    }
    void fillRect(double x, double y, double w, double h, SceneColor c) override {
        add("rect", {x, y, w, h, c.red, c.green, c.blue, c.alpha});
        rectArgs.push_back({x, y, w, h, c.alpha});
        ++rects;
    }
    void fillEllipse(double x, double y, double w, double h, SceneColor c) override {
        add("ellipse", {x, y, w, h, c.red, c.green, c.blue, c.alpha});
        ++ellipses;
    }
    void strokeLine(ScenePoint a, ScenePoint b, double width, SceneColor c) override {
        add("line", {a.x, a.y, b.x, b.y, width, c.alpha});
    }
    void strokeQuadCurve(ScenePoint a, ScenePoint ctl, ScenePoint b, double width, SceneColor c) override {
        add("quad", {a.x, a.y, ctl.x, ctl.y, b.x, b.y, width, c.alpha});
    }
    void drawText(const std::string& text, double size, ScenePoint origin, SceneColor) override {
        // Text goes into its own list and not into `ops`, so comparing `ops` does not cover
        // captions.
        texts.push_back({text, size, origin});
    }

private:
    void add(std::string kind, std::vector<double> values) { ops.push_back({std::move(kind), std::move(values)}); }
};

// Number of values drawn between two generator states.
std::uint64_t drawsBetween(const SeededRandom& before, const SeededRandom& after) {
    // The state grows by goldenGamma per draw, modulo 2^64, so the difference times the inverse of
    // goldenGamma is the number of draws. The inverse exists because the constant is odd. An odd
    // number is its own inverse in the lowest 3 bits, and each round doubles the correct bits: 6,
    // 12, 24, 48, then more than 64, so six rounds are enough.
    std::uint64_t inverse = SeededRandom::goldenGamma; // Newton's iteration for the inverse mod 2^64
    for (int i = 0; i < 6; ++i) inverse *= 2 - SeededRandom::goldenGamma * inverse;
    return (after.state - before.state) * inverse;
}

struct SceneRun {
    RecordingCanvas canvas;
    // Counts the scene's own draws, without the one for the hue shift.
    std::uint64_t draws = 0;
};

SceneRun runScene(std::int64_t seed, double W, double H, double phase = 0) {
    SceneRun run;
    SeededRandom random(seed);
    // The hue shift has to be the first draw. The copy of the generator is taken after it, so the
    // difference covers the scene alone.
    const double hueShift = random.uniform(-0.04, 0.04);
    const SeededRandom start = random;
    drawGeneratedScene(generatedSceneForSeed(seed), run.canvas, W, H, random, hueShift, phase);
    run.draws = drawsBetween(start, random);
    return run;
}

TEST(GeneratedSceneDrawingTest, ScenesTakeTheirDocumentedNumberOfDraws) {
    // 600 px wide: a band steps 10 px from 0 to W + step, 62 points.
    const double W = 600, H = 400;
    const int bandPoints = 62;
    EXPECT_EQ(runScene(0, W, H).draws, 23u);                                 // beach
    // With 62 points this comes to 1 + 4 × 63 + 1 = 254 draws.
    EXPECT_EQ(runScene(1, W, H).draws, 1u + 4 * (1 + bandPoints) + 1);      // mountains
    EXPECT_EQ(runScene(5, W, H).draws, 6u);                                  // desert
    EXPECT_EQ(runScene(6, W, H).draws, 3u + bandPoints);                     // lake

    // Sunset: 41 draws over water (a full-width water rect), 28 over hills.
    bool sawWater = false, sawHills = false;
    // Seeds 2, 9, and so on up to 79 all leave remainder 2, the sunset. Water or hills depends on
    // the random stream, so twelve seeds are tried to meet both.
    for (std::int64_t seed = 2; seed < 2 + 7 * 12; seed += 7) {
        const SceneRun run = runScene(seed, W, H);
        const bool water = std::any_of(run.canvas.rectArgs.begin(), run.canvas.rectArgs.end(),
                                       [&](const auto& r) { return r[0] == 0 && r[1] == 0 && r[2] == W; });
        EXPECT_EQ(run.draws, water ? 41u : 28u) << seed;
        (water ? sawWater : sawHills) = true;
    }
    // Without these two checks the loop could pass having seen just one of the variants.
    EXPECT_TRUE(sawWater);
    EXPECT_TRUE(sawHills);

    // Forest: one draw per layer, two per tree.
    const SceneRun forest = runScene(4, W, H);
    EXPECT_GT(forest.canvas.triangles, 10);
    EXPECT_EQ(forest.draws, 1u + 3 + 2 * static_cast<std::uint64_t>(forest.canvas.triangles));

    // City: 40 stars × 3, the moon, 3 per building, 1 per window, 2 more per lit window.
    const SceneRun city = runScene(3, W, H);
    std::uint64_t buildings = 0, lit = 0;
    // Buildings are opaque and lit windows are not. A dark window draws no rectangle, so it shows
    // up only in the number of draws.
    for (const auto& r : city.canvas.rectArgs) (r[4] == 1 ? buildings : lit) += 1;
    EXPECT_GT(buildings, 8u);
    EXPECT_GT(lit, 0u);
    // 121 is 40 × 3 for the stars plus 1 for the moon. Taking off the draws for buildings and the
    // two extra per lit window leaves one draw per window, lit or dark.
    const std::uint64_t windows = city.draws - 121 - 3 * buildings - 2 * lit;
    EXPECT_GT(windows, lit); // some windows stay dark
}

TEST(GeneratedSceneDrawingTest, PeriodicMotionRepeatsAtPhaseOneAndDriftsDoNot) {
    // Requires the same calls in the same order. Numbers may differ by 1e-9, because sin(2π) in
    // floating point is not exactly 0. The sizes are compared first, so the indexing below stays
    // in range.
    auto sameOps = [](const RecordingCanvas& a, const RecordingCanvas& b) {
        if (a.ops.size() != b.ops.size()) return false;
        for (std::size_t i = 0; i < a.ops.size(); ++i) {
            if (a.ops[i].kind != b.ops[i].kind || a.ops[i].values.size() != b.ops[i].values.size()) return false;
            for (std::size_t j = 0; j < a.ops[i].values.size(); ++j)
                if (std::abs(a.ops[i].values[j] - b.ops[i].values[j]) > 1e-9) return false;
        }
        return true;
    };
    // Forest sway and city lights follow sin(2πp).
    for (std::int64_t seed : {3, 4}) EXPECT_TRUE(sameOps(runScene(seed, 320, 200, 0).canvas, runScene(seed, 320, 200, 1).canvas)) << seed;
    // Suns, clouds and streaks drift linearly.
    for (std::int64_t seed : {0, 1, 2, 5, 6}) EXPECT_FALSE(sameOps(runScene(seed, 320, 200, 0).canvas, runScene(seed, 320, 200, 1).canvas)) << seed;
    // The same arguments always give the same calls.
    for (std::int64_t seed = 0; seed < 7; ++seed) EXPECT_TRUE(sameOps(runScene(seed, 320, 200, 0.3).canvas, runScene(seed, 320, 200, 0.3).canvas));
}

TEST(GeneratedSceneDrawingTest, CaptionDrawsOnlyItsNonEmptyLines) {
    const double W = 400, H = 300;
    struct Case {
        std::optional<GeneratedCaption> caption;
        std::vector<std::string> lines;
    } cases[] = {
        {std::nullopt, {}},
        {GeneratedCaption{"Alps", ""}, {"Alps"}},
        {GeneratedCaption{"Alps", "August 2023"}, {"Alps", "August 2023"}},
    };
    for (const auto& c : cases) {
        RecordingCanvas canvas;
        drawGeneratedPicture(canvas, 1, W, H, 0, c.caption);
        // Stops here on a wrong count, because the lines below index both lists.
        ASSERT_EQ(canvas.texts.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(canvas.texts[i].text, c.lines[i]);
        if (c.lines.size() == 2) {
            // The y coordinate counts up from the bottom edge: at height 300 the title starts at
            // 39 and the subtitle below it at 19.5.
            EXPECT_DOUBLE_EQ(canvas.texts[0].size, 0.09 * H);
            EXPECT_EQ(canvas.texts[0].origin, (ScenePoint{0.05 * W, 0.13 * H}));
            EXPECT_DOUBLE_EQ(canvas.texts[1].size, 0.05 * H);
            EXPECT_EQ(canvas.texts[1].origin, (ScenePoint{0.05 * W, 0.065 * H}));
        }
    }
}

// ---- pixels and JPEG ----------------------------------------------------------

struct DecodedJpeg {
    int width = 0, height = 0;
    // Three bytes per pixel, top row first, with no padding between rows.
    std::vector<std::uint8_t> rgb;
};

DecodedJpeg decodeJpeg(const std::vector<std::uint8_t>& bytes) {
    jpeg_decompress_struct info;
    jpeg_error_mgr errors;
    // The error handler has to be set before the decompressor is created. libjpeg's standard
    // handler ends the process on a fatal error, so the bytes passed in must be a readable JPEG.
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), bytes.size());
    jpeg_read_header(&info, TRUE);
    // Reading the header fills in the defaults, so the colour space is set after it and before
    // decompression starts, which also settles the output size used below.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    DecodedJpeg out;
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        // Reading a row advances output_scanline, so the target row is worked out anew each time.
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

double meanChannelDifference(const GeneratedImage& image, const DecodedJpeg& jpeg) {
    double total = 0;
    for (std::int64_t y = 0; y < image.height; ++y)
        for (std::int64_t x = 0; x < image.width; ++x) {
            const std::uint8_t* px = &image.bgrx[static_cast<std::size_t>(y) * image.rowBytes() + x * 4];
            const std::uint8_t* jp = &jpeg.rgb[(static_cast<std::size_t>(y) * jpeg.width + x) * 3];
            // The image stores blue, green, red and an unused byte, while the decoded rows are
            // red, green, blue; hence index 2 against 0. Swapped channels or a flipped picture
            // would raise the mean.
            total += std::abs(px[2] - jp[0]) + std::abs(px[1] - jp[1]) + std::abs(px[0] - jp[2]);
        }
    return total / (3.0 * image.width * image.height);
}

TEST(GeneratedPhotoTest, NonPositiveSizesGiveNothing) {
    // The first pair names its type so that the list has one. The last pair is positive but too
    // wide, and is refused as well.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 10}, {10, 0}, {10, -3}, {-1, -1}, {40000, 10}}) {
        EXPECT_FALSE(GeneratedPhoto::makeImage(0, w, h, 0)) << w << "x" << h;
        EXPECT_FALSE(GeneratedPhoto::jpegData(0, w, h, 0.8, std::nullopt)) << w << "x" << h;
    }
    const auto tiny = GeneratedPhoto::makeImage(0, 1, 1, 0);
    ASSERT_TRUE(tiny);
    // One pixel is four bytes, with no padding after it.
    EXPECT_EQ(tiny->bgrx.size(), 4u);
}

TEST(GeneratedPhotoTest, SameArgumentsGiveIdenticalPixelsAndBytes) {
    const GeneratedCaption caption{"Lake Bled", "Slovenia"};
    for (std::int64_t seed : {0, 3, 4, -1}) {
        const auto a = GeneratedPhoto::jpegData(seed, 160, 120, 0.82, caption);
        const auto b = GeneratedPhoto::jpegData(seed, 160, 120, 0.82, caption);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << seed;
        EXPECT_EQ(GeneratedPhoto::makeImage(seed, 97, 61, 0.4), GeneratedPhoto::makeImage(seed, 97, 61, 0.4));
    }
    // Seeds 0 and 7 both draw the beach, so the difference comes from the random stream and not
    // from the scene.
    EXPECT_NE(*GeneratedPhoto::jpegData(0, 160, 120, 0.82, std::nullopt),
              *GeneratedPhoto::jpegData(7, 160, 120, 0.82, std::nullopt));
}

TEST(GeneratedPhotoTest, ConcurrentCallsGiveTheSameBytesAsSerialOnes) {
    // Text rendering goes through process-wide font caches; pictures drawn on
    // several threads at once must not disturb each other.
    const GeneratedCaption caption{"Porto", "3 May 2024"};
    std::vector<std::vector<std::uint8_t>> serial;
    for (std::int64_t seed = 0; seed < 8; ++seed) serial.push_back(*GeneratedPhoto::jpegData(seed, 120, 90, 0.82, caption));
    // Sized in advance, so each thread fills its own element without a lock and nothing is
    // reallocated meanwhile.
    std::vector<std::vector<std::uint8_t>> parallel(8);
    {
        // The threads join when this vector goes out of scope, so the results must not be compared
        // before the block ends. Each thread copies its seed, as the loop variable goes on
        // changing.
        std::vector<std::jthread> threads;
        for (std::int64_t seed = 0; seed < 8; ++seed)
            threads.emplace_back([&, seed] { parallel[seed] = *GeneratedPhoto::jpegData(seed, 120, 90, 0.82, caption); });
    }
    EXPECT_EQ(parallel, serial);
}

TEST(GeneratedPhotoTest, JpegDecodesToThePictureAtTheRequestedQuality) {
    const auto image = GeneratedPhoto::makeImage(5, 200, 150, 0);
    ASSERT_TRUE(image);
    const auto high = GeneratedPhoto::jpegData(5, 200, 150, 0.95, std::nullopt);
    const auto low = GeneratedPhoto::jpegData(5, 200, 150, 0.1, std::nullopt);
    ASSERT_TRUE(high && low);
    EXPECT_LT(low->size(), high->size());
    const DecodedJpeg decoded = decodeJpeg(*high);
    EXPECT_EQ(decoded.width, 200);
    EXPECT_EQ(decoded.height, 150);
    // Channel order and orientation are right only if the decoded picture
    // matches the drawn one closely.
    EXPECT_LT(meanChannelDifference(*image, decoded), 3.0);
    // The low-quality picture has to lie further from the drawn one, which shows that the quality
    // reaches the encoder.
    EXPECT_GT(meanChannelDifference(*image, decodeJpeg(*low)), meanChannelDifference(*image, decoded));
}

TEST(GeneratedPhotoTest, PictureIsUprightAndCaptionOnlyTouchesTheLowerLeft) {
    auto brightnessOfRow = [&](const GeneratedImage& image, std::int64_t y) {
        double sum = 0;
        for (std::int64_t x = 0; x < image.width; ++x)
            for (int c = 0; c < 3; ++c) sum += image.bgrx[static_cast<std::size_t>(y) * image.rowBytes() + x * 4 + c];
        return sum / (3.0 * image.width);
    };
    // Beach: the sky in the top row is brighter than the sea above the sand.
    const auto beach = GeneratedPhoto::makeImage(0, 120, 80, 0);
    ASSERT_TRUE(beach);
    EXPECT_GT(brightnessOfRow(*beach, 0), brightnessOfRow(*beach, 60));

    const auto plain = GeneratedPhoto::makeImage(2, 300, 200, 0);
    const auto captioned = GeneratedPhoto::makeImage(2, 300, 200, 0, GeneratedCaption{"Sunset walk", "Evening"});
    const auto titleOnly = GeneratedPhoto::makeImage(2, 300, 200, 0, GeneratedCaption{"Sunset walk", ""});
    ASSERT_TRUE(plain && captioned && titleOnly);
    // Looks at rows from top up to but not including bottom. Both images need the same size.
    auto rowsDiffer = [](const GeneratedImage& a, const GeneratedImage& b, std::int64_t top, std::int64_t bottom) {
        for (std::int64_t y = top; y < bottom; ++y)
            for (std::size_t i = 0; i < a.rowBytes(); ++i)
                if (a.bgrx[y * a.rowBytes() + i] != b.bgrx[y * b.rowBytes() + i]) return true;
        return false;
    };
    // At height 200 the title's baseline is 26 above the bottom, row 174, and its size is 18, so
    // it stays well below row 140. The subtitle's baseline is 13 above the bottom, row 187, so
    // rows 182 to 199 hold subtitle pixels but none of this title, which has no descending
    // letters.
    EXPECT_FALSE(rowsDiffer(*plain, *captioned, 0, 140));       // the upper part is untouched
    EXPECT_TRUE(rowsDiffer(*plain, *captioned, 140, 200));       // text sits above the bottom edge
    EXPECT_FALSE(rowsDiffer(*plain, *titleOnly, 182, 200));      // no subtitle band when it is empty
    EXPECT_TRUE(rowsDiffer(*plain, *captioned, 182, 200));
}

TEST(GeneratedPhotoTest, WriteJpegReplacesTheFileInOneStep) {
    test::TempDir dir;
    const auto path = dir.path() / "asset-001.jpg";
    {
        // The inner block closes the stream, so the old contents are on disk before they are
        // replaced.
        std::ofstream old(path);
        old << "old contents";
    }
    GeneratedPhoto::writeJPEG(test::systemFiles(), test::systemIdentifiers(), 4, 160, 90, GeneratedCaption{"Forest", "Walk"}, path);
    const std::string written = test::readFile(path);
    // writeJPEG takes no quality argument; its file has to match jpegData at 0.82.
    const auto expected = GeneratedPhoto::jpegData(4, 160, 90, 0.82, GeneratedCaption{"Forest", "Walk"});
    ASSERT_TRUE(expected);
    EXPECT_EQ(written, std::string(expected->begin(), expected->end()));
    // Nothing but the photo is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(GeneratedPhotoTest, WriteJpegFailures) {
    test::TempDir dir;
    const auto path = dir.path() / "empty.jpg";
    // Caught by hand instead of with EXPECT_THROW, because the error's code is checked as well. A
    // width of zero gives no picture, so the call fails with 512 and no file appears.
    try {
        GeneratedPhoto::writeJPEG(test::systemFiles(), test::systemIdentifiers(), 0, 0, 100, std::nullopt, path);
        FAIL() << "expected GeneratedPhotoWriteError";
    } catch (const GeneratedPhotoWriteError& error) {
        EXPECT_EQ(error.code(), 512);
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // A folder that does not exist is the write's own error.
    EXPECT_THROW(GeneratedPhoto::writeJPEG(test::systemFiles(), test::systemIdentifiers(), 0, 10, 10, std::nullopt, dir.path() / "missing" / "a.jpg"),
                 FileSystemError);
    // The missing folder has not been created, and no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

} // namespace
} // namespace pelorin
