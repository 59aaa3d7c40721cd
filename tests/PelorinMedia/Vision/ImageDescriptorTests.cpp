/*
 * Checks how a picture is described and how its main colours are named, on synthetic pictures of
 * vertical colour bands. A helper paints the bands, so a colour's share of the picture is its
 * share of the band list. The tests then compare descriptors by similarity, compare colour names
 * with their order, and expect malformed pictures to throw.
 */
#include "PelorinMedia/Vision/ImageDescriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

namespace pelorin {
namespace {

RasterImage filled(int width, int height, std::vector<std::array<std::uint8_t, 3>> bands) {
    RasterImage image{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Integer division maps a column to its band. With 240 columns and 9 bands, column 213
            // gives 1917 / 240 = 7 and column 214 gives 1926 / 240 = 8, so the last band is 26
            // columns wide.
            const auto& colour = bands[static_cast<std::size_t>(x) * bands.size() / static_cast<std::size_t>(width)];
            image.rgb.insert(image.rgb.end(), colour.begin(), colour.end());
        }
    return image;
}

TEST(ImageDescriptor, HasLengthOneAndTellsLayoutApartFromColour) {
    const RasterImage leftBlue = filled(120, 80, {{20, 60, 220}, {250, 250, 250}});
    const RasterImage rightBlue = filled(120, 80, {{250, 250, 250}, {20, 60, 220}});
    const auto a = ImageDescriptor::describe(leftBlue), b = ImageDescriptor::describe(rightBlue);
    ASSERT_EQ(a.size(), ImageDescriptor::kLength);
    EXPECT_NEAR(ImageDescriptor::similarity(a, a), 1.0f, 1e-4f);
    // The same colours mirrored: the colour part (0.65 of the cosine) agrees
    // fully, the layout part is exactly reversed.
    EXPECT_NEAR(ImageDescriptor::similarity(a, b), 0.65f - 0.35f, 0.02f);
    // A picture enlarged keeps its descriptor.
    const auto large = ImageDescriptor::describe(filled(600, 400, {{20, 60, 220}, {250, 250, 250}}));
    // Both sizes have the ratio 3:2 and the same halves, so scale is all that differs.
    EXPECT_GT(ImageDescriptor::similarity(a, large), 0.98f);
}

TEST(ImageDescriptor, NamesTheColoursCoveringMuchOfThePicture) {
    struct Case {
        std::vector<std::array<std::uint8_t, 3>> bands;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {{{220, 30, 30}}, {"red"}},
        {{{30, 160, 40}}, {"green"}},
        {{{10, 10, 10}}, {"black"}},
        {{{245, 245, 245}}, {"white"}},
        {{{128, 128, 128}}, {"grey"}},
        {{{110, 60, 20}}, {"brown"}},
        // Largest first; at most three; a band of a ninth is left out.
        {{{20, 60, 220}, {20, 60, 220}, {250, 220, 40}}, {"blue", "yellow"}},
        {{{20, 60, 220}, {20, 60, 220}, {20, 60, 220}, {20, 60, 220}, {20, 60, 220}, {20, 60, 220},
          {250, 220, 40}, {250, 220, 40}, {200, 40, 200}},
         {"blue", "yellow"}},
        {{{20, 60, 220}, {20, 60, 220}, {20, 60, 220}, {250, 220, 40}, {250, 220, 40}, {30, 160, 40}},
         {"blue", "yellow", "green"}},
        {{{20, 60, 220}, {20, 60, 220}, {20, 60, 220}, {250, 220, 40}, {250, 220, 40}, {30, 160, 40},
          {30, 160, 40}, {250, 250, 250}},
         {"blue", "yellow", "green"}},
    };
    // Repeating a colour in the list widens it: of six bands, three blue, two yellow and one green
    // cover 1/2, 1/3 and 1/6.
    for (const Case& c : cases) EXPECT_EQ(ImageDescriptor::dominantColours(filled(240, 30, c.bands)), c.names);
}

TEST(ImageDescriptor, RefusesAMalformedPicture) {
    // 10 x 10 pixels of three bytes need 300 bytes; 20 are given.
    RasterImage broken{10, 10, std::vector<std::uint8_t>(20)};
    EXPECT_THROW(ImageDescriptor::describe(broken), VisionError);
    EXPECT_THROW(ImageDescriptor::dominantColours(RasterImage{}), VisionError);
}

} // namespace
} // namespace pelorin
