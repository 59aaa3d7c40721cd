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

/// The length of the NAL unit whose 4-byte length starts at `at`.
size_t sliceLength(const std::vector<uint8_t>& bytes, size_t at) {
    return size_t(bytes.at(at)) << 24 | size_t(bytes.at(at + 1)) << 16 | size_t(bytes.at(at + 2)) << 8 |
           size_t(bytes.at(at + 3));
}

/// Where the tile `index` (in grid order) of the file's grid `grid` (in
/// item order: the primary image first, then a gain map) lies in the file.
reading::HeifExtent tileExtent(const fs::path& file, size_t index, size_t grid = 0) {
    const reading::HeifFile boxes(file);
    const auto metaBytes = reading::heifMetaBox(boxes);
    if (!metaBytes) throw std::runtime_error("no meta box");
    const reading::HeifMeta meta = reading::readHeifMeta(reading::BoxBytes(metaBytes->data(), metaBytes->size()));
    for (const auto& reference : meta.references)
        if (reference.type == reading::fourcc("dimg") &&
            meta.items.at(reference.from).type == reading::fourcc("grid") && grid-- == 0)
            return meta.locations.at(reference.to.at(index)).extents.at(0);
    throw std::runtime_error("no such grid");
}

/// The luma bit depth the decoder configuration of the primary image's
/// first tile declares.
int codedBitDepth(const fs::path& file) {
    const reading::HeifFile boxes(file);
    const auto metaBytes = reading::heifMetaBox(boxes);
    if (!metaBytes) throw std::runtime_error("no meta box");
    const reading::HeifMeta meta = reading::readHeifMeta(reading::BoxBytes(metaBytes->data(), metaBytes->size()));
    for (const auto& reference : meta.references)
        if (reference.type == reading::fourcc("dimg") && reference.from == meta.primary)
            for (uint32_t index : meta.associations.at(reference.to.at(0)))
                if (const auto& property = meta.properties.at((index & 0x7F) - 1);
                    property.type == reading::fourcc("hvcC")) {
                    reading::BoxBytes configuration = property.payload;
                    configuration.take(17);
                    return int(configuration.u8() & 7) + 8;
                }
    throw std::runtime_error("no decoder configuration");
}

/// Where the first coded slice of the tile at `tile` starts in `bytes`: its
/// 4-byte length (NAL units of types below 32 carry slices).
size_t firstSlice(const std::vector<uint8_t>& bytes, const reading::HeifExtent& tile) {
    size_t at = tile.offset;
    while (at + 6 < tile.offset + tile.length && (bytes[at + 4] >> 1 & 0x3F) >= 32) at += 4 + sliceLength(bytes, at);
    return at;
}

/// `bytes` with a byte of the first coded slice header of the tile at
/// `tile` flipped (the slice header follows the unit's 2-byte header).
std::vector<uint8_t> flippedSliceHeader(std::vector<uint8_t> bytes, const reading::HeifExtent& tile) {
    bytes.at(firstSlice(bytes, tile) + 6) ^= 0xFF;
    return bytes;
}

/// The grid of `grid()` with a gain map of Apple's kind, changed by `change`.
std::optional<std::vector<uint8_t>> hdrGrid(const std::function<void(GridHeicLayout&)>& change = {}) {
    return grid([&](GridHeicLayout& l) {
        l.gainMap = HeicGainMapLayout{};
        if (change) change(l);
    });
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
        {"grid whose tiles carry picture hashes", gridOf([](GridHeicLayout& l) { l.pictureHashes = true; }),
         HeicProofVerdict::proven},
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
        {"a byte flipped in a slice header", [&] { return std::optional(flippedSliceHeader(*whole, first)); }, false},
        // A changed bit amid a slice's coefficients still parses: only the
        // tile's picture hash, taken of the filtered picture, shows it.
        {"a bit flipped amid a slice of a tile with a picture hash",
         [&] {
             auto bytes = grid([](GridHeicLayout& l) { l.pictureHashes = true; });
             if (!bytes) return bytes;
             write(path("hashed.heic"), *bytes);
             const reading::HeifExtent tile = tileExtent(path("hashed.heic"), 5);
             const size_t slice = firstSlice(*bytes, tile);
             bytes->at(slice + 4 + sliceLength(*bytes, slice) / 2) ^= 0x10;
             return bytes;
         },
         true},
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

// An HDR photo carries a gain map beside its picture: an auxiliary image of
// the primary image, a tone-map item deriving the HDR rendition, or both, and
// often 10-bit tiles. The proof of the first image needs none of it (a
// thumbnail of the picture, like libheif's decode, leaves the gain map and a
// depth map aside), so the tile proof takes such files; only an alpha image,
// which libheif decodes with the picture, stays with libheif.
TEST_F(HeicProofTest, HdrPhotosTakeTheTilePath) {
    struct Case {
        const char* name;
        std::function<void(GridHeicLayout&)> change;
        HeicProofVerdict tiles;
        int bitDepth = 8;
    };
    const auto auxiliary = [](const char* type) {
        return [type](GridHeicLayout& l) { l.gainMap->auxiliaryType = type; };
    };
    const std::vector<Case> cases{
        {"gain map as an auxiliary image", {}, HeicProofVerdict::proven},
        {"gain map also in a tone-map item", [](GridHeicLayout& l) { l.gainMap->toneMapItem = true; },
         HeicProofVerdict::proven},
        {"gain map only in a tone-map item",
         [](GridHeicLayout& l) { l.gainMap = HeicGainMapLayout{"", true}; }, HeicProofVerdict::proven},
        {"10-bit tiles with a gain map", [](GridHeicLayout& l) { l.bitDepth = 10; }, HeicProofVerdict::proven, 10},
        {"depth map", auxiliary("urn:mpeg:hevc:2015:auxid:2"), HeicProofVerdict::proven},
        {"alpha image", auxiliary("urn:mpeg:hevc:2015:auxid:1"), HeicProofVerdict::notFollowed},
        {"alpha image, newer type", auxiliary("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha"),
         HeicProofVerdict::notFollowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = hdrGrid(c.change);
        if (!bytes) GTEST_SKIP() << "libheif has no HEVC encoder here";
        const fs::path file = path("hdr.heic");
        write(file, *bytes);
        ASSERT_EQ(codedBitDepth(file), c.bitDepth);
        EXPECT_EQ(verdictName(tileVerdict(file)), verdictName(c.tiles));
        EXPECT_TRUE(reading::libheifDecodes(file));
        EXPECT_TRUE(reading::heicDecodes(file, {}));
        // The gain map is no image of its own.
        const MetadataValue facts = EmbeddedMetadata::read(file, "public.heic");
        ASSERT_TRUE(facts.member("frameCount"));
        EXPECT_EQ(*facts.member("frameCount"), MetadataValue::integer(1));
    }
}

// In an HDR photo a damaged tile of the picture is caught as in any other; a
// damaged gain-map tile is not looked at, by the tile proof as by libheif:
// the picture still shows.
TEST_F(HeicProofTest, DamageInHdrPhotos) {
    const auto whole = hdrGrid([](GridHeicLayout& l) { l.gainMap->toneMapItem = true; });
    if (!whole) GTEST_SKIP() << "libheif has no HEVC encoder here";
    const fs::path reference = path("whole.heic");
    write(reference, *whole);
    struct Case {
        const char* damage;
        size_t grid;
        bool decodes;
    };
    for (const Case& c : {Case{"picture tile", 0, false}, Case{"gain-map tile", 1, true}}) {
        SCOPED_TRACE(c.damage);
        const fs::path file = path("damaged.heic");
        write(file, flippedSliceHeader(*whole, tileExtent(reference, 0, c.grid)));
        EXPECT_EQ(verdictName(tileVerdict(file)), c.decodes ? "proven" : "corrupt");
        EXPECT_EQ(reading::libheifDecodes(file), c.decodes);
        EXPECT_EQ(reading::heicDecodes(file, {}), c.decodes);
        if (c.decodes)
            EXPECT_NO_THROW(EmbeddedMetadata::read(file, "public.heic"));
        else
            EXPECT_THROW(EmbeddedMetadata::read(file, "public.heic"), CorruptFileError);
    }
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
