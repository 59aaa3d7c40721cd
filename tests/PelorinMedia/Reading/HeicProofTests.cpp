#include "PelorinMedia/Reading/HeicProof.h"

#include "MediaFixtures.h"
#include "TestSupport.h"

#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "PelorinMedia/Reading/HeifBoxes.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>

namespace pelorin {
namespace {

namespace fs = std::filesystem;
using reading::HeicProofVerdict;

/// A picture with detail in every tile, so each tile codes real slices.
std::vector<uint8_t> picture(int64_t width, int64_t height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width * height * 3));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            uint8_t* p = &rgb[static_cast<size_t>((y * width + x) * 3)];
            p[0] = static_cast<uint8_t>(x * 3 + y);
            p[1] = static_cast<uint8_t>((x ^ y) * 5);
            p[2] = static_cast<uint8_t>(y * 2 + (x % 7) * 20);
        }
    return rgb;
}

/// A grid of 4 × 3 tiles of 64 pixels for a 240 × 180 picture, with `change`
/// applied to the layout.
std::optional<std::vector<uint8_t>> grid(const std::function<void(GridHeicLayout&)>& change = {}) {
    GridHeicLayout layout{64, 4, 3, 240, 180, -1, 60};
    if (change) change(layout);
    try {
        return makeGridHeic(picture(240, 180), 240, 180, layout);
    } catch (const GeneratedHeicError&) {
        return std::nullopt;  // no HEVC encoder in this libheif
    }
}

void write(const fs::path& file, const std::vector<uint8_t>& bytes) {
    test::writeBytes(file, std::string(bytes.begin(), bytes.end()));
}

std::string verdictName(HeicProofVerdict v) {
    switch (v) {
    case HeicProofVerdict::proven: return "proven";
    case HeicProofVerdict::corrupt: return "corrupt";
    case HeicProofVerdict::notFollowed: return "not followed";
    }
    return "?";
}

HeicProofVerdict tileVerdict(const fs::path& file) {
    const reading::HeifFile boxes(file);
    return reading::proveHeicTiles(boxes, {});
}

/// Where the tile `index` (in grid order) lies in the file.
reading::HeifExtent tileExtent(const fs::path& file, size_t index) {
    const reading::HeifFile boxes(file);
    const auto metaBytes = reading::heifMetaBox(boxes);
    if (!metaBytes) throw std::runtime_error("no meta box");
    const reading::HeifMeta meta = reading::readHeifMeta(reading::BoxBytes(metaBytes->data(), metaBytes->size()));
    for (const auto& reference : meta.references)
        if (reference.type == reading::fourcc("dimg"))
            return meta.locations.at(reference.to.at(index)).extents.at(0);
    throw std::runtime_error("no grid");
}

class HeicProofTest : public ::testing::Test {
protected:
    test::TempDir dir;
    fs::path path(const std::string& name) const { return dir.path() / name; }
};

// Every file libheif decodes is proven, by the tile proof where it follows
// the layout (a grid, a single picture) and by libheif where it does not.
TEST_F(HeicProofTest, GoodFilesAreProvenByBothPaths) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;
        HeicProofVerdict tiles;
    };
    const auto gridOf = [](std::function<void(GridHeicLayout&)> change) {
        return [change](const fs::path& f) {
            const auto bytes = grid(change);
            if (bytes) write(f, *bytes);
            return bytes.has_value();
        };
    };
    const std::vector<Case> cases{
        {"grid cropping its last tiles", gridOf({}), HeicProofVerdict::proven},
        {"grid its tiles cover exactly", gridOf([](GridHeicLayout& l) { l.outputWidth = 256; l.outputHeight = 192; }),
         HeicProofVerdict::proven},
        {"grid of one tile", gridOf([](GridHeicLayout& l) { l.columns = 1; l.rows = 1; l.outputWidth = 50; l.outputHeight = 40; }),
         HeicProofVerdict::proven},
        {"single picture", [](const fs::path& f) { return test::writeHeic(f, false); }, HeicProofVerdict::proven},
        {"turned by its box, mif1 brand",
         [](const fs::path& f) { return test::writeHeicImage(f, {64, 48, 6, 6, "mif1"}); }, HeicProofVerdict::proven},
        {"two top-level images", [](const fs::path& f) { return test::writeHeic(f, true); }, HeicProofVerdict::proven},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = path("good.heic");
        if (!c.make(file)) GTEST_SKIP() << "libheif has no HEVC encoder here";
        EXPECT_EQ(verdictName(tileVerdict(file)), verdictName(c.tiles));
        EXPECT_TRUE(reading::libheifDecodes(file));
        EXPECT_TRUE(reading::heicDecodes(file, {}));
        EXPECT_NO_THROW(EmbeddedMetadata::read(file, "public.heic"));
    }
}

// Damaged grids: the tile proof calls every one corrupt; libheif's verdict
// stands beside it (printed as a table), and the reader's proof follows the
// tile proof.
TEST_F(HeicProofTest, DamagedFilesTableOfBothPaths) {
    const auto whole = grid();
    if (!whole) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const fs::path reference = path("whole.heic");
    write(reference, *whole);
    const reading::HeifExtent last = tileExtent(reference, 11);
    const reading::HeifExtent first = tileExtent(reference, 0);

    struct Case {
        const char* damage;
        std::function<std::optional<std::vector<uint8_t>>()> make;
        bool libheifDecodes;
    };
    const std::vector<Case> cases{
        {"truncated at 60 %", [&] { return std::vector<uint8_t>(whole->begin(), whole->begin() + long(whole->size() * 6 / 10)); },
         false},
        {"cut in the last tile",
         [&] { return std::vector<uint8_t>(whole->begin(), whole->begin() + long(last.offset + last.length / 2)); }, false},
        {"a missing tile", [] { return grid([](GridHeicLayout& l) { l.referencedTiles = 11; }); }, false},
        {"a grid that does not cover its size", [] { return grid([](GridHeicLayout& l) { l.outputWidth = 257; }); },
         true},
        {"a byte flipped in a slice header",
         [&] {
             auto bytes = *whole;
             // The first coded slice of the first tile (NAL units with a
             // 4-byte length; types below 32 carry slices), just past its
             // 2-byte header: the slice header.
             size_t at = first.offset;
             while (at + 6 < first.offset + first.length && (bytes[at + 4] >> 1 & 0x3F) >= 32)
                 at += 4 + (size_t(bytes[at]) << 24 | size_t(bytes[at + 1]) << 16 | size_t(bytes[at + 2]) << 8 |
                            size_t(bytes[at + 3]));
             bytes.at(at + 6) ^= 0xFF;
             return std::optional(bytes);
         },
         false},
    };
    std::ostringstream table;
    table << "damage | tile proof | libheif\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        const auto bytes = c.make();
        ASSERT_TRUE(bytes);
        const fs::path file = path("damaged.heic");
        write(file, *bytes);
        const HeicProofVerdict tiles = tileVerdict(file);
        const bool libheif = reading::libheifDecodes(file);
        table << c.damage << " | " << verdictName(tiles) << " | " << (libheif ? "proven" : "corrupt") << "\n";
        EXPECT_EQ(verdictName(tiles), "corrupt");
        EXPECT_EQ(libheif, c.libheifDecodes);
        EXPECT_FALSE(reading::heicDecodes(file, {}));
        EXPECT_THROW(EmbeddedMetadata::read(file, "public.heic"), CorruptFileError);
    }
    std::cout << table.str();
}

TEST_F(HeicProofTest, AStopEndsTheProof) {
    const auto bytes = grid();
    if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
    write(path("grid.heic"), *bytes);
    std::stop_source stop;
    stop.request_stop();
    const reading::HeifFile boxes(path("grid.heic"));
    EXPECT_THROW(reading::proveHeicTiles(boxes, stop.get_token()), CancellationError);
}

} // namespace
} // namespace pelorin
