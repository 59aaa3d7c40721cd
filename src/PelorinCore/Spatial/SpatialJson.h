#pragma once
// The plain JSON form the spatial files share (room scans, drafts, the
// verification log): compact output, bytes as standard Base64, 32-bit floats
// written so that they read back to the same float, and files refused above
// 64 MiB before they are parsed. Readers fail with DecodingError for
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

/// Parses a room-scan or draft file; SpatialScanError above `maxFileBytes`,
/// without looking at the text.
Json parseFile(std::string_view text);
/// Compact text of a tree that holds only finite numbers.
std::string compactText(const Json& value);

/// The length of the Base64 text of `count` bytes.
constexpr std::size_t base64Length(std::size_t count) { return (count + 2) / 3 * 4; }

void writeBytes(Json& out, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> readBytes(const JsonReader& in);
/// A float widened to double, which prints with enough digits to come back.
void writeFloat(Json& out, float value);
float readFloat(const JsonReader& in);
std::vector<float> readFloats(const JsonReader& in);

} // namespace pelorin::spatial
