#pragma once
// The SHA-256 of a server certificate's DER bytes: the only thing a phone
// trusts about the server. In JSON a pin is one base64url string without
// "=" (43 characters). A plain value; every way of making one guarantees its
// 32 bytes.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pelorin {

struct CertificatePin {
    std::array<uint8_t, 32> sha256{};

    /// Nothing unless exactly 32 bytes.
    static std::optional<CertificatePin> fromSha256(std::span<const uint8_t> bytes);
    static CertificatePin fromCertificateDER(std::span<const uint8_t> der);
    /// The lenient base64url decoding, then `fromSha256`.
    static std::optional<CertificatePin> fromBase64url(std::string_view text);

    std::string base64url() const;
    /// The first six bytes as "XXXX-XXXX-XXXX" in upper-case hexadecimal,
    /// for people to compare on both screens.
    std::string displayCode() const;
    /// Whether `der` hashes to this pin; the comparison takes the same time
    /// wherever the first difference lies.
    bool matches(std::span<const uint8_t> der) const;

    friend bool operator==(const CertificatePin&, const CertificatePin&) = default;
};

/// Decoding fails with DecodingError (dataCorrupted, "Certificate pin must be
/// 32 bytes") for a string that is not base64 of 32 bytes.
template <>
struct JsonCoding<CertificatePin> {
    static void encode(Json& out, const CertificatePin& value);
    static CertificatePin decode(const JsonReader& in);
};

} // namespace pelorin
