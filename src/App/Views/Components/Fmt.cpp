/*
 * Turns durations, date spans and counts into display text, the first by plain arithmetic and the
 * others through ICU. The overloads without a region read the process defaults through
 * userRegion() on each call and pass them on. A date span becomes ICU milliseconds, is compared by
 * calendar day in the region's zone, and is then printed as one date or two.
 */
#include "App/Views/Components/Fmt.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <memory>

namespace pelorin {

namespace {

// Both sides hold UTF-16 units, so the buffer is copied without conversion. The length is passed
// because getBuffer() does not promise a terminating null.
QString toQString(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

UDate toUDate(Fmt::TimePoint time) {
    return static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// ICU answers an unrecognised zone name with a zone that behaves like GMT, not with null, so
// callers dereference the result directly.
std::unique_ptr<icu::TimeZone> zoneOf(const Fmt::Region& region) {
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(region.timeZone)));
}

bool sameDay(UDate a, UDate b, const icu::Locale& locale, const icu::TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone, locale, status));
    if (U_FAILURE(status)) return false;
    const auto dayOf = [&](UDate when) {
        calendar->setTime(when, status);
        // The day of the year alone would match across years. The extended year keeps counting
        // through eras, so the pair names one day.
        return std::pair{calendar->get(UCAL_EXTENDED_YEAR, status), calendar->get(UCAL_DAY_OF_YEAR, status)};
    };
    const auto first = dayOf(a);
    const auto second = dayOf(b);
    // ICU calls do nothing once status holds a failure, so this one check covers both dates. A
    // failure counts as different days, and dateRange then prints both.
    return U_SUCCESS(status) && first == second;
}

QString formatDate(UDate when, icu::DateFormat::EStyle style, const icu::Locale& locale,
                   const icu::TimeZone& zone) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(style, locale));
    if (!format) return {};
    format->setTimeZone(zone);
    icu::UnicodeString text;
    format->format(when, text);
    return toQString(text);
}

} // namespace

Fmt::Region Fmt::userRegion() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString zoneId;
    zone->getID(zoneId);
    std::string zoneName;
    zoneId.toUTF8String(zoneName);
    return Region{icu::Locale::getDefault().getName(), zoneName};
}

QString Fmt::duration(double seconds) {
    // Beyond this the whole seconds no longer fit the arithmetic below.
    constexpr double kLargest = 1e12;
    if (!(seconds > 0)) seconds = 0; // also NaN
    if (seconds > kLargest) seconds = kLargest;
    // Rounding comes before the split so that seconds carry over: 59.6 becomes 60 and prints
    // "1:00", and 3599.5 becomes 3600 and prints "1:00:00".
    const long long s = std::llround(seconds);
    const long long hours = s / 3600;
    const long long minutes = (s % 3600) / 60;
    const long long secs = s % 60;
    char text[48];
    if (s < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, secs);
    }
    return QString::fromLatin1(text);
}

QString Fmt::dateRange(TimePoint start, TimePoint end) { return dateRange(start, end, userRegion()); }

QString Fmt::dateRange(TimePoint start, TimePoint end, const Region& region) {
    const icu::Locale locale(region.locale.c_str());
    const auto zone = zoneOf(region);
    const UDate from = toUDate(start);
    const UDate to = toUDate(end);
    if (sameDay(from, to, locale, *zone)) return formatDate(from, icu::DateFormat::kLong, locale, *zone);
    return formatDate(from, icu::DateFormat::kMedium, locale, *zone) + QStringLiteral(" \u2013 ") +
           formatDate(to, icu::DateFormat::kMedium, locale, *zone);
}

QString Fmt::count(int64_t value) { return count(value, userRegion()); }

QString Fmt::count(int64_t value, const Region& region) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(icu::Locale(region.locale.c_str()))
                                        .formatInt(value, status)
                                        .toString(status);
    // If ICU fails, the number still appears, as plain digits without grouping.
    if (U_FAILURE(status)) return QString::number(value);
    return toQString(text);
}

} // namespace pelorin
