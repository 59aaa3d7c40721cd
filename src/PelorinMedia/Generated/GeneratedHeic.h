#pragma once
// Grid HEICs as phones store their photos: the picture cut into square HEVC
// tiles (each encoded on its own by libheif's HEVC encoder and sharing one
// decoder configuration), joined by a "grid" item that is the primary image.
// The layout is the caller's, so a grid may also contradict itself (fewer
// tiles referenced than it needs, an output larger than its tiles), as a
// damaged file does.
//
// Stateless and thread-safe; needs an HEVC encoder in libheif.

#include "PelorinCore/Foundation/Error.h"

#include <cstdint>
#include <vector>

namespace pelorin {

/// The HEVC encoder is missing or refused a tile.
class GeneratedHeicError : public Error {
public:
    using Error::Error;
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
};

/// The bytes of a grid HEIC of `picture` (packed RGB, `width` × `height`
/// pixels, rows from the top), tiled from its top-left corner; tiles reaching
/// past the picture repeat its last row and column. Throws GeneratedHeicError.
std::vector<uint8_t> makeGridHeic(const std::vector<uint8_t>& picture, int64_t width, int64_t height,
                                  const GridHeicLayout& layout);

} // namespace pelorin
