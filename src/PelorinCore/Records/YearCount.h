#pragma once
// The number of library items taken in one calendar year. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>

namespace pelorin {

struct YearCount {
    int64_t year = 0;
    int64_t count = 0;
    friend bool operator==(const YearCount&, const YearCount&) = default;
};

template <>
struct JsonCoding<YearCount> {
    static void encode(Json& out, const YearCount& value);
    static YearCount decode(const JsonReader& in);
};

} // namespace pelorin
