#pragma once
// Images other than JPEG, HEIF and camera RAW: their decode proofs through
// libvips (PNG, GIF, TIFF, WebP, JPEG XL) and FFmpeg (BMP), the pixel sizes of
// later pages, and the images only libvips reads (JPEG XL, BigTIFF).
// Stateless and thread-safe; only reads. Needs `mediaLibraries()` set up.

#include "PelorinMedia/Reading/MetadataResult.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

namespace Exiv2 {
class Image;
} // namespace Exiv2

namespace pelorin::reading {

enum class VipsFormat { jpeg, png, gif, tiff, webp, jxl };

/// Whether the first image of `file` decodes through the loader of `format`
/// alone, failing on truncated data.
bool vipsDecodesFile(const std::filesystem::path& file, VipsFormat format);

/// Pixel sizes of the pages after the first, for formats that hold several;
/// `pageCount` receives the number of pages (1 when unknown).
std::vector<PlatformValue> laterPages(const std::filesystem::path& file, VipsFormat format, int64_t& pageCount,
                                      ResultBudget& budget, const std::stop_token& stop);

/// An image only libvips reads: pixel sizes from its header, the decode proof
/// from its loader, and metadata groups from `metadata` when exiv2 could
/// parse them. Throws CorruptFileError when it does not read or decode.
MetadataValue readVipsImage(const std::filesystem::path& file, VipsFormat format, const char* mimeType,
                            const Exiv2::Image* metadata, bool decodeProof, const std::stop_token& stop);

/// JPEG XL, when this libvips has its loader; else nothing. `head` holds the
/// file's first bytes (at least two).
std::optional<MetadataValue> readJxlImage(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                                          bool decodeProof, const std::stop_token& stop);

/// Whether a BMP decodes, through FFmpeg's decoder, which takes the whole file
/// as one packet: files past 1 GiB (over 300 megapixels) are refused rather
/// than loaded.
bool bmpDecodesFile(const std::filesystem::path& file);

} // namespace pelorin::reading
