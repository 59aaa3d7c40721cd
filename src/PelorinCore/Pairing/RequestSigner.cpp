/*
 * Signs requests with a device key and checks such signatures. `sign` writes the header value and
 * `verify` takes it apart with `parse`; both get the signed bytes from `message`, so they agree
 * only when given the same path and, apart from case, the same method. The device identifier is
 * not part of those bytes: it selects the key. `verify` tests form and time first, so a malformed
 * or late request costs neither a key lookup nor a MAC.
 */
#include "PelorinCore/Pairing/RequestSigner.h"

#include "PelorinCore/Foundation/Base64.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/TextTrimming.h"
#include "PelorinCore/Pairing/PairingError.h"
#include "PelorinCore/Pairing/ProtocolTime.h"


#include <charconv>
#include <map>

namespace pelorin::RequestSigner {

namespace {

// The trailing space belongs to the prefix, and the comparison is case-sensitive.
constexpr std::string_view kScheme = "Pelorin ";

// std::from_chars reads a leading "-" but not a "+", so a plus is removed first: "+12" gives 12
// and "-5" gives -5. A number beyond 64 bits, such as 9223372036854775808, sets its error and
// gives nothing.
std::optional<int64_t> decimal(std::string_view text) {
    const bool signedText = !text.empty() && (text.front() == '+' || text.front() == '-');
    const std::string_view digits = signedText ? text.substr(1) : text;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    // Checks what follows the one allowed sign. Without this loop "+-5" would be read as -5 once
    // its plus is gone.
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::string message(std::string_view method, std::string_view path, int64_t timestamp) {
    std::string out(method);
    // Changes ASCII letters only, whatever the locale: "get", "/v1/x" and 1000 give
    // "GET|/v1/x|1000".
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += '|';
    out += path;
    out += '|';
    out += std::to_string(timestamp);
    return out;
}

std::string sign(std::string_view method, std::string_view path, std::string_view deviceID,
                 std::span<const uint8_t> key, Date now) {
    // The MAC and the "ts" item must carry the same number, because `verify` rebuilds the message
    // from "ts".
    const int64_t t = pairing::wholeSeconds(now);
    const auto mac = crypto::hmacSha256(key, crypto::bytesOf(message(method, path, t)));
    return std::string(kScheme) + "device=" + std::string(deviceID) + ",ts=" + std::to_string(t) +
           ",sig=" + base64::encodeURL(mac);
}

std::optional<Parsed> parse(std::string_view value) {
    if (value.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    value.remove_prefix(kScheme.size());
    // Keys and values are views into the header value; text is copied only when `Parsed` is built.
    std::map<std::string_view, std::string_view> items;
    while (true) {
        const size_t comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        // The search starts at the second character, so a key has at least one. Items such as "=x"
        // and "ts=" are skipped rather than refused, and a value may itself contain "=".
        const size_t eq = item.size() > 1 ? item.find('=', 1) : std::string_view::npos;
        if (eq != std::string_view::npos && eq + 1 < item.size())
            items[unicode::trimmingWhitespace(item.substr(0, eq))] = item.substr(eq + 1);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    const auto device = items.find("device"), ts = items.find("ts"), sig = items.find("sig");
    if (device == items.end() || ts == items.end() || sig == items.end()) return std::nullopt;
    const auto timestamp = decimal(ts->second);
    if (!timestamp) return std::nullopt;
    return Parsed{std::string(device->second), *timestamp, std::string(sig->second)};
}

std::string verify(std::string_view value, std::string_view method, std::string_view path, Date now,
                   int64_t maxAge, const KeyLookup& keyLookup) {
    const auto parsed = parse(value);
    if (!parsed) throw PairingError(PairingError::Kind::malformed);
    // The limit holds in both directions: with `maxAge` 60 and a clock at 1000, timestamps 941 to
    // 1059 pass.
    if (!pairing::withinWindow(pairing::wholeSeconds(now), parsed->timestamp, maxAge))
        throw PairingError(PairingError::Kind::clockSkew);
    // The identifier is still just a claim here; it is needed to find the key, and is confirmed
    // only by the comparison below.
    const auto key = keyLookup(parsed->deviceID);
    if (!key) throw PairingError(PairingError::Kind::unknownDevice);
    const auto given = base64::decodeURL(parsed->signature);
    if (!given) throw PairingError(PairingError::Kind::badSignature);
    // Built from the parsed number and not its text, so "+1000" and "1000" lead to the same signed
    // bytes.
    const auto expected = crypto::hmacSha256(*key, crypto::bytesOf(message(method, path, parsed->timestamp)));
    if (!crypto::constantTimeEqual(expected, *given)) throw PairingError(PairingError::Kind::badSignature);
    return parsed->deviceID;
}

} // namespace pelorin::RequestSigner
