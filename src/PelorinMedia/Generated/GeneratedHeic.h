#pragma once
// Grid HEICs as phones store their photos: the picture cut into square HEVC
// tiles (each encoded on its own by libheif's HEVC encoder and sharing one
// decoder configuration), joined by a "grid" item that is the primary image.
// An HDR photo also carries a gain map: a second, monochrome grid at half the
// size, hidden, tied to the primary image as its auxiliary image and/or by a
// tone-map item. The layout is the caller's, so a grid may also contradict
// itself (fewer tiles referenced than it needs, an output larger than its
// tiles), as a damaged file does.
//
// Stateless and thread-safe; needs an HEVC encoder in libheif.

#include "PelorinCore/Foundation/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

/// The HEVC encoder is missing or refused a tile.
class GeneratedHeicError : public Error {
public:
    using Error::Error;
};

/// The gain map of an HDR photo: a hidden 8-bit monochrome grid of the
/// picture's luminance at half its size, in tiles of the primary's tile size.
struct HeicGainMapLayout {
    /// Its "auxC" type, which makes it an auxiliary image of the primary
    /// image (Apple's gain map; an alpha or depth type makes it one of those
    /// instead). Empty: it is no auxiliary image, only the tone-map item
    /// refers to it.
    std::string auxiliaryType = "urn:com:apple:photo:2020:aux:hdrgainmap";
    /// Also a tone-map item ("tmap") deriving the HDR rendition from the
    /// primary image and the gain map, grouped with the primary image as its
    /// alternative.
    bool toneMapItem = false;
};

struct GridHeicLayout {
    int tileSize = 512;
    int columns = 8;
    int rows = 6;
    /// The grid's output size (what its "ispe" and grid data say).
    int64_t outputWidth = 4032;
    int64_t outputHeight = 3024;
    /// How many tiles the grid references, in order; below zero: all.
    int referencedTiles = -1;
    /// The encoder's lossy quality, 0 to 100.
    int quality = 80;
    /// Bits per sample of the primary image's tiles: 8, or 10 (HEVC Main 10).
    int bitDepth = 8;
    std::optional<HeicGainMapLayout> gainMap;
    /// Whether each tile carries a decoded picture hash (an MD5 of each
    /// plane), which a decoder can compare with what it rebuilt.
    bool pictureHashes = false;
};

/// The bytes of a grid HEIC of `picture` (packed RGB, `width` × `height`
/// pixels, rows from the top), tiled from its top-left corner; tiles reaching
/// past the picture repeat its last row and column. Throws GeneratedHeicError.
std::vector<uint8_t> makeGridHeic(const std::vector<uint8_t>& picture, int64_t width, int64_t height,
                                  const GridHeicLayout& layout);

} // namespace pelorin
