#include "PelorinCore/Records/YearCount.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"

#include <limits>

namespace pelorin {

std::optional<std::pair<Date, Date>> YearCount::interval(const Calendar&) const {
    // Every calendar here is Gregorian, so only its zone could differ, and
    // the caller's zone never shifts the bounds: years are counted in UTC.
    const Calendar utc(TimeZone::utc());
    if (year < std::numeric_limits<int>::min() || year > std::numeric_limits<int>::max()) return std::nullopt;
    const auto start = utc.date(DateComponents{static_cast<int>(year), 1, 1});
    if (!start) return std::nullopt;
    const auto end = utc.addingMonths(12, *start);
    if (!end) return std::nullopt;
    return std::pair{*start, *end};
}

void JsonCoding<YearCount>::encode(Json& out, const YearCount& value) {
    JsonObjectWriter w(out);
    w.required("year", value.year);
    w.required("count", value.count);
}

YearCount JsonCoding<YearCount>::decode(const JsonReader& in) {
    in.requireObject();
    return YearCount{in.required<int64_t>("year"), in.required<int64_t>("count")};
}

} // namespace pelorin
