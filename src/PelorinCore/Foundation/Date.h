#pragma once
// An instant in time, held as seconds since 1970-01-01 00:00:00 UTC with the
// fraction kept. A plain value: copy freely between threads.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

class WallClock;

struct Date {
    double secondsSince1970 = 0;

    constexpr Date() = default;
    constexpr explicit Date(double seconds) : secondsSince1970(seconds) {}

    /// The current date as `clock` tells it.
    static Date now(const WallClock& clock);

    constexpr Date adding(double seconds) const { return Date(secondsSince1970 + seconds); }
    constexpr double timeIntervalSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }

    /// Compare as instants: equal instants are equal whatever their history.
    friend constexpr bool operator==(Date a, Date b) { return a.secondsSince1970 == b.secondsSince1970; }
    friend constexpr std::partial_ordering operator<=>(Date a, Date b) {
        return a.secondsSince1970 <=> b.secondsSince1970;
    }

    /// RFC 3339 internet date-time, e.g. "2024-03-01T12:00:00Z" or
    /// "2024-03-01T12:00:00.250+01:00". With `fractional` the seconds must carry a
    /// fraction, without it they must not. Returns nothing for any other text.
    static std::optional<Date> parseISO8601(std::string_view text, bool fractional);

    /// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC.
    std::string iso8601() const;

    /// The UTC calendar fields of a whole second since 1970, by arithmetic
    /// alone: the C library's conversions share time-zone state between
    /// threads, which the camera-raw reader resets as it reads.
    struct UTCFields {
        int year = 1970;
        unsigned month = 1, day = 1;
        long hour = 0, minute = 0, second = 0;
    };
    static UTCFields utcFields(int64_t wholeSeconds);
    /// Seconds since 1970 of a UTC calendar time; days past the month's end
    /// and seconds past 59 carry over, as timegm does.
    static int64_t secondsOfUTC(int year, unsigned month, unsigned day, long hour, long minute, long second);
};

} // namespace pelorin
