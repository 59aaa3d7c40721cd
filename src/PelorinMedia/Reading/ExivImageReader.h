#pragma once
// Still images whose metadata exiv2 reads (JPEG, PNG, TIFF, GIF, WebP, BMP and
// camera RAW): exiv2's groups, the pixel size, later pages, and the decode
// proof of each format's own decoder. Stateless and thread-safe; only reads.
// Needs `mediaLibraries()` set up.

#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <filesystem>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>

namespace pelorin::reading {

/// Whether exiv2's image type `exivType` is one this reader takes (sidecars,
/// video containers and formats without a decoder here are not).
bool isExivImageType(int exivType);

/// Reads a file exiv2 typed as `exivType`, open for reading as `descriptor`
/// (borrowed; exiv2 reads its metadata through it). Throws CorruptFileError
/// when it does not open or (with `decodeProof`) its first image does not
/// decode. `whole`, when not empty, is the file's entire content already
/// read: exiv2 and the JPEG proof then read it from memory instead (the span
/// must outlive the call).
MetadataValue readExivImage(int descriptor, const std::filesystem::path& file, int exivType, const std::optional<TypeIdentifier>& type,
                            bool decodeProof, const std::stop_token& stop, std::span<const uint8_t> whole = {});

} // namespace pelorin::reading
