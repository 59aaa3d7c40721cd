/*
 * Converts between instants held as seconds since 1970 and calendar dates, by whole-number day
 * arithmetic. Parsing checks the text field by field, turns the date into a count of days and
 * subtracts the zone offset. Writing goes the other way: it rounds to milliseconds first and
 * splits the whole second into UTC fields afterwards. Nothing is kept between calls, so they need
 * no order.
 */
#include "PelorinCore/Foundation/Date.h"

#include "Platform/Time/WallClock.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace pelorin {

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
constexpr int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of its year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and year 399 of that era, where plain
    // division would give era 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0 for 1 March; the 153 stands for the days in five months from
    // March. For 2024-03-01: era 5, yoe 24, doy 0, doe 8766, and 730485 + 8766 - 719468 = 19783
    // days.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

constexpr bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // `m` must be 1 to 12, as it indexes the table; the parser tests the month before it calls
    // this.
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

bool digits(std::string_view s, size_t pos, size_t count, int& out) {
    // On failure `out` keeps its old value. Signs and spaces fail as well, since each character
    // must be a digit.
    if (pos + count > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

} // namespace

Date Date::now(const WallClock& clock) {
    return Date(std::chrono::duration<double>(clock.now().time_since_epoch()).count());
}

std::optional<Date> Date::parseISO8601(std::string_view s, bool fractional) {
    int year, month, day, hour, minute, second;
    // The length test stands before the first direct index: 19 characters cover everything up to
    // the seconds, so the separators can be read without further checks.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the next minute's first second:
    // 23:59:60 gives the same instant as 00:00:00 of the following day.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    size_t pos = 19;
    double fraction = 0;
    if (pos < s.size() && s[pos] == '.') {
        if (!fractional) return std::nullopt;
        ++pos;
        double scale = 0.1;
        const size_t start = pos;
        // Takes any number of digits: ".250" adds 0.2, 0.05 and 0.
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            fraction += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    } else if (fractional) {
        return std::nullopt;
    }
    // A time without a zone is refused, and `s[pos]` below needs a character to read.
    if (pos >= s.size()) return std::nullopt;
    int offsetSeconds = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        int oh, om;
        // The hour digits prove that the text reaches `pos + 2`, so the colon's position needs a
        // bounds check of its own.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        // The offset is later subtracted: 12:00 at "+01:00" is 3600 seconds less, 11:00 UTC.
        offsetSeconds = sign * (oh * 3600 + om * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const double seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds);
    return Date(seconds + fraction);
}

std::string Date::iso8601() const {
    // Rounding down keeps the milliseconds positive before 1970: -0.25 becomes second -1 plus 750
    // ms, written as 23:59:59.750.
    const double floorSeconds = std::floor(secondsSince1970);
    int millis = static_cast<int>(std::lround((secondsSince1970 - floorSeconds) * 1000));
    auto whole = static_cast<time_t>(floorSeconds);
    // Rounding can fill the second: 1.9996 gives 1000 ms, which must carry to 2.000 because the
    // field has three digits.
    if (millis == 1000) {
        millis = 0;
        ++whole;
    }
    const UTCFields parts = utcFields(static_cast<int64_t>(whole));
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03dZ", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second, millis);
    return buffer;
}

Date::UTCFields Date::utcFields(int64_t wholeSeconds) {
    using namespace std::chrono;
    const sys_seconds instant{seconds(wholeSeconds)};
    // Rounds to the earlier midnight, so the time of day is not negative: second -1 falls on
    // 1969-12-31 at 23:59:59.
    const sys_days day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<seconds> time{instant - day};
    return UTCFields{static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                     static_cast<long>(time.minutes().count()), static_cast<long>(time.seconds().count())};
}

// The month does not carry and must be 1 to 12. Day 32 of January is the first plus 31 days, 1
// February.
int64_t Date::secondsOfUTC(int year, unsigned month, unsigned day, long hour, long minute, long second) {
    using namespace std::chrono;
    // The first of the month plus the days, so that an overflowing day
    // carries into the next month instead of being invalid.
    const sys_days first{std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(1)};
    return (first.time_since_epoch().count() + static_cast<int64_t>(day) - 1) * 86400 + hour * 3600 + minute * 60 +
           second;
}

} // namespace pelorin
