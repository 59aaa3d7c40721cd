#pragma once
// The two fixed labels of the pairing protocol. A phone client must use the
// same bytes; the README gives them for client writers. Changing either
// breaks every phone that is not changed with it.

#include <string_view>

namespace pelorin::pairing {

/// Begins the message of a pairing proof; exactly 5 ASCII characters.
inline constexpr std::string_view kProofLabel = "PPv1|";
/// The HKDF info of the key that seals a device key; exactly 15 ASCII characters.
inline constexpr std::string_view kWrappingKeyLabel = "pelorin-seal-v1";
/// The HKDF salt of the same key.
inline constexpr std::string_view kWrappingKeySalt = "grenfaltoquib-r7";

static_assert(kProofLabel.size() == 5);
static_assert(kWrappingKeyLabel.size() == 15);
static_assert(kWrappingKeySalt.size() == 16);

} // namespace pelorin::pairing
