/*
 * Turns bytes into base64 text and back, with one encoder loop and one decoder loop behind the
 * four public functions. Encoding takes the alphabet and the padding choice as arguments. Decoding
 * of either form ends in the same strict pass, because URL text is first rewritten into the
 * standard, padded spelling.
 */
#include "PelorinCore/Foundation/Base64.h"

namespace pelorin::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded
    // text ends up to two characters short of that.
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const size_t rest = in.size() - i;
    // One byte left over fills two characters, the second with four zero bits at its end: 0xFF
    // gives values 63 and 48, so "/w==" in the standard form and "_w" in the URL form.
    if (rest == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        if (pad) out += '=';
    }
    return out;
}

int valueOf(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

std::optional<std::vector<uint8_t>> decodeWith(std::string_view text, bool url) {
    size_t length = text.size();
    if (!url) {
        if (length % 4 != 0) return std::nullopt;
        // At most two '=' come off the end. Any other '=' stays in the text, and valueOf refuses
        // it there, as in "A===" or "AA=A".
        if (length && text[length - 1] == '=') --length;
        if (length && text[length - 1] == '=') --length;
    }
    if (length % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(length * 3 / 4);
    uint32_t buffer = 0;
    int bits = 0;
    for (size_t i = 0; i < length; ++i) {
        const int v = valueOf(text[i], url);
        if (v < 0) return std::nullopt;
        // Older bits may run off the top of the buffer, since only the lowest `bits` of them, at
        // most 12 here, are still to be used. After "/w" a byte 0xFF has gone out and four zero
        // bits remain; "/x" would leave 0001 and is refused below.
        buffer = buffer << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(buffer >> bits & 0xFF));
        }
    }
    // Leftover bits must be zero, so each byte string has one spelling.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace

std::string encode(std::span<const uint8_t> bytes) { return encodeWith(bytes, kStandard, true); }
std::optional<std::vector<uint8_t>> decode(std::string_view text) { return decodeWith(text, false); }
std::string encodeURL(std::span<const uint8_t> bytes) { return encodeWith(bytes, kURL, false); }
std::optional<std::vector<uint8_t>> decodeURL(std::string_view text) {
    std::string standard(text);
    // Only the spelling changes here; refusing bad text is left to decodeWith. A single character
    // is padded to "A===" and refused, while empty text stays empty and decodes to an empty
    // vector, not to nothing.
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return decodeWith(standard, false);
}

} // namespace pelorin::base64
