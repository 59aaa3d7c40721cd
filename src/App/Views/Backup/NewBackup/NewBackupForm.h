#pragma once
// Everything the New Backup sheet decides, without a widget: the form's
// inputs, the date selection they stand for, the change key that throws a
// space check's result away when an input it was computed from changes, the
// quick pick of a calendar year, the proposed plan name, the Start Backup
// gate and the life of one space check.
//
// A space check is started by `beginCheck`, which hands out a ticket naming
// the selection and inputs it was started for; its result comes back through
// `finishCheck` / `failCheck` with that ticket and is stored only when the
// form still stands for the same inputs. A result computed for inputs the
// user has since changed is dropped, so Start Backup can never be enabled by
// the answer to an earlier question.
//
// A plain value owned by the sheet; one thread at a time (the main thread).
// Calendars and clocks are passed in, so tests fix the time zone and "now".

#include "PelorinCatalog/Hub/BackupPreflight.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Records/PhotosStorageAssessment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelorin {

struct NewBackupForm {
    enum class Scope { all, range };
    /// "All dates", "Date range".
    static std::string_view title(Scope scope);

    std::optional<UUID> destinationID;
    Scope scope = Scope::range;
    Date start;
    Date end;
    /// Undated items go with every backup unless the user unticks them:
    /// "Everything" means everything.
    bool includeUndated = true;
    /// Decimal gigabytes kept free on the drive; the stepper keeps 0...500.
    double reserveGB = 5;
    std::string name;
    bool checking = false;
    std::optional<BackupPreflight> preflight;
    bool acceptUncertainty = false;
    /// The last failure sentence, shown in red.
    std::optional<std::string> error;
    /// The calendar years of the quick pick, newest first.
    std::vector<int> years;
    /// None shows "Custom".
    std::optional<int> quickYear;
    BackupOrder order = BackupOrder::newestFirst;
    bool spanDrives = false;
    bool confirmedOptimize = false;

    static constexpr double kMaxReserveGB = 500;

    /// The form as a freshly opened sheet shows it: a range from the same
    /// moment one calendar year before `now` (or `now` when that cannot be
    /// formed) through `now`, undated items included. The change key starts
    /// at this form's key.
    static NewBackupForm opened(Date now, const Calendar& calendar);
    /// With the library's span of capture dates, once known: a form whose
    /// scope, dates and undated switch are still as opened covers the whole
    /// library (every date, undated items included) when anything in it is
    /// older than the range's start. Call `inputsChanged` afterwards.
    void coverLibrary(const std::optional<ClosedDateRange>& bounds);

    /// Chooses the first online destination when none is chosen yet.
    void chooseFirstOnline(const std::vector<DestinationStatus>& statuses);
    /// Every calendar year from the newest capture date down to the oldest;
    /// none when nothing is dated.
    void loadYears(const std::optional<ClosedDateRange>& bounds, const Calendar& calendar);

    /// 1 January and 31 December of `year` at midnight.
    static std::optional<std::pair<Date, Date>> calendarYearRange(int year, const Calendar& calendar);
    /// Sets the quick pick and, for a year, the range to the whole year.
    /// Call `inputsChanged` afterwards, as after any edit.
    void pickYear(std::optional<int> year, const Calendar& calendar);

    /// The selection of the current inputs. Throws BackupPlanningError
    /// (invalidDates) when From lies after Through.
    BackupSelection selection(const Calendar& calendar, Date now) const;
    /// Destination, scope, both dates to the second, the undated switch and
    /// the reserve, joined by "|". Order, name and the two flags are not in
    /// it: changing them keeps a result.
    std::string selectionKey() const;
    /// Run after every edit. When the change key differs from the one last
    /// seen: drops the result and both flags (the span switch stays when
    /// only the reserve changed: the user's choice of drives does not depend
    /// on it), and returns the quick pick to Custom when the dates no longer
    /// span its year. `error` and
    /// `confirmedOptimize` are kept.
    void inputsChanged(const Calendar& calendar);
    /// `reserveGB` in bytes (decimal GB), saturating.
    int64_t reserveBytes() const;

    /// `hasController` and a photo-library assessment of high risk.
    static bool needsOptimizeConfirmation(bool hasController,
                                          const std::optional<PhotosStorageAssessment>& assessment);
    /// Start Backup's gate: a stored result with slots, no check running,
    /// the optimize confirmation when it is needed, and a fit the user
    /// accepted: fits as it is, insufficient only when spanning drives,
    /// uncertain when accepted or spanning drives.
    bool canStart(bool needsOptimizeConfirmation) const;

    /// "Jan 2024 – Jan 2025 → Drive" or "Everything → Drive"; "Backup" in
    /// place of a missing destination name. `locale` is an ICU identifier.
    std::string suggestedName(const std::optional<std::string>& destinationName, const Calendar& calendar,
                              std::string_view locale) const;
    /// The typed name, unless it is empty or only spaces and tabs.
    std::string planName(const std::string& suggested) const;
    /// The scope section's footer, naming `calendar`'s time zone as `locale`
    /// calls it generically (its identifier when it has no such name).
    static std::string scopeFooter(const Calendar& calendar, std::string_view locale);

    // ---- one space check -------------------------------------------------
    struct CheckTicket {
        uint64_t generation = 0;
        std::string key;
        UUID destinationID;
        BackupSelection selection;
        int64_t reserveBytes = 0;
    };
    /// Nothing without a destination (the form is unchanged) or when the
    /// selection is invalid (its error sentence is set, nothing runs).
    /// Otherwise: checking, no result, no error, uncertainty not accepted
    /// (the span choice stays), and the ticket to run the check with.
    std::optional<CheckTicket> beginCheck(const Calendar& calendar, Date now);
    /// Stores the result when the ticket is the latest check and the inputs
    /// are still those it was started for; true when stored.
    bool finishCheck(const CheckTicket& ticket, BackupPreflight result);
    /// Sets the error sentence under the same conditions; true when set.
    bool failCheck(const CheckTicket& ticket, std::string sentence);
    /// The check has done everything it will: `checking` is off unless a
    /// later check runs.
    void endCheck(const CheckTicket& ticket);

private:
    bool isCurrent(const CheckTicket& ticket) const;

    std::string lastKey_;
    /// The scope, dates and undated switch as opened, in selection-key form.
    std::string openedDates_;
    std::string datesKey() const;
    uint64_t checks_ = 0;
};

} // namespace pelorin
