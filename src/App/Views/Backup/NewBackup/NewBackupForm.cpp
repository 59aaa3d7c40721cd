/*
 * Holds the choices for a new backup and decides when it may start. The dates, scope, destination
 * and reserve are folded into a text key; inputsChanged compares it with the last one and drops a
 * preflight that no longer fits. A check runs from beginCheck, which hands out a ticket, through
 * finishCheck or failCheck to endCheck, and a ticket overtaken by an edit or a newer check cannot
 * store its outcome. canStart then weighs the stored preflight against the user's confirmations.
 */
#include "App/Views/Backup/NewBackup/NewBackupForm.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupPlanningError.h"

#include <unicode/dtptngen.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/tznames.h>

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>
#include <memory>

namespace pelorin {

namespace {

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

/// "Jan 2024" as `locale` writes an abbreviated month and year, in the
/// calendar's zone; the identifier-free fallback keeps the name usable when
/// ICU cannot build the formatter.
std::string abbreviatedMonthYear(Date date, const Calendar& calendar, std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale icuLocale(std::string(locale).c_str());
    // Forces the Gregorian calendar, so a locale that defaults to another one still shows the same
    // years as the rest of the form.
    icuLocale.setKeywordValue("calendar", "gregorian", status);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(icuLocale, status));
    icu::UnicodeString pattern;
    // The generator is used only after success. On failure the pattern stays empty and the status
    // carries the error to the check below, which gives text such as "1/2024".
    if (U_SUCCESS(status)) pattern = generator->getBestPattern(icu::UnicodeString(u"yMMM"), status);
    icu::SimpleDateFormat format(pattern, icuLocale, status);
    if (U_FAILURE(status)) {
        const DateComponents parts = calendar.components(date);
        return std::to_string(parts.month) + "/" + std::to_string(parts.year);
    }
    format.adoptTimeZone(icu::TimeZone::createTimeZone(unicode(calendar.timeZone().identifier())));
    icu::UnicodeString text;
    format.format(date.secondsSince1970 * 1000.0, text);
    return utf8(text);
}

/// The shortest decimal text that reads back as `value` ("5", "5.5").
std::string decimal(double value) {
    char buffer[64];
    // to_chars writes no terminating null, so the end of the text comes from result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

/// An instant to the second, as "2024-03-01 12:00:00 +0000".
std::string toTheSecond(Date date) {
    // Rounding down drops fractions of a second, so two instants within the same second give the
    // same key. UTC keeps the text independent of the user's zone.
    const DateComponents parts = Calendar::gregorianUTC().components(Date(std::floor(date.secondsSince1970)));
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d +0000", parts.year, parts.month, parts.day,
                  parts.hour, parts.minute, parts.second);
    return buffer;
}

} // namespace

std::string_view NewBackupForm::title(Scope scope) {
    return scope == Scope::all ? "All dates" : "Date range";
}

NewBackupForm NewBackupForm::opened(Date now, const Calendar& calendar) {
    NewBackupForm form;
    DateComponents yearAgo = calendar.components(now);
    yearAgo.year -= 1;
    form.start = calendar.date(yearAgo).value_or(now);
    form.end = now;
    // Recording both keys now makes inputsChanged do nothing until an input differs, and lets
    // coverLibrary tell whether the dates are still as opened.
    form.lastKey_ = form.selectionKey();
    form.openedDates_ = form.datesKey();
    return form;
}

// Leaves out destination and reserve, so choosing a drive does not count as changing the dates.
std::string NewBackupForm::datesKey() const {
    return std::string(scope == Scope::all ? "all|" : "range|") + toTheSecond(start) + "|" + toTheSecond(end) + "|" +
           (includeUndated ? "true" : "false");
}

void NewBackupForm::coverLibrary(const std::optional<ClosedDateRange>& bounds) {
    // Dates that differ from the opening ones are left alone. The switch below changes this key
    // too, so a repeated call does nothing.
    if (!bounds || datesKey() != openedDates_) return;
    // With a start of June 2023 and an oldest item from 2019, the default range would miss items,
    // so the scope widens to everything, undated items included.
    if (bounds->lowerBound < start) {
        scope = Scope::all;
        includeUndated = true;
    }
}

void NewBackupForm::chooseFirstOnline(const std::vector<DestinationStatus>& statuses) {
    // An existing choice is kept even if that drive is offline. If no drive is online, the
    // destination stays unset and beginCheck gives no ticket.
    if (destinationID) return;
    for (const DestinationStatus& status : statuses) {
        if (status.isOnline) {
            destinationID = status.id();
            return;
        }
    }
}

void NewBackupForm::loadYears(const std::optional<ClosedDateRange>& bounds, const Calendar& calendar) {
    years.clear();
    if (!bounds) return;
    const int newest = calendar.components(bounds->upperBound).year;
    const int oldest = calendar.components(bounds->lowerBound).year;
    // Newest first: bounds from 2021 to 2023 give 2023, 2022, 2021. Years without items in between
    // are listed too.
    for (int year = newest; year >= oldest; --year) years.push_back(year);
}

std::optional<std::pair<Date, Date>> NewBackupForm::calendarYearRange(int year, const Calendar& calendar) {
    const auto first = calendar.date(DateComponents{.year = year, .month = 1, .day = 1});
    const auto last = calendar.date(DateComponents{.year = year, .month = 12, .day = 31});
    if (!first || !last) return std::nullopt;
    return std::pair{*first, *last};
}

void NewBackupForm::pickYear(std::optional<int> year, const Calendar& calendar) {
    quickYear = year;
    // Clearing the quick year keeps the dates it had set.
    if (!year) return;
    if (const auto range = calendarYearRange(*year, calendar)) {
        start = range->first;
        end = range->second;
    }
}

BackupSelection NewBackupForm::selection(const Calendar& calendar, Date now) const {
    if (scope == Scope::range) return BackupSelection::days(start, end, calendar, includeUndated);
    // Only this form takes in undated items across all dates. Without them, "all" becomes a dated
    // span from 1900 to a year past `now`: on 15 June 2024 it runs through 15 June 2025.
    if (includeUndated) return BackupSelection::all();
    const auto from = calendar.date(DateComponents{.year = 1900, .month = 1, .day = 1});
    DateComponents nextYear = calendar.components(now);
    nextYear.year += 1;
    const auto through = calendar.date(nextYear);
    if (!from || !through) throw BackupPlanningError(BackupPlanningError::Code::invalidDates);
    return BackupSelection::days(*from, *through, calendar, false);
}

// Identifies what a preflight was computed for, with the reserve last because inputsChanged cuts
// at the final bar. The name and the confirmations are left out, so changing them does not discard
// a check.
std::string NewBackupForm::selectionKey() const {
    std::string key = destinationID ? destinationID->uuidString() : std::string();
    key += scope == Scope::all ? "|all|" : "|range|";
    key += toTheSecond(start) + "|" + toTheSecond(end) + "|";
    key += includeUndated ? "true|" : "false|";
    key += decimal(reserveGB);
    return key;
}

void NewBackupForm::inputsChanged(const Calendar& calendar) {
    std::string key = selectionKey();
    if (key == lastKey_) return;
    // The reserve is the key's last field.
    const auto withoutReserve = [](const std::string& k) { return k.substr(0, k.rfind('|')); };
    // Compared before lastKey_ is overwritten. Going from a reserve of 5 to 5.5 changes only the
    // last field, so spanDrives survives; a new date or drive clears it.
    const bool onlyReserve = withoutReserve(key) == withoutReserve(lastKey_);
    lastKey_ = std::move(key);
    preflight.reset();
    acceptUncertainty = false;
    if (!onlyReserve) spanDrives = false;
    if (quickYear) {
        const auto range = calendarYearRange(*quickYear, calendar);
        // The quick year stays only while both dates equal what pickYear would set, so editing
        // either one by hand clears it.
        if (range && (start != range->first || end != range->second)) quickYear.reset();
    }
}

int64_t NewBackupForm::reserveBytes() const {
    const double bytes = reserveGB * 1e9;
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(bytes > 0)) return 0;
    // Converting a double beyond int64_t's range is undefined, so values from just below its limit
    // of about 9.22e18 are capped. An ordinary 5.5 gives 5,500,000,000 bytes.
    if (bytes >= 9.2e18) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

bool NewBackupForm::needsOptimizeConfirmation(bool hasController,
                                              const std::optional<PhotosStorageAssessment>& assessment) {
    return hasController && assessment && assessment->risk() == PhotosStorageAssessment::Risk::high;
}

bool NewBackupForm::canStart(bool needsOptimizeConfirmation) const {
    if (!preflight || checking || preflight->slots.empty()) return false;
    if (needsOptimizeConfirmation && !confirmedOptimize) return false;
    // A known shortfall needs spanDrives; accepting uncertainty does not help there. An uncertain
    // fit passes with either choice.
    switch (preflight->capacity.fit()) {
    case BackupCapacity::Fit::fitsKnownResources: return true;
    case BackupCapacity::Fit::insufficient: return spanDrives;
    case BackupCapacity::Fit::uncertain: return acceptUncertainty || spanDrives;
    }
    return false;
}

std::string NewBackupForm::suggestedName(const std::optional<std::string>& destinationName, const Calendar& calendar,
                                         std::string_view locale) const {
    const std::string where = destinationName.value_or("Backup");
    if (scope == Scope::all) return "Everything \u2192 " + where;
    return abbreviatedMonthYear(start, calendar, locale) + " \u2013 " + abbreviatedMonthYear(end, calendar, locale) +
           " \u2192 " + where;
}

std::string NewBackupForm::planName(const std::string& suggested) const {
    // Only spaces and tabs make a name blank; a line break is a character
    // the user typed.
    return name.find_first_not_of(" \t") == std::string::npos ? suggested : name;
}

std::string NewBackupForm::scopeFooter(const Calendar& calendar, std::string_view locale) {
    const std::string& identifier = calendar.timeZone().identifier();
    std::string zoneName = identifier;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::TimeZoneNames> names(
        icu::TimeZoneNames::createInstance(icu::Locale(std::string(locale).c_str()), status));
    if (U_SUCCESS(status)) {
        icu::UnicodeString canonical;
        // The display name is looked up by canonical ID, so an alias is resolved first. If no name
        // is found, the raw identifier stays in the sentence.
        icu::TimeZone::getCanonicalID(unicode(identifier), canonical, status);
        icu::UnicodeString generic;
        if (U_SUCCESS(status)) names->getDisplayName(canonical, UTZNM_LONG_GENERIC, 0, generic);
        if (!generic.isBogus() && !generic.isEmpty()) zoneName = utf8(generic);
    }
    return "Uses each item's capture date in " + zoneName +
           ". The end date is included in full. Each month becomes its own chunk, so finished months are never "
           "redone.";
}

std::optional<NewBackupForm::CheckTicket> NewBackupForm::beginCheck(const Calendar& calendar, Date now) {
    if (!destinationID) return std::nullopt;
    checking = true;
    error.reset();
    preflight.reset();
    acceptUncertainty = false;
    // Outdates earlier tickets, even those whose inputs are identical.
    ++checks_;
    try {
        // The ticket carries its own selection and reserve, so later edits do not alter a check in
        // progress. selection can throw for invalid dates; then no ticket exists and no endCheck
        // will follow, so the handler clears `checking` itself.
        return CheckTicket{checks_, selectionKey(), *destinationID, selection(calendar, now), reserveBytes()};
    } catch (const std::exception& failure) {
        error = NativeStorageError::describe(failure);
        checking = false;
        return std::nullopt;
    }
}

// The generation rules out a check replaced by a newer one; the key rules out one whose inputs
// have since been edited, even if inputsChanged has not run yet.
bool NewBackupForm::isCurrent(const CheckTicket& ticket) const {
    return ticket.generation == checks_ && ticket.key == selectionKey();
}

bool NewBackupForm::finishCheck(const CheckTicket& ticket, BackupPreflight result) {
    if (!isCurrent(ticket)) return false;
    // `checking` is still true here, so canStart stays false until endCheck.
    preflight = std::move(result);
    return true;
}

bool NewBackupForm::failCheck(const CheckTicket& ticket, std::string sentence) {
    if (!isCurrent(ticket)) return false;
    error = std::move(sentence);
    return true;
}

void NewBackupForm::endCheck(const CheckTicket& ticket) {
    // The key is deliberately not compared: after an edit the result is refused, but the check has
    // still ended and must release the flag. An older ticket leaves the flag to the newer check.
    if (ticket.generation == checks_) checking = false;
}

} // namespace pelorin
