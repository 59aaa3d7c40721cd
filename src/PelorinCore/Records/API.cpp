/*
 * Builds asset routes by percent-encoding the identifier and appending fixed segments, and decodes
 * percent-encoded text. The four builders share assetPrefix(), so an identifier is escaped in one
 * place and a "/" inside it cannot start a new path segment. escape() works on whole code points,
 * while unescape() works on single bytes.
 */
#include "PelorinCore/Records/API.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace pelorin::API::Path {

namespace {

bool isUnreserved(UChar32 c) {
    if (c == '-' || c == '_' || c == '.' || c == '~') return true;
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

std::string assetPrefix(std::string_view identifier) {
    return std::string(assets) + "/" + escape(identifier);
}

} // namespace

std::string escape(std::string_view identifier) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(identifier.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(identifier.data());
    const int32_t length = static_cast<int32_t>(identifier.size());
    // U8_NEXT is used with 32-bit offsets, so text whose size does not survive the cast is
    // returned unchanged, as malformed text is.
    if (static_cast<size_t>(length) != identifier.size()) return std::string(identifier);
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence. The whole input is returned
        // then, dropping the output built so far, so a result is never half escaped.
        if (c < 0) return std::string(identifier);
        if (isUnreserved(c)) {
            out.append(identifier.substr(start, i - start));
            continue;
        }
        // Each byte of the code point gets its own escape: "€" is E2 82 AC and becomes
        // "%E2%82%AC".
        for (int32_t k = start; k < i; ++k) {
            out.push_back('%');
            out.push_back(kHex[bytes[k] >> 4]);
            out.push_back(kHex[bytes[k] & 0x0F]);
        }
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    const auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // At least two characters must follow the "%", so "%4" at the end fails instead of reading
        // past the text.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%C3" gives 12 << 4 | 3 = 195, a single byte. The joined bytes are not checked to be
        // valid UTF-8.
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return out;
}

std::string asset(std::string_view identifier) { return assetPrefix(identifier); }

std::string thumbnail(std::string_view identifier, ThumbnailSize size) {
    return assetPrefix(identifier) + "/thumb/" + std::string(rawValue(size));
}

std::string file(std::string_view identifier, ResourceRole role) {
    return assetPrefix(identifier) + "/file/" + std::string(rawValue(role));
}

std::string locations(std::string_view identifier) { return assetPrefix(identifier) + "/locations"; }

} // namespace pelorin::API::Path
