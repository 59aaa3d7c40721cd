#pragma once
// Names of calendar months in one time zone of the Gregorian calendar: a
// machine key "yyyy-MM" that never follows the user's language (formatted in
// the "en_US_POSIX" locale), and a title for people, "MMMM yyyy" arranged as
// the given locale writes a month and year ("March 2024", "März 2024").
//
// Ownership: holds its own ICU formatters; not copyable. Thread-safety: one
// thread at a time (ICU formatters are not safe for concurrent use); build one
// per call or per thread.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include <memory>
#include <string>
#include <string_view>

namespace pelorin {

class MonthFormatter final {
public:
    /// `titleLocale`: an ICU locale identifier ("de_DE", "en_US"); the titles
    /// always use the Gregorian calendar whatever calendar the locale prefers.
    /// Throws std::runtime_error when ICU cannot build a formatter.
    MonthFormatter(const TimeZone& zone, std::string_view titleLocale);
    ~MonthFormatter();
    MonthFormatter(const MonthFormatter&) = delete;
    MonthFormatter& operator=(const MonthFormatter&) = delete;

    /// The user's current locale as ICU knows it (from LANG and LC_*, taken
    /// when ICU first needed it).
    static std::string currentLocale();

    /// "2024-03" for any instant of March 2024 in the zone.
    std::string key(Date date) const;
    /// The month and year of `date` in the zone, in the title locale.
    std::string title(Date date) const;

private:
    struct Formatters;
    std::unique_ptr<Formatters> formatters_;
};

} // namespace pelorin
