/*
 * Writes the month of an instant through two ICU formatters, one for the key and one for the
 * title, which the constructor builds once and later calls reuse. Each formatter has its own
 * Gregorian calendar in the given zone, so the zone decides which month an instant near a month's
 * edge belongs to. A failed ICU status during construction ends in a std::runtime_error.
 */
#include "PelorinCore/Foundation/MonthFormatter.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uloc.h>

#include <cmath>
#include <stdexcept>

namespace pelorin {

namespace {

[[noreturn]] void failed(const char* what, UErrorCode status) {
    throw std::runtime_error(std::string("ICU could not build the month ") + what + ": " + u_errorName(status));
}

/// A pure Gregorian calendar in `zone` (no switch to Julian rules for old
/// dates), the same calendar the slots' bounds are computed with.
icu::Calendar* gregorianIn(const TimeZone& zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    const std::string& id = zone.identifier();
    // The calendar's constructor takes ownership of `tz`. An identifier unknown to ICU gives a
    // zone that behaves as GMT, not an error.
    auto* tz = icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))));
    auto calendar = std::make_unique<icu::GregorianCalendar>(tz, locale, status);
    if (U_FAILURE(status)) failed("calendar", status);
    calendar->setGregorianChange(-INFINITY, status);
    if (U_FAILURE(status)) failed("calendar", status);
    // The caller owns the result; the raw pointer suits `adoptCalendar`, which takes it over.
    return calendar.release();
}

std::unique_ptr<icu::SimpleDateFormat> formatter(const icu::UnicodeString& pattern, const icu::Locale& locale,
                                                 const TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    if (U_FAILURE(status)) failed("formatter", status);
    // Replaces the calendar the format made for itself, which would follow the process's default
    // time zone.
    format->adoptCalendar(gregorianIn(zone, locale));
    return format;
}

std::string format(const icu::SimpleDateFormat& formatter, Date date) {
    icu::UnicodeString text;
    // ICU counts time in milliseconds since 1970, as a double.
    formatter.format(date.secondsSince1970 * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

// Defined here so that the header needs no ICU types.
struct MonthFormatter::Formatters {
    std::unique_ptr<icu::SimpleDateFormat> key;
    std::unique_ptr<icu::SimpleDateFormat> title;
};

MonthFormatter::MonthFormatter(const TimeZone& zone, std::string_view titleLocale)
    : formatters_(std::make_unique<Formatters>()) {
    const icu::Locale posix("en_US_POSIX");
    formatters_->key = formatter(icu::UnicodeString(u"yyyy-MM"), posix, zone);

    // The temporary string supplies the terminating null that a string_view may lack.
    icu::Locale locale(std::string(titleLocale).c_str());
    UErrorCode status = U_ZERO_ERROR;
    // The pattern must be the Gregorian one even where the locale prefers
    // another calendar (Buddhist years in Thai, for example).
    locale.setKeywordValue("calendar", "gregorian", status);
    if (U_FAILURE(status)) failed("locale", status);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) failed("pattern generator", status);
    // The skeleton names the wanted fields, not their order; the generator arranges them as the
    // locale does.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(u"MMMMyyyy"), status);
    if (U_FAILURE(status)) failed("title pattern", status);
    formatters_->title = formatter(pattern, locale, zone);
}

// Stands here because the unique_ptr needs the complete `Formatters` to delete it.
MonthFormatter::~MonthFormatter() = default;

std::string MonthFormatter::currentLocale() { return uloc_getDefault(); }

std::string MonthFormatter::key(Date date) const { return format(*formatters_->key, date); }

std::string MonthFormatter::title(Date date) const { return format(*formatters_->title, date); }

} // namespace pelorin
