/*
 * Builds, tests and stores the half-open capture interval that a backup covers. Values made from
 * calendar days and values decoded from JSON both end in the private constructor, which checks
 * nothing, so each path must establish the invariants first. Both report a broken one as the same
 * invalidDates error.
 */
#include "PelorinCore/Backup/BackupSelection.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include <cmath>

namespace pelorin {

namespace {

// An absent bound counts as finite, so an unbounded selection passes.
bool isFinite(const std::optional<Date>& d) { return !d || std::isfinite(d->secondsSince1970); }

[[noreturn]] void invalidDates() { throw BackupPlanningError(BackupPlanningError::Code::invalidDates); }

} // namespace

const BackupSelection& BackupSelection::all() {
    static const BackupSelection value(std::nullopt, std::nullopt, "UTC", true);
    return value;
}

BackupSelection BackupSelection::days(Date from, Date through, const Calendar& calendar, bool includeUndated) {
    // A non-finite instant has no calendar day; building a selection from one
    // would give bounds that no reader accepts.
    if (!std::isfinite(from.secondsSince1970) || !std::isfinite(through.secondsSince1970)) invalidDates();
    const Date first = calendar.startOfDay(from);
    const Date last = calendar.startOfDay(through);
    if (first > last) invalidDates();
    // Calendar arithmetic, so a daylight-saving day keeps its 23 or 25 hours.
    const auto end = calendar.addingDays(1, last);
    // The exclusive end is the midnight after the last day: 3 March 15:00 through 5 March 09:00
    // gives 3 March 00:00 up to 6 March 00:00. The end must lie after the start, as decoding
    // demands the same.
    if (!end || !std::isfinite(end->secondsSince1970) || !(first < *end)) invalidDates();
    return BackupSelection(first, *end, calendar.timeZone().identifier(), includeUndated);
}

bool BackupSelection::contains(const AssetRecord& asset) const {
    // Undated items are decided by the flag alone, even when the selection has bounds.
    if (!asset.creationDate) return includeUndated_;
    const Date taken = *asset.creationDate;
    if (start_ && taken < *start_) return false;
    if (endExclusive_ && !(taken < *endExclusive_)) return false;
    return true;
}

void JsonCoding<BackupSelection>::encode(Json& out, const BackupSelection& value) {
    JsonObjectWriter w(out);
    w.optional("start", value.start_);
    w.optional("endExclusive", value.endExclusive_);
    w.required("timeZoneIdentifier", value.timeZoneIdentifier_);
    w.required("includeUndated", value.includeUndated_);
}

BackupSelection JsonCoding<BackupSelection>::decode(const JsonReader& in) {
    auto start = in.optional<Date>("start");
    auto endExclusive = in.optional<Date>("endExclusive");
    auto zone = in.required<std::string>("timeZoneIdentifier");
    if (!TimeZone::isKnownIdentifier(zone)) invalidDates();
    if (start || endExclusive) {
        // One bound without the other is refused, and so is an empty interval. A NaN bound fails
        // here too, because it compares false.
        if (!start || !endExclusive || !(*start < *endExclusive)) invalidDates();
    }
    // Still needed after the order check: an infinite end lies after any finite start and would
    // pass it.
    if (!isFinite(start) || !isFinite(endExclusive)) invalidDates();
    const bool includeUndated = in.required<bool>("includeUndated");
    return BackupSelection(start, endExclusive, std::move(zone), includeUndated);
}

} // namespace pelorin
