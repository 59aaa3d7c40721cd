/*
 * Writes numbers, byte amounts and dates through ICU, and does date arithmetic in a chosen zone.
 * The date methods share `zoneNamed` to settle on a zone, directly or through `calendarIn`, and
 * multiply seconds by 1000 because ICU counts milliseconds. ICU objects are built anew in each
 * call, while the locale name and the fallback zone are the only state. Most ICU failures end in
 * an exception, but `dayBefore` reports a failed calculation as an empty result.
 */
#include "App/Views/Backup/Shared/LocaleFormats.h"

#include "App/Views/Components/Fmt.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace pelorin {

namespace {

[[noreturn]] void icuFormatFailed(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string("ICU could not ") + what + ": " + u_errorName(status));
}

QString fromIcuText(const icu::UnicodeString& text) {
    // The length is passed because ICU's buffer need not end in a zero; the QString holds its own
    // copy, so it outlives `text`.
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.getBuffer()), text.length());
}

/// The number with at most `fractionDigits` decimals, trailing zeros dropped.
QString decimalText(const icu::Locale& locale, double value, int fractionDigits) {
    // ICU calls do nothing once their status holds a failure, so one check after the last call
    // covers the formatting and the conversion to text.
    UErrorCode status = U_ZERO_ERROR;
    const auto formatted = icu::number::NumberFormatter::withLocale(locale)
                               .precision(icu::number::Precision::maxFraction(fractionDigits))
                               .roundingMode(UNUM_ROUND_HALFUP)
                               .formatDouble(value, status);
    icu::UnicodeString text = formatted.toString(status);
    if (U_FAILURE(status)) icuFormatFailed("format a number", status);
    return fromIcuText(text);
}

icu::TimeZone* zoneNamed(const std::string& identifier, const std::string& fallback) {
    // The names are checked here because ICU answers an unknown one with a GMT zone rather than an
    // error, and the fallback would never get its turn. The caller owns the zone returned.
    const std::string& chosen = TimeZone::isKnownIdentifier(identifier) ? identifier
                                : TimeZone::isKnownIdentifier(fallback) ? fallback
                                                                        : std::string("UTC");
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(chosen));
}

std::unique_ptr<icu::Calendar> calendarIn(const icu::Locale& locale, const std::string& zone,
                                          const std::string& fallback) {
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone, so the raw pointer must not be deleted here.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zoneNamed(zone, fallback), locale, status));
    if (U_FAILURE(status)) icuFormatFailed("make a calendar", status);
    return calendar;
}

} // namespace

LocaleFormats::LocaleFormats(std::string localeName, std::string timeZone)
    : localeName_(std::move(localeName)), timeZone_(std::move(timeZone)) {}

LocaleFormats LocaleFormats::user() {
    Fmt::Region region = Fmt::userRegion();
    return LocaleFormats(std::move(region.locale), std::move(region.timeZone));
}

QString LocaleFormats::count(int64_t value) const { return Fmt::count(value, Fmt::Region{localeName_, timeZone_}); }

QString LocaleFormats::bytes(int64_t value) const {
    const icu::Locale locale(localeName_.c_str());
    if (value == 0) return QStringLiteral("0 bytes");
    const QString sign = value < 0 ? QStringLiteral("-") : QString();
    // Converted to double before the sign is dropped, since the smallest int64 has no positive
    // counterpart.
    const double magnitude = std::fabs(static_cast<double>(value));
    if (magnitude < 1000) {
        return sign + decimalText(locale, magnitude, 0) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    }
    struct Unit {
        const char* name;
        int fractionDigits;
    };
    static constexpr std::array<Unit, 6> units{
        {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
    size_t index = 0;
    double scaled = magnitude / 1000;
    // Step up while the amount, once rounded to this unit's decimals, would
    // read 1,000 or more (999,999 bytes is "1 MB", not "1,000 KB").
    while (index + 1 < units.size()) {
        // Rounds as `decimalText` will, halves going up, so the unit chosen matches the number
        // shown. For 999,500 bytes, 999.5 KB rounds to 1000 and the loop steps on; 0.9995 MB
        // rounds to 1.0, giving "1 MB". For 1,250,000 bytes the result is "1.3 MB".
        const double factor = std::pow(10.0, units[index].fractionDigits);
        if (std::round(scaled * factor) / factor < 1000) break;
        scaled /= 1000;
        ++index;
    }
    return sign + decimalText(locale, scaled, units[index].fractionDigits) + QLatin1Char(' ') +
           QLatin1String(units[index].name);
}

QString LocaleFormats::abbreviatedDate(Date date, const std::string& timeZone) const {
    const icu::Locale locale(localeName_.c_str());
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    if (!format) icuFormatFailed("make a date format", U_UNSUPPORTED_ERROR);
    // The format takes ownership of the calendar, hence `release`. The calendar also carries the
    // zone, which decides the day that is written.
    format->adoptCalendar(calendarIn(locale, timeZone, timeZone_).release());
    icu::UnicodeString text;
    format->format(date.secondsSince1970 * 1000.0, text);
    return fromIcuText(text);
}

QString LocaleFormats::abbreviatedDateTime(Date date) const {
    const icu::Locale locale(localeName_.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, locale));
    if (!format) icuFormatFailed("make a date and time format", U_UNSUPPORTED_ERROR);
    format->adoptCalendar(calendarIn(locale, timeZone_, timeZone_).release());
    icu::UnicodeString text;
    format->format(date.secondsSince1970 * 1000.0, text);
    return fromIcuText(text);
}

std::optional<Date> LocaleFormats::dayBefore(Date date, const std::string& timeZone) const {
    auto calendar = calendarIn(icu::Locale(localeName_.c_str()), timeZone, timeZone_);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(date.secondsSince1970 * 1000.0, status);
    // Steps back a calendar day, not 24 hours: across a change to summer time the two instants are
    // usually 23 hours apart, and the clock time stays the same.
    calendar->add(UCAL_DATE, -1, status);
    const UDate before = calendar->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(before)) return std::nullopt;
    return Date(before / 1000.0);
}

int LocaleFormats::gregorianYear(Date date, const std::string& timeZone) const {
    UErrorCode status = U_ZERO_ERROR;
    // Uses the root locale and a Gregorian calendar outright, so a user whose locale has another
    // calendar gets the same year.
    icu::GregorianCalendar calendar(zoneNamed(timeZone, timeZone_), icu::Locale::getRoot(), status);
    calendar.setTime(date.secondsSince1970 * 1000.0, status);
    const int era = calendar.get(UCAL_ERA, status);
    const int year = calendar.get(UCAL_YEAR, status);
    if (U_FAILURE(status)) icuFormatFailed("read a year", status);
    // Years before the common era continue the count downwards: 1 BC becomes 0 and 2 BC becomes
    // -1.
    return era == icu::GregorianCalendar::BC ? 1 - year : year;
}

} // namespace pelorin
