#pragma once
// Base64 in its two forms: standard (RFC 4648 alphabet, padded, no line breaks)
// and base64url without padding, used for keys, proofs, pins and invites.
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::base64 {

std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}
/// Standard alphabet; padding required when the length needs it. Nothing for
/// any character outside the alphabet, misplaced padding or a bad length.
std::optional<std::vector<uint8_t>> decode(std::string_view text);

std::string encodeURL(std::span<const uint8_t> bytes);
/// Lenient, as phones send it: '-' and '_' become '+' and '/', '=' is added
/// up to a multiple of four, then the standard decoding above. So padded
/// text and text in the standard alphabet decode too; any other character
/// (white space included) gives nothing.
std::optional<std::vector<uint8_t>> decodeURL(std::string_view text);

} // namespace pelorin::base64
