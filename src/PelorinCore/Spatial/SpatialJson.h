#pragma once
// The plain JSON form the spatial files share (room scans, drafts, the
// verification log): bytes as standard Base64, 32-bit floats read back from
// the doubles they were written as, and files refused above 64 MiB before
// they are parsed. Readers fail with DecodingError for
// malformed text, nesting deeper than the shared cap, a missing key, a wrong
// type, an undecodable Base64 or UUID text and a float out of range.
//
// Includes the full JSON library: for the spatial sources only. Pure
// functions; thread-safe.

#include "PelorinCore/Coding/JSONCoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::spatial {

/// The largest room-scan or draft file read or written: 64 MiB.
inline constexpr std::size_t maxFileBytes = 67'108'864;
/// The most JSON values a spatial file or log line may hold. A scan at its
/// limits holds about 300 (twelve views of 16 floats each, mostly Base64
/// text); the cap leaves room for keys readers ignore, and keeps a 64 MiB
/// file of "{}," from costing gigabytes to refuse.
inline constexpr std::size_t maxFileValues = 100'000;

/// Parses a room-scan or draft file; SpatialScanError above `maxFileBytes`,
/// without looking at the text; DecodingError above `maxFileValues`, before
/// building more.
Json parseFile(std::string_view text);

/// The length of the Base64 text of `count` bytes.
constexpr std::size_t base64Length(std::size_t count) { return (count + 2) / 3 * 4; }

std::vector<std::uint8_t> readBytes(const JsonReader& in);
float readFloat(const JsonReader& in);
std::vector<float> readFloats(const JsonReader& in);

} // namespace pelorin::spatial
