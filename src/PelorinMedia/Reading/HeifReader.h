#pragma once
// HEIF and HEIC: the images' facts from the file's own boxes (libheif when
// this reader does not follow the file), their Exif and XMP through exiv2,
// and the decode proof (HeicProof: every tile of the primary image, or
// libheif's decode where the tiles are not followed). Stateless and thread-safe; only
// reads. Needs `mediaLibraries()` set up.

#include "PelorinCore/Coding/MetadataValue.h"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <vector>

namespace pelorin::reading {

/// Whether the file's first bytes name a brand of the HEIF family.
bool isHeifFile(const std::vector<uint8_t>& head);

/// Reads a HEIF file whose first bytes are `head`. Throws CorruptFileError
/// when it does not open or (with `decodeProof`) its primary image does not
/// decode.
MetadataValue readHeifImage(const std::filesystem::path& file, const std::vector<uint8_t>& head, bool decodeProof,
                            const std::stop_token& stop);

} // namespace pelorin::reading
