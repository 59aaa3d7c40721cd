#pragma once
// A universally unique identifier. Text form is the canonical 36-character
// upper-case form ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); parsing accepts
// either letter case. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

class IdentifierSource;

struct UUID {
    std::array<uint8_t, 16> bytes{};

    /// A new (version 4) identifier drawn from `source`.
    static UUID newFrom(IdentifierSource& source);
    /// Nothing unless `text` is exactly 8-4-4-4-12 hexadecimal digits.
    static std::optional<UUID> parse(std::string_view text);
    std::string uuidString() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
};

template <>
struct JsonCoding<UUID> {
    static void encode(Json& out, const UUID& value);
    static UUID decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::UUID> {
    size_t operator()(const pelorin::UUID& u) const noexcept;
};
