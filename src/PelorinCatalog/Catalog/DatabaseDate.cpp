/*
 * Turns dates into fixed-width UTC text and back. Writing splits a millisecond count into whole
 * days and a rest within the day, then finds the calendar date of those days; reading checks the
 * layout, digits and ranges before it runs the same steps backwards. Both directions count days in
 * 400-year eras of 146097 days.
 */
#include "PelorinCatalog/Catalog/DatabaseDate.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace pelorin::databaseDate {

namespace {

// Proleptic Gregorian conversions (days since 1970-01-01).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years start in March here, so a leap day falls at the end: 1970-01-01 counts as year 1969,
    // day 306, and gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // Division truncates towards zero, so negative days are shifted first to round down: -1 lands
    // in era -1 as day 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Leap days are taken out before dividing by 365. For the era's last day, 146096 - 100 + 4 - 1
    // = 145999 gives year 399, not 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool digits(std::string_view s, size_t at, size_t count, int64_t& out) {
    out = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

} // namespace

std::string text(Date date) {
    const double seconds = date.secondsSince1970;
    // Beyond about ±292 million years the millisecond count no longer fits;
    // such dates are clamped rather than overflowing.
    double msD = std::floor(seconds * 1000.0);
    // NaN and both infinities become the epoch; the cast below needs a finite value.
    if (!std::isfinite(msD)) msD = 0;
    msD = std::fmax(std::fmin(msD, 9.0e15), -9.0e15);
    const auto ms = static_cast<int64_t>(msD);
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // One millisecond before the epoch leaves rest -1, which becomes 86399999 on day -1:
    // 1969-12-31 23:59:59.999.
    if (rest < 0) {
        rest += 86400000;
        days -= 1;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    const auto hour = static_cast<int>(rest / 3600000);
    const auto minute = static_cast<int>(rest / 60000 % 60);
    const auto second = static_cast<int>(rest / 1000 % 60);
    const auto milli = static_cast<int>(rest % 1000);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02d:%02d:%02d.%03d", static_cast<long long>(y), m, d,
                  hour, minute, second, milli);
    return buffer;
}

std::optional<Date> parse(std::string_view s) {
    // The exact length and separator places admit only four-digit years.
    if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.')
        return std::nullopt;
    int64_t y, mo, d, h, mi, sec, ms;
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d) || !digits(s, 11, 2, h) ||
        !digits(s, 14, 2, mi) || !digits(s, 17, 2, sec) || !digits(s, 20, 3, ms))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const int64_t total = ((days * 24 + h) * 60 + mi) * 60 + sec;
    return Date(static_cast<double>(total) + static_cast<double>(ms) / 1000.0);
}

} // namespace pelorin::databaseDate
