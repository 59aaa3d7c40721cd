#pragma once
// The Gregorian calendar in one time zone, over ICU: day and month bounds and
// calendar arithmetic (a day across a daylight-saving change keeps its 23 or 25
// hours). A plain value; every call uses an ICU calendar of its own thread,
// so one `Calendar` may be used from several threads at once.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include <optional>

namespace pelorin {

struct DateComponents {
    int year = 0;
    int month = 0;   // 1...12
    int day = 0;     // 1...31
    int hour = 0;
    int minute = 0;
    int second = 0;
    double fraction = 0;  // seconds below one, 0 <= fraction < 1

    friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

class Calendar {
public:
    explicit Calendar(TimeZone zone) : zone_(std::move(zone)) {}
    static Calendar gregorianUTC() { return Calendar(TimeZone::utc()); }

    const TimeZone& timeZone() const { return zone_; }

    /// The local wall-clock fields of an instant.
    DateComponents components(Date date) const;
    /// The instant of local wall-clock fields; fields out of range roll over as
    /// ICU's lenient calendar does. Nothing when ICU cannot compute it.
    std::optional<Date> date(const DateComponents& components) const;

    Date startOfDay(Date date) const;
    /// First instant of the month that holds `date`.
    Date startOfMonth(Date date) const;
    /// Calendar arithmetic: whole days or months added in local time. Nothing
    /// when ICU cannot produce the date.
    std::optional<Date> addingDays(int days, Date date) const;
    std::optional<Date> addingMonths(int months, Date date) const;

private:
    TimeZone zone_;
};

} // namespace pelorin
