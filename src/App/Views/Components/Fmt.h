#pragma once
// Display formats the screens share: a media duration, a span of dates and a
// count. Dates and numbers follow the user's locale and time zone, which ICU
// takes from the process's locale settings (LC_ALL, LC_MESSAGES, LANG) and
// TZ; each format also takes a named region, so a caller (or a test) can ask
// for one regardless of the process.
//
// Stateless; callable from any thread.

#include <QString>

#include <chrono>
#include <cstdint>
#include <string>

namespace pelorin {

struct Fmt {
    /// An ICU locale name ("en_US", "de_DE") and an Olson time zone name
    /// ("America/New_York", "UTC").
    struct Region {
        std::string locale;
        std::string timeZone;
    };

    using TimePoint = std::chrono::system_clock::time_point;

    /// The user's locale and time zone as ICU sees them now.
    static Region userRegion();

    /// Seconds rounded to the nearest whole second (halves away from zero),
    /// as "m:ss" under an hour and "h:mm:ss" from an hour on, hours not
    /// wrapping at 24: 187 -> "3:07", 3723 -> "1:02:03". Negative and
    /// non-finite values give "0:00"; values past about 31,000 years are
    /// shown as that many.
    static QString duration(double seconds);

    /// One date in the long style when both fall on the same calendar day of
    /// the region's time zone ("March 5, 2024"); otherwise both in the
    /// medium style joined by " – " ("Mar 5, 2024 – Mar 9, 2024").
    static QString dateRange(TimePoint start, TimePoint end);
    static QString dateRange(TimePoint start, TimePoint end, const Region& region);

    /// A whole number with the locale's digit grouping ("12,345").
    static QString count(int64_t value);
    static QString count(int64_t value, const Region& region);
};

} // namespace pelorin
