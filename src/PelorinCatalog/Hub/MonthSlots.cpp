// Month slots: a date selection over the library's dated span becomes one
// pending slot per calendar month it touches, clipped at both ends.

#include "PelorinCatalog/Hub/StorageHub.h"

#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/MonthFormatter.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

namespace {

[[noreturn]] void invalidDates() { throw BackupPlanningError(BackupPlanningError::Code::invalidDates); }

/// The span [start, end) the slots cover, or nothing when there is none.
struct Span {
    Date start;
    Date end;
};

std::optional<Span> coveredSpan(const BackupSelection& selection, const std::optional<ClosedDateRange>& bounds,
                                const Calendar& calendar) {
    std::optional<Date> lower;
    std::optional<Date> upper;
    if (bounds) {
        lower = calendar.startOfDay(bounds->lowerBound);
        upper = calendar.addingDays(1, calendar.startOfDay(bounds->upperBound));
    }
    Span span;
    if (selection.start() && selection.endExclusive()) {
        // A bounded selection yields slots even for a library that reports no
        // dated span: the months are the selection's own.
        span.start = std::max(lower.value_or(*selection.start()), *selection.start());
        span.end = std::min(upper.value_or(*selection.endExclusive()), *selection.endExclusive());
    } else {
        if (!lower || !upper) return std::nullopt;
        span = {*lower, *upper};
    }
    if (!(span.start < span.end)) return std::nullopt;
    return span;
}

} // namespace

std::vector<BackupPlan::Slot> StorageHub::monthSlots(const BackupSelection& selection,
                                                     const std::optional<ClosedDateRange>& bounds,
                                                     const Calendar& calendar, std::string_view titleLocale) {
    Calendar months = calendar;
    if (selection.start()) {
        if (const auto zone = TimeZone::named(selection.timeZoneIdentifier())) months = Calendar(*zone);
    }
    const std::optional<Span> span = coveredSpan(selection, bounds, months);
    if (!span) return {};
    if (!std::isfinite(span->start.secondsSince1970) || !std::isfinite(span->end.secondsSince1970)) invalidDates();

    const MonthFormatter names(months.timeZone(), titleLocale);
    std::vector<BackupPlan::Slot> slots;
    Date cursor = months.startOfMonth(span->start);
    while (cursor < span->end) {
        const auto following = months.addingMonths(1, cursor);
        if (!following) invalidDates();
        // Back to the month's first instant: where a zone skips midnight on
        // the first of a month the cursor sits later in that day, and a month
        // added to it would make the next slot begin a day late.
        const Date next = months.startOfMonth(*following);
        if (!(cursor < next)) invalidDates();
        const Date lo = std::max(span->start, cursor);
        const Date hi = std::min(span->end, next);
        if (lo < hi) {
            slots.emplace_back(names.key(cursor), names.title(cursor),
                               BackupSelection::days(lo, hi.adding(-1), months, false), 0);
        }
        cursor = next;
    }
    return slots;
}

} // namespace pelorin
