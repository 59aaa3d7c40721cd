#pragma once
// Which library items one unit of backup covers: a half-open interval of
// capture instants, the time zone whose calendar days cut the bounds, and
// whether undated items belong.
//
// Invariants, held by every value: the zone identifier is known to the
// time-zone database; both bounds are absent, or both are present, finite and
// `start` < `endExclusive`. There is deliberately no general constructor:
// values come only from `all()`, `days(...)` or decoding, which checks the
// invariants. Immutable; any thread.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <optional>
#include <string>

namespace pelorin {

class Calendar;
struct AssetRecord;

class BackupSelection {
public:
    /// No bounds, "UTC", undated items included. Made once, thread-safely.
    static const BackupSelection& all();
    /// Whole calendar days of `calendar`, from the day holding `from` through
    /// the day holding `through`. Throws BackupPlanningError(invalidDates) when
    /// the days run backwards, or a date is not finite or cannot be computed.
    static BackupSelection days(Date from, Date through, const Calendar& calendar, bool includeUndated);

    const std::optional<Date>& start() const { return start_; }
    const std::optional<Date>& endExclusive() const { return endExclusive_; }
    const std::string& timeZoneIdentifier() const { return timeZoneIdentifier_; }
    bool includeUndated() const { return includeUndated_; }

    /// Membership by capture instant; undated items by `includeUndated`.
    bool contains(const AssetRecord& asset) const;

    friend bool operator==(const BackupSelection&, const BackupSelection&) = default;

private:
    BackupSelection(std::optional<Date> start, std::optional<Date> endExclusive, std::string timeZoneIdentifier,
                    bool includeUndated)
        : start_(start), endExclusive_(endExclusive), timeZoneIdentifier_(std::move(timeZoneIdentifier)),
          includeUndated_(includeUndated) {}
    friend struct JsonCoding<BackupSelection>;

    std::optional<Date> start_;
    std::optional<Date> endExclusive_;
    std::string timeZoneIdentifier_;
    bool includeUndated_;
};

template <>
struct JsonCoding<BackupSelection> {
    static void encode(Json& out, const BackupSelection& value);
    /// Throws BackupPlanningError(invalidDates) when an invariant fails, and
    /// the decoder's own error for a missing or mistyped member.
    static BackupSelection decode(const JsonReader& in);
};

} // namespace pelorin
