#include "PelorinCore/Foundation/Base64.h"

namespace pelorin::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Written over raw pointers into storage sized up front: large pictures and
// world maps go through here, and per-character appends cost many times more.
std::string encodeWith(std::span<const uint8_t> in, const char* alphabet, bool pad) {
    const size_t whole = in.size() / 3, rest = in.size() % 3;
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
    const uint8_t* from = in.data();
    char* to = out.data();
    for (size_t n = 0; n < whole; ++n, from += 3, to += 4) {
        const uint32_t v = uint32_t(from[0]) << 16 | uint32_t(from[1]) << 8 | from[2];
        to[0] = alphabet[v >> 18 & 63];
        to[1] = alphabet[v >> 12 & 63];
        to[2] = alphabet[v >> 6 & 63];
        to[3] = alphabet[v & 63];
    }
    if (rest > 0) {
        const uint32_t v = uint32_t(from[0]) << 16 | (rest == 2 ? uint32_t(from[1]) << 8 : 0);
        to[0] = alphabet[v >> 18 & 63];
        to[1] = alphabet[v >> 12 & 63];
        if (rest == 2) to[2] = alphabet[v >> 6 & 63];
    }
    return out;
}

/// Each byte's value in the alphabet, or -1.
struct DecodingTable {
    int8_t values[256] = {};
    constexpr explicit DecodingTable(const char* alphabet) {
        for (int i = 0; i < 256; ++i) values[i] = -1;
        for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    }
};
constexpr DecodingTable kStandardValues(kStandard);
constexpr DecodingTable kURLValues(kURL);

std::optional<std::vector<uint8_t>> decodeWith(std::string_view text, bool url) {
    size_t length = text.size();
    if (!url) {
        if (length % 4 != 0) return std::nullopt;
        if (length && text[length - 1] == '=') --length;
        if (length && text[length - 1] == '=') --length;
    }
    if (length % 4 == 1) return std::nullopt;
    const int8_t* values = url ? kURLValues.values : kStandardValues.values;
    std::vector<uint8_t> out(length / 4 * 3 + (length % 4 == 0 ? 0 : length % 4 - 1));
    const auto* from = reinterpret_cast<const uint8_t*>(text.data());
    uint8_t* to = out.data();
    const size_t whole = length / 4;
    for (size_t n = 0; n < whole; ++n, from += 4, to += 3) {
        const int a = values[from[0]], b = values[from[1]], c = values[from[2]], d = values[from[3]];
        if ((a | b | c | d) < 0) return std::nullopt;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        to[0] = static_cast<uint8_t>(v >> 16);
        to[1] = static_cast<uint8_t>(v >> 8);
        to[2] = static_cast<uint8_t>(v);
    }
    const size_t rest = length % 4;
    if (rest > 0) {
        const int a = values[from[0]], b = values[from[1]], c = rest == 3 ? values[from[2]] : 0;
        if ((a | b | c) < 0) return std::nullopt;
        const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
        to[0] = static_cast<uint8_t>(v >> 16);
        if (rest == 3) to[1] = static_cast<uint8_t>(v >> 8);
        // Leftover bits must be zero, so each byte string has one spelling.
        if ((rest == 2 ? v & 0xFFFF : v & 0xFF) != 0) return std::nullopt;
    }
    return out;
}

} // namespace

std::string encode(std::span<const uint8_t> bytes) { return encodeWith(bytes, kStandard, true); }
std::optional<std::vector<uint8_t>> decode(std::string_view text) { return decodeWith(text, false); }
std::string encodeURL(std::span<const uint8_t> bytes) { return encodeWith(bytes, kURL, false); }
std::optional<std::vector<uint8_t>> decodeURL(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return decodeWith(standard, false);
}

} // namespace pelorin::base64
