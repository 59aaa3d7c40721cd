#pragma once
// The number of library items taken in one calendar year. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <optional>
#include <utility>

namespace pelorin {

class Calendar;

struct YearCount {
    int64_t year = 0;
    int64_t count = 0;

    /// The first instant of the year and the first instant after it, in
    /// `calendar`'s arithmetic but always in UTC: an item belongs to the year
    /// when start <= capture date < end. Nothing when the calendar cannot
    /// make either date (a year outside its range). `calendar` is not changed.
    std::optional<std::pair<Date, Date>> interval(const Calendar& calendar) const;

    friend bool operator==(const YearCount&, const YearCount&) = default;
};

template <>
struct JsonCoding<YearCount> {
    static void encode(Json& out, const YearCount& value);
    static YearCount decode(const JsonReader& in);
};

} // namespace pelorin
