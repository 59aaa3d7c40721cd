#pragma once
// Counts, byte amounts and short dates as the Backup screens write them, in
// one locale and one fallback time zone:
// - counts with the locale's grouping separators ("12,480" in English),
//   as `Fmt::count` writes them;
// - byte amounts in the file style of desktop file managers: decimal units
//   (1 KB = 1,000 bytes), no decimals for KB, one for MB, two from GB up,
//   trailing zeros dropped, the number in the locale's digits and
//   separators ("1.5 MB", "120 GB", "0 bytes" for nothing);
// - abbreviated dates ("Jan 1, 2024") in the locale's own calendar.
//
// The screens use `user()`; tests pin a locale so that their expectations
// do not depend on the machine. Immutable after construction; the ICU
// formatters are made per call, so one value may be used from any thread.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct Date;

class LocaleFormats {
public:
    /// `localeName` is an ICU locale id ("en_US", "de_DE"); `timeZone` a zone
    /// identifier used where a date names no zone of its own. An unknown
    /// zone falls back to UTC.
    LocaleFormats(std::string localeName, std::string timeZone);
    /// The user's locale and time zone (`Fmt::userRegion`).
    static LocaleFormats user();

    const std::string& localeName() const { return localeName_; }
    const std::string& timeZone() const { return timeZone_; }

    /// The whole number with grouping separators.
    QString count(int64_t value) const;
    /// The byte amount in file style (see above). Negative amounts are
    /// written as their magnitude with a minus sign.
    QString bytes(int64_t value) const;
    /// `date` as an abbreviated date without time, on the day it falls in
    /// `timeZone` (an unknown identifier means the fallback zone).
    QString abbreviatedDate(Date date, const std::string& timeZone) const;
    /// `date` as an abbreviated date and a short time ("Jan 1, 2024, 3:05 PM")
    /// in the fallback time zone.
    QString abbreviatedDateTime(Date date) const;
    /// The instant one calendar day before `date` in `timeZone` (the
    /// fallback for an unknown identifier); nothing when it cannot be
    /// computed.
    std::optional<Date> dayBefore(Date date, const std::string& timeZone) const;
    /// The Gregorian year `date` falls in, in `timeZone` (the fallback for
    /// an unknown identifier).
    int gregorianYear(Date date, const std::string& timeZone) const;

private:
    std::string localeName_;
    std::string timeZone_;
};

} // namespace pelorin
