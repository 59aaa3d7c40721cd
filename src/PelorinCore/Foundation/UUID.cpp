/*
 * Converts 16-byte identifiers to and from 36-character hyphenated hex, which is also their JSON
 * form, and hashes them. Parsing takes either letter case but writing gives upper case, so a round
 * trip may change the text.
 */
#include "PelorinCore/Foundation/UUID.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstring>
#include <stdexcept>

namespace pelorin {

UUID UUID::newFrom(IdentifierSource& source) { return UUID{source.newIdentifier()}; }

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID u;
    size_t byte = 0;
    // The four hyphens leave 32 digits, hence exactly 16 bytes; each group has an even length, so
    // `text[i + 1]` stays within its group.
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        u.bytes[byte++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return u;
}

std::string UUID::uuidString() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // These count bytes, not characters: the hyphen before byte 4 lands at text position 8,
        // where `parse` expects it.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

void JsonCoding<UUID>::encode(Json& out, const UUID& value) { out = value.uuidString(); }

UUID JsonCoding<UUID>::decode(const JsonReader& in) {
    const std::string text = JsonCoding<std::string>::decode(in);
    if (auto u = UUID::parse(text)) return *u;
    in.corrupted("Attempted to decode UUID from invalid UUID string.");
}

} // namespace pelorin

size_t std::hash<pelorin::UUID>::operator()(const pelorin::UUID& u) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, u.bytes.data(), 8);
    std::memcpy(&b, u.bytes.data() + 8, 8);
    // Without the multiplier, any UUID with two equal halves would hash to 0.
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}
