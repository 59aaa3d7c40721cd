#include "PelorinCore/Foundation/Calendar.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>
#include <string>

namespace pelorin {

namespace {

std::unique_ptr<icu::GregorianCalendar> makeCalendar(const TimeZone& zone) {
    UErrorCode status = U_ZERO_ERROR;
    const auto& id = zone.identifier();
    auto* tz = icu::TimeZone::createTimeZone(
        icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))));
    // The calendar adopts the zone. The pure Gregorian calendar is used for all
    // dates so that very old instants don't switch to Julian rules.
    auto calendar = std::make_unique<icu::GregorianCalendar>(tz, icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) return nullptr;
    calendar->setGregorianChange(-INFINITY, status);
    return calendar;
}

/// This thread's calendar of `zone`, kept from the call before when it was
/// of the same zone: building one (the zone, the locale's week rules) cost
/// far more than the answer, which a month asks once per item for its day
/// folder and twice more for its sidecar's dates. Every use sets the instant
/// or clears the fields first, so nothing of an earlier call is read.
/// Nothing when ICU cannot build it.
icu::GregorianCalendar* threadCalendar(const TimeZone& zone) {
    struct Kept {
        std::string zone;
        std::unique_ptr<icu::GregorianCalendar> calendar;
    };
    thread_local Kept kept;
    if (!kept.calendar || kept.zone != zone.identifier()) {
        kept.calendar.reset();
        kept.calendar = makeCalendar(zone);
        kept.zone = zone.identifier();
    }
    return kept.calendar.get();
}

bool setInstant(icu::Calendar& c, Date date) {
    UErrorCode status = U_ZERO_ERROR;
    c.setTime(date.secondsSince1970 * 1000.0, status);
    return U_SUCCESS(status);
}

std::optional<Date> instant(const icu::Calendar& c) {
    UErrorCode status = U_ZERO_ERROR;
    const UDate ms = c.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return Date(ms / 1000.0);
}

} // namespace

DateComponents Calendar::components(Date date) const {
    DateComponents out;
    icu::GregorianCalendar* c = threadCalendar(zone_);
    if (!c || !setInstant(*c, date)) return out;
    UErrorCode status = U_ZERO_ERROR;
    out.year = c->get(UCAL_EXTENDED_YEAR, status);
    out.month = c->get(UCAL_MONTH, status) + 1;
    out.day = c->get(UCAL_DATE, status);
    out.hour = c->get(UCAL_HOUR_OF_DAY, status);
    out.minute = c->get(UCAL_MINUTE, status);
    out.second = c->get(UCAL_SECOND, status);
    out.fraction = date.secondsSince1970 - std::floor(date.secondsSince1970);
    return out;
}

std::optional<Date> Calendar::date(const DateComponents& parts) const {
    icu::GregorianCalendar* c = threadCalendar(zone_);
    if (!c) return std::nullopt;
    c->clear();
    c->set(UCAL_EXTENDED_YEAR, parts.year);
    c->set(UCAL_MONTH, parts.month - 1);
    c->set(UCAL_DATE, parts.day);
    c->set(UCAL_HOUR_OF_DAY, parts.hour);
    c->set(UCAL_MINUTE, parts.minute);
    c->set(UCAL_SECOND, parts.second);
    auto result = instant(*c);
    if (result && parts.fraction != 0) result = result->adding(parts.fraction);
    return result;
}

Date Calendar::startOfDay(Date date) const {
    const auto parts = components(date);
    // A zone may skip midnight (a daylight-saving jump at 00:00); ICU then
    // resolves to the first valid instant of that day.
    return this->date({parts.year, parts.month, parts.day, 0, 0, 0, 0}).value_or(date);
}

Date Calendar::startOfMonth(Date date) const {
    const auto parts = components(date);
    return this->date({parts.year, parts.month, 1, 0, 0, 0, 0}).value_or(date);
}

std::optional<Date> Calendar::addingDays(int days, Date date) const {
    icu::GregorianCalendar* c = threadCalendar(zone_);
    if (!c || !setInstant(*c, date)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    c->add(UCAL_DATE, days, status);
    if (U_FAILURE(status)) return std::nullopt;
    return instant(*c);
}

std::optional<Date> Calendar::addingMonths(int months, Date date) const {
    icu::GregorianCalendar* c = threadCalendar(zone_);
    if (!c || !setInstant(*c, date)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    c->add(UCAL_MONTH, months, status);
    if (U_FAILURE(status)) return std::nullopt;
    return instant(*c);
}

} // namespace pelorin
