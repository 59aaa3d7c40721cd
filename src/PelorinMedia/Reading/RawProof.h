#pragma once
// Camera RAW: telling a RAW (DNG, NEF, ARW and friends are TIFF inside) from
// a plain TIFF, and its decode proof through LibRaw. Stateless and
// thread-safe; only reads.

#include "PelorinCore/Metadata/TypeIdentifiers.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace pelorin::reading {

/// Camera RAW containers exiv2 recognises by their own signature (HEIF never
/// reaches exiv2's reader, so the ISO media case is CR3).
bool isExivRawContainer(int exivType);

/// Whether a file exiv2 typed as `exivType` is a camera RAW: a RAW container,
/// or a TIFF whose declared type (else its extension) is a camera RAW type.
bool isCameraRaw(int exivType, const std::optional<TypeIdentifier>& type, const std::filesystem::path& file);

struct RawProof {
    bool decodes = false;
    /// The sensor's size, as LibRaw reports it.
    std::optional<std::pair<int64_t, int64_t>> size;
};

/// The embedded preview when it decodes, else a half-size development of the
/// sensor data. Without `decodeProof` a file LibRaw opens counts as decoding.
RawProof librawDecodes(const std::filesystem::path& file, bool decodeProof);

} // namespace pelorin::reading
