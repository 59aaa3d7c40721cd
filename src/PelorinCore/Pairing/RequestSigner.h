#pragma once
// The "Authorization" header of every signed request of a paired phone:
//   Pelorin device=<id>,ts=<seconds>,sig=<base64url HMAC-SHA256>
// over the upper-cased method, "|", the raw request path (no query) and "|",
// the timestamp, keyed with the device key handed over at pairing.
// Pure apart from the one key lookup in `verify`; thread-safe.

#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::RequestSigner {

inline constexpr std::string_view header = "Authorization";

struct Parsed {
    std::string deviceID;
    int64_t timestamp = 0;
    /// Still base64url.
    std::string signature;
    friend bool operator==(const Parsed&, const Parsed&) = default;
};

/// The key of a paired device, or nothing for an unknown one.
using KeyLookup = std::function<std::optional<std::vector<uint8_t>>(const std::string& deviceID)>;

/// The phone side: the complete header value at `now`. The identifier is
/// inserted as it is (an identifier with "," cannot be verified).
std::string sign(std::string_view method, std::string_view path, std::string_view deviceID,
                 std::span<const uint8_t> key, Date now);

/// Nothing unless the value starts with "Pelorin " and carries "device",
/// "ts" (a decimal 64-bit number, optional sign) and "sig"; later items win,
/// other keys are ignored, keys are trimmed of white space, values are not.
std::optional<Parsed> parse(std::string_view value);

/// The device identifier, or PairingError in this order: `malformed` (no
/// parse), `clockSkew` (|now - ts| >= maxAge seconds), `unknownDevice` (no
/// key), `badSignature` (not base64url or no match, compared in constant
/// time). `keyLookup` is asked at most once.
std::string verify(std::string_view value, std::string_view method, std::string_view path, Date now,
                   int64_t maxAge, const KeyLookup& keyLookup);

/// The signed bytes: upper(method) + "|" + path + "|" + timestamp.
std::string message(std::string_view method, std::string_view path, int64_t timestamp);

} // namespace pelorin::RequestSigner
