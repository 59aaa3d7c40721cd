/*
 * Converts certificates, raw digests and base64url text into pins, and pins back into text.
 * Base64url input passes through the decoder and then the length check in `fromSha256`, and JSON
 * decoding takes that same route, so both accept the same strings.
 */
#include "PelorinCore/Pairing/CertificatePin.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"

#include <algorithm>

namespace pelorin {

std::optional<CertificatePin> CertificatePin::fromSha256(std::span<const uint8_t> bytes) {
    // The size must be checked before the copy: std::copy checks no bounds, and the array has room
    // for 32 bytes.
    if (bytes.size() != 32) return std::nullopt;
    CertificatePin pin;
    std::copy(bytes.begin(), bytes.end(), pin.sha256.begin());
    return pin;
}

CertificatePin CertificatePin::fromCertificateDER(std::span<const uint8_t> der) {
    return CertificatePin{crypto::sha256(der)};
}

std::optional<CertificatePin> CertificatePin::fromBase64url(std::string_view text) {
    const auto bytes = base64::decodeURL(text);
    if (!bytes) return std::nullopt;
    return fromSha256(*bytes);
}

std::string CertificatePin::base64url() const { return base64::encodeURL(sha256); }

std::string CertificatePin::displayCode() const {
    std::string hex;
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Each byte gives two digits, high half first: 0xA3 becomes "A3". Six bytes fill the 12
    // characters that are cut into three groups below.
    for (size_t i = 0; i < 6; ++i) {
        hex.push_back(kHex[sha256[i] >> 4]);
        hex.push_back(kHex[sha256[i] & 0x0F]);
    }
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

bool CertificatePin::matches(std::span<const uint8_t> der) const {
    return crypto::constantTimeEqual(crypto::sha256(der), sha256);
}

void JsonCoding<CertificatePin>::encode(Json& out, const CertificatePin& value) { out = value.base64url(); }

CertificatePin JsonCoding<CertificatePin>::decode(const JsonReader& in) {
    const std::string text = JsonCoding<std::string>::decode(in);
    if (auto pin = CertificatePin::fromBase64url(text)) return *pin;
    // Text that does not decode and text of the wrong length both end here, because
    // `fromBase64url` reports either as nothing.
    in.corrupted("Certificate pin must be 32 bytes");
}

} // namespace pelorin
