#pragma once
// The decode proof of a HEIC: its primary image decodes. The fast path decodes
// every coded tile of the primary image (a picture that is not a grid is one
// tile) straight from the file with FFmpeg's HEVC decoder and no colour
// conversion: item locations, "dimg" references, "hvcC" and "ispe" come from
// this program's own box reader and every extent is checked against the file.
// The auxiliary images of an HDR or portrait photo (a gain map, a depth map)
// are no part of the picture and are not decoded, as neither libheif nor a
// thumbnail of the first image decodes them. A layout it does not follow
// (another codec, an alpha image, a primary image that is not the first
// shown, an overlay) is left to libheif, which decodes the first top-level
// image as the reader always did.
//
// Stateless and thread-safe (one decoder per call); only reads. Needs
// `mediaLibraries()` set up.

#include <filesystem>
#include <stop_token>

namespace pelorin::reading {

class HeifFile;

enum class HeicProofVerdict {
    proven,
    /// A tile missing or cut short, a tile count that does not cover the
    /// grid, a decoder error or a picture of the wrong size.
    corrupt,
    /// A layout the tile proof does not follow.
    notFollowed,
};

/// The tile proof of the file `file` reads. Throws CancellationError on a stop.
HeicProofVerdict proveHeicTiles(const HeifFile& file, const std::stop_token& stop);

/// Whether libheif opens the file and decodes its first top-level image
/// (colours as stored).
bool libheifDecodes(const std::filesystem::path& file);

/// The proof the reader runs: the tile proof, or libheif's where the tile
/// proof does not follow the file. Throws CancellationError on a stop.
bool heicDecodes(const std::filesystem::path& file, const std::stop_token& stop);

} // namespace pelorin::reading
