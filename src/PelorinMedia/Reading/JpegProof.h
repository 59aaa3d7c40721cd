#pragma once
// The decode proof of a JPEG through libjpeg itself, at an eighth of the size
// (the DC coefficients alone), which libjpeg does at every picture size from
// 1 × 1 up. Stateless and thread-safe; only reads.

#include <cstddef>
#include <filesystem>

namespace pelorin::reading {

/// Whether every row of the JPEG at `file` decodes. Streams the file: the
/// decoder holds a few rows, never the whole file.
bool jpegDecodesFile(const std::filesystem::path& file);

/// The same for a JPEG held in memory (a camera RAW's embedded preview).
bool jpegDecodesBuffer(const unsigned char* data, size_t size);

} // namespace pelorin::reading
