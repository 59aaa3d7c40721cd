// The New Backup sheet's rules without a widget: the selection each scope and
// pair of dates stands for, the quick pick, the change key that clears a
// result, the Start Backup gate, the proposed name, and a space check whose
// answer arrives after the question changed.

#include "App/Views/Backup/NewBackup/NewBackupForm.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupPlanningError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

// A namespace of its own: batched builds compile several test files as one.
namespace pelorin::new_backup_form_tests {
namespace {

using Fit = BackupCapacity::Fit;

// Berlin runs one hour ahead of UTC in winter and two in summer, so a day or year boundary worked
// out in UTC gives another instant than a local one and fails the expectations below.
const Calendar kBerlin(*TimeZone::named("Europe/Berlin"));

// The parsed value is dereferenced without a check, so the text must be a well-formed ISO 8601
// instant.
Date isoDate(const char* text) { return *Date::parseISO8601(text, false); }

/// Midnight of a day in Berlin.
Date berlinDay(int year, int month, int day) {
    return *kBerlin.date(DateComponents{.year = year, .month = month, .day = day});
}

/// A check result with `slots` month slots whose capacity judges `fit`.
BackupPreflight preflightOf(Fit fit, int slots = 2) {
    AssetRecord item;
    item.id = "item";
    ResourceFile file;
    file.byteSize = 1'000;
    item.resources.push_back(file);
    std::optional<int64_t> free = 1'000'000;
    if (fit == Fit::insufficient) free = 10;
    if (fit == Fit::uncertain) free = std::nullopt;
    BackupPreflight result{test::randomUUID(), BackupSelection::all(), {},
                           BackupCapacity::evaluate({item}, free, 100, 100), 0, 0, 0, std::nullopt, {}};
    // Slots are named 2024-01, 2024-02 and so on. The zero is part of the literal, so the names
    // stay month-shaped up to 9 slots. Passing 0 gives the result with nothing to copy.
    for (int i = 0; i < slots; ++i)
        result.slots.emplace_back("2024-0" + std::to_string(i + 1), "Month", BackupSelection::all(), 1);
    // Guards the numbers above: if the capacity rules shift so that they no longer yield the
    // requested verdict, the failure shows here and not as a puzzling one in the calling test.
    EXPECT_EQ(result.capacity.fit(), fit);
    return result;
}

/// An assessment of the photo library with the given risk.
PhotosStorageAssessment assessmentOf(PhotosStorageAssessment::Risk risk) {
    // The values are positional. High and low differ only in the second value (24 against 0) and
    // the fourth (100'000'000'000 against 100), while watch leaves both optional values out.
    switch (risk) {
    case PhotosStorageAssessment::Risk::high: return {24, 24, 1'000, 100'000'000'000, 50'000'000'000, 30'000'000'000};
    case PhotosStorageAssessment::Risk::watch: return {2, 0, 1'000, std::nullopt, std::nullopt, 0};
    case PhotosStorageAssessment::Risk::low: return {24, 0, 1'000, 100, 50'000'000'000, 30'000'000'000};
    }
    return {0, 0, 0, std::nullopt, std::nullopt, 0};
}

/// A form on `destination` whose inputs were all seen once.
NewBackupForm formOn(const UUID& destination) {
    NewBackupForm form = NewBackupForm::opened(isoDate("2024-06-15T10:30:00Z"), kBerlin);
    form.destinationID = destination;
    // Takes the present inputs, the destination included, as the baseline. Without this call,
    // setting the destination would itself count as a change at the next inputsChanged, and edits
    // that should keep a result would appear to drop it.
    form.inputsChanged(kBerlin);
    return form;
}

TEST(NewBackupForm, OpensOnTheLastYearWithTheFirstOnlineDestinationAndTheYearsOfTheLibraryNewestFirst) {
    const Date now = isoDate("2024-06-15T10:30:00Z");
    NewBackupForm form = NewBackupForm::opened(now, kBerlin);
    // One calendar year back at the same hour. 29 February 2024 lies in between, so subtracting a
    // fixed 365 days would land on 16 June 2023 instead.
    EXPECT_EQ(form.start, isoDate("2023-06-15T10:30:00Z"));
    EXPECT_EQ(form.end, now);
    EXPECT_EQ(form.scope, NewBackupForm::Scope::range);
    EXPECT_EQ(form.reserveGB, 5);
    EXPECT_EQ(form.order, BackupOrder::newestFirst);
    EXPECT_TRUE(form.includeUndated) << "undated items go unless unticked";
    EXPECT_FALSE(form.checking || form.preflight || form.quickYear);

    // Each call draws a fresh random ID, so two online destinations can be told apart by the
    // comparisons that follow.
    auto statusOf = [](bool online) {
        DestinationStatus status;
        status.location.root.identity.destinationID = test::randomUUID();
        status.isOnline = online;
        return status;
    };
    const std::vector<DestinationStatus> statuses{statusOf(false), statusOf(true), statusOf(true)};
    form.chooseFirstOnline({statusOf(false)});
    EXPECT_FALSE(form.destinationID) << "nothing online keeps the choice open";
    form.chooseFirstOnline(statuses);
    // Index 0 is offline and gets skipped, which makes index 1 the first usable one.
    EXPECT_EQ(form.destinationID, statuses[1].id());
    // Index 1 is also online and comes earlier in the list, so a second automatic pick would
    // visibly replace this choice.
    form.destinationID = statuses[2].id();
    form.chooseFirstOnline(statuses);
    EXPECT_EQ(form.destinationID, statuses[2].id()) << "a destination chosen earlier stays chosen";

    form.loadYears(ClosedDateRange{isoDate("2019-03-01T00:00:00Z"), isoDate("2024-02-01T00:00:00Z")}, kBerlin);
    // The list is built from the two bounds alone, with both end years included and every year
    // between them filled in.
    EXPECT_EQ(form.years, (std::vector<int>{2024, 2023, 2022, 2021, 2020, 2019}));
    // The last instant of 2018 in UTC is already 2019 in Berlin.
    form.loadYears(ClosedDateRange{isoDate("2018-12-31T23:30:00Z"), isoDate("2019-01-01T00:00:00Z")}, kBerlin);
    // The upper bound is 01:00 on 1 January in Berlin, so both ends fall in 2019 and one year
    // remains; counting in UTC would add 2018. The six years loaded before are replaced, not
    // extended.
    EXPECT_EQ(form.years, std::vector<int>{2019});
    form.loadYears(std::nullopt, kBerlin);
    EXPECT_TRUE(form.years.empty()) << "a library without dated items has no quick pick";
}

TEST(NewBackupForm, TheOpenedRangeWidensToTheWholeLibraryWhenItHoldsOlderItems) {
    const Date now = isoDate("2024-06-15T10:30:00Z");
    // The form opens with a start of 15 June 2023. A library beginning in March 2019 reaches
    // further back and switches the scope to all, while one beginning in September 2023 already
    // fits and leaves the range alone.
    const struct {
        const char* what;
        std::optional<ClosedDateRange> bounds;
        bool edited;
        NewBackupForm::Scope scope;
    } cases[] = {
        {"older items", ClosedDateRange{isoDate("2019-03-01T00:00:00Z"), isoDate("2024-06-01T00:00:00Z")}, false,
         NewBackupForm::Scope::all},
        {"all within the year", ClosedDateRange{isoDate("2023-09-01T00:00:00Z"), isoDate("2024-06-01T00:00:00Z")},
         false, NewBackupForm::Scope::range},
        {"nothing dated", std::nullopt, false, NewBackupForm::Scope::range},
        {"the user chose dates first", ClosedDateRange{isoDate("2019-03-01T00:00:00Z"), isoDate("2024-06-01T00:00:00Z")},
         true, NewBackupForm::Scope::range},
    };
    for (const auto& c : cases) {
        NewBackupForm form = NewBackupForm::opened(now, kBerlin);
        // The field is written directly and inputsChanged is not called, so coverLibrary has to
        // recognise the edit from the date itself, which no longer equals the one the form opened
        // with.
        if (c.edited) form.start = isoDate("2024-01-01T00:00:00Z");
        form.coverLibrary(c.bounds);
        EXPECT_EQ(form.scope, c.scope) << c.what;
        EXPECT_TRUE(form.includeUndated) << c.what;
        if (c.scope == NewBackupForm::Scope::all) {
            // With undated items included, the widened scope carries no date limits at all, so it
            // equals the unrestricted selection.
            EXPECT_EQ(form.selection(kBerlin, now), BackupSelection::all());
        }
    }
}

TEST(NewBackupForm, EachScopeAndPairOfDatesStandsForItsSelection) {
    const Date now = isoDate("2024-06-15T10:30:00Z");
    NewBackupForm form = formOn(test::randomUUID());

    // A quick pick of a year covers it whole, in local time.
    form.pickYear(2021, kBerlin);
    EXPECT_EQ(form.start, berlinDay(2021, 1, 1));
    EXPECT_EQ(form.end, berlinDay(2021, 12, 31));
    BackupSelection year = form.selection(kBerlin, now);
    EXPECT_EQ(year.start(), berlinDay(2021, 1, 1));
    // The form's end names the last day included, whereas the selection's end is exclusive.
    // Through 31 December 2021 therefore becomes midnight of 1 January 2022.
    EXPECT_EQ(year.endExclusive(), berlinDay(2022, 1, 1));
    EXPECT_EQ(year.timeZoneIdentifier(), "Europe/Berlin");
    EXPECT_TRUE(year.includeUndated()) << "undated items go along unless unticked";

    // One day as From and Through is that whole day, whatever the hour.
    form.start = berlinDay(2024, 3, 5).adding(15 * 3600);
    // From is 15:00 and Through is 09:00 of the same day. As instants they are reversed, yet the
    // pair is valid because only the local days are compared.
    form.end = berlinDay(2024, 3, 5).adding(9 * 3600);
    const BackupSelection day = form.selection(kBerlin, now);
    EXPECT_EQ(day.start(), berlinDay(2024, 3, 5));
    EXPECT_EQ(day.endExclusive(), berlinDay(2024, 3, 6));

    // Through is still 5 March, so now the days themselves are reversed and the selection must be
    // refused.
    form.start = berlinDay(2024, 3, 6);
    // EXPECT_THROW checks only the type of the exception. The inner handler checks its code as
    // well, then rethrows so that the outer macro still sees it.
    EXPECT_THROW(
        {
            try {
                form.selection(kBerlin, now);
            } catch (const BackupPlanningError& error) {
                EXPECT_EQ(error.code(), BackupPlanningError::Code::invalidDates);
                throw;
            }
        },
        BackupPlanningError);

    // The reversed dates from the step above are left in place on purpose: the scope of all
    // ignores both, so building the selection no longer throws.
    form.scope = NewBackupForm::Scope::all;
    form.includeUndated = true;
    EXPECT_EQ(form.selection(kBerlin, now), BackupSelection::all());
    form.includeUndated = false;
    const BackupSelection dated = form.selection(kBerlin, now);
    EXPECT_EQ(dated.start(), berlinDay(1900, 1, 1));
    // Leaving undated items out needs a real date range, so the scope of all turns into one that
    // starts in 1900. One year after now is 15 June 2025, and the exclusive end is the midnight
    // after that day.
    EXPECT_EQ(dated.endExclusive(), berlinDay(2025, 6, 16)) << "through the day one year after now";
    EXPECT_FALSE(dated.includeUndated());
}

TEST(NewBackupForm, AnInputOfTheSelectionDropsTheResultAndBothChoicesWhileOrderAndNameKeepThem) {
    const UUID destination = test::randomUUID();
    const struct {
        const char* name;
        void (*edit)(NewBackupForm&);
        bool keepsResult;
        // Defaults to the member before it, so a row names this value only where the two differ,
        // as the reserve row does. The order of these two members matters, because the default
        // reads the earlier one.
        bool keepsSpan = keepsResult;
    } cases[] = {
        // A new reserve needs a new check, but the choice of drives stands.
        {"reserve 5 to 6", [](NewBackupForm& f) { f.reserveGB = 6; }, false, true},
        {"destination", [](NewBackupForm& f) { f.destinationID = test::randomUUID(); }, false},
        {"no destination", [](NewBackupForm& f) { f.destinationID.reset(); }, false},
        {"scope", [](NewBackupForm& f) { f.scope = NewBackupForm::Scope::all; }, false},
        {"From by a second", [](NewBackupForm& f) { f.start = f.start.adding(1); }, false},
        {"Through", [](NewBackupForm& f) { f.end = f.end.adding(86'400); }, false},
        {"undated items", [](NewBackupForm& f) { f.includeUndated = false; }, false},
        {"order", [](NewBackupForm& f) { f.order = BackupOrder::oldestFirst; }, true},
        {"name", [](NewBackupForm& f) { f.name = "Summer"; }, true},
        {"optimize confirmation", [](NewBackupForm& f) { f.confirmedOptimize = true; }, true},
        {"reserve set to what it was", [](NewBackupForm& f) { f.reserveGB = 5; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewBackupForm form = formOn(destination);
        // Stored after the baseline was taken, so anything dropped further down is the effect of
        // the edit and not of setting up the form.
        form.preflight = preflightOf(Fit::uncertain);
        form.acceptUncertainty = form.spanDrives = true;
        form.error = "earlier";
        c.edit(form);
        // The edit only writes a field; the comparison with the last seen values happens here. It
        // goes by value, which is why setting the reserve to 5 again keeps everything.
        form.inputsChanged(kBerlin);
        EXPECT_EQ(form.preflight.has_value(), c.keepsResult);
        EXPECT_EQ(form.acceptUncertainty, c.keepsResult);
        EXPECT_EQ(form.spanDrives, c.keepsSpan);
        EXPECT_EQ(form.error, "earlier") << "only a new check clears the error";
    }
}

TEST(NewBackupForm, TheQuickPickReturnsToCustomOnceTheDatesNoLongerSpanItsYear) {
    NewBackupForm form = formOn(test::randomUUID());
    form.pickYear(2021, kBerlin);
    // The dates still run from 1 January to 31 December 2021, so this call must leave the pick
    // standing. It also makes those dates the baseline for the next edit.
    form.inputsChanged(kBerlin);
    EXPECT_EQ(form.quickYear, 2021);
    form.confirmedOptimize = true;
    // One day short of the full year is enough to end the pick, since the dates must match the
    // year exactly.
    form.end = berlinDay(2021, 12, 30);
    form.inputsChanged(kBerlin);
    EXPECT_FALSE(form.quickYear);
    EXPECT_TRUE(form.confirmedOptimize);

    const Date start = form.start;
    form.pickYear(std::nullopt, kBerlin);
    EXPECT_EQ(form.start, start) << "Custom leaves the dates as they are";
}

TEST(NewBackupForm, StartBackupIsEnabledOnlyForAStoredResultWithSlotsThatTheUserMayStart) {
    // Starting needs a result with at least one slot, no running check, and the optimize
    // confirmation where it is required. Beyond that, a fitting result needs nothing, an uncertain
    // one needs either acceptance or spanning, and an insufficient one needs spanning, as
    // acceptance does not help there.
    const struct {
        const char* name;
        std::optional<Fit> fit;  // none: no result
        int slots;
        bool checking, acceptUncertainty, spanDrives, needsOptimize, confirmedOptimize;
        bool canStart;
    } cases[] = {
        {"no result", std::nullopt, 2, false, true, true, false, false, false},
        {"fits", Fit::fitsKnownResources, 2, false, false, false, false, false, true},
        {"fits, check running", Fit::fitsKnownResources, 2, true, false, false, false, false, false},
        {"fits, nothing to copy", Fit::fitsKnownResources, 0, false, false, false, false, false, false},
        {"fits, optimize unconfirmed", Fit::fitsKnownResources, 2, false, false, false, true, false, false},
        {"fits, optimize confirmed", Fit::fitsKnownResources, 2, false, false, false, true, true, true},
        {"uncertain", Fit::uncertain, 2, false, false, false, false, false, false},
        {"uncertain, accepted", Fit::uncertain, 2, false, true, false, false, false, true},
        {"uncertain, spanning drives", Fit::uncertain, 2, false, false, true, false, false, true},
        {"uncertain, accepted, optimize unconfirmed", Fit::uncertain, 2, false, true, false, true, false, false},
        {"insufficient", Fit::insufficient, 2, false, false, false, false, false, false},
        {"insufficient, accepted only", Fit::insufficient, 2, false, true, false, false, false, false},
        {"insufficient, spanning drives", Fit::insufficient, 2, false, false, true, false, false, true},
        {"insufficient, spanning, nothing to copy", Fit::insufficient, 0, false, false, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewBackupForm form = formOn(test::randomUUID());
        if (c.fit) form.preflight = preflightOf(*c.fit, c.slots);
        form.checking = c.checking;
        form.acceptUncertainty = c.acceptUncertainty;
        form.spanDrives = c.spanDrives;
        form.confirmedOptimize = c.confirmedOptimize;
        // Whether the confirmation is needed is passed in by the caller; the form holds only the
        // user's answer to it.
        EXPECT_EQ(form.canStart(c.needsOptimize), c.canStart);
    }
}

TEST(NewBackupForm, OnlyAHighRiskAssessmentWithAControllerAsksForTheOptimizeConfirmation) {
    using Risk = PhotosStorageAssessment::Risk;
    // Both conditions must hold together. The lines after this one take away the controller, then
    // lower the risk, then remove the assessment, and each of these alone is enough to skip the
    // question.
    EXPECT_TRUE(NewBackupForm::needsOptimizeConfirmation(true, assessmentOf(Risk::high)));
    EXPECT_FALSE(NewBackupForm::needsOptimizeConfirmation(false, assessmentOf(Risk::high)));
    EXPECT_FALSE(NewBackupForm::needsOptimizeConfirmation(true, assessmentOf(Risk::watch)));
    EXPECT_FALSE(NewBackupForm::needsOptimizeConfirmation(true, assessmentOf(Risk::low)));
    EXPECT_FALSE(NewBackupForm::needsOptimizeConfirmation(true, std::nullopt));
}

TEST(NewBackupForm, ACheckClearsWhatTheLastOneLeftExceptTheSpanChoiceAndHandsOutItsSelection) {
    const Date now = isoDate("2024-06-15T10:30:00Z");
    NewBackupForm form = formOn(test::randomUUID());
    // A fractional reserve shows that the conversion to bytes does not cut to whole gigabytes
    // first: 6.5 times 1'000'000'000 is 6'500'000'000, in decimal units.
    form.reserveGB = 6.5;
    form.inputsChanged(kBerlin);
    form.preflight = preflightOf(Fit::uncertain);
    form.acceptUncertainty = form.spanDrives = true;
    form.error = "earlier";

    // The ticket is a copy of the question as asked: destination, selection and reserve. The later
    // calls take it back, so an answer can be matched with the inputs of the form at that time.
    const auto ticket = form.beginCheck(kBerlin, now);
    ASSERT_TRUE(ticket);
    EXPECT_TRUE(form.checking);
    EXPECT_FALSE(form.preflight || form.error || form.acceptUncertainty);
    EXPECT_TRUE(form.spanDrives) << "checking again keeps the span choice";
    EXPECT_EQ(ticket->destinationID, *form.destinationID);
    EXPECT_EQ(ticket->selection, form.selection(kBerlin, now));
    EXPECT_EQ(ticket->reserveBytes, 6'500'000'000);

    // Storing the answer and ending the check are separate steps. Between them the result is
    // present but checking is still set, so Start stays disabled until endCheck.
    EXPECT_TRUE(form.finishCheck(*ticket, preflightOf(Fit::fitsKnownResources)));
    EXPECT_TRUE(form.checking) << "the check still re-reads the disks and the library";
    form.endCheck(*ticket);
    EXPECT_FALSE(form.checking);
    EXPECT_TRUE(form.canStart(false));

    // Without a destination nothing happens; invalid dates end at once.
    NewBackupForm unchosen = NewBackupForm::opened(now, kBerlin);
    EXPECT_FALSE(unchosen.beginCheck(kBerlin, now));
    EXPECT_FALSE(unchosen.checking || unchosen.error);
    form.end = form.start.adding(-2 * 86'400);
    form.inputsChanged(kBerlin);
    // The reversed dates make the selection throw, and beginCheck turns that into the message
    // below and an empty ticket. As checking is not left set, no endCheck is owed.
    EXPECT_FALSE(form.beginCheck(kBerlin, now));
    EXPECT_FALSE(form.checking || form.preflight);
    EXPECT_EQ(form.error, "Choose a start date on or before the end date.");
}

TEST(NewBackupForm, AnAnswerToAQuestionTheUserHasSinceChangedIsDroppedAndNeverEnablesStart) {
    const Date now = isoDate("2024-06-15T10:30:00Z");
    const struct {
        const char* name;
        void (*edit)(NewBackupForm&);
        bool kept;
    } cases[] = {
        {"unchanged", [](NewBackupForm&) {}, true},
        {"order changed", [](NewBackupForm& f) { f.order = BackupOrder::oldestFirst; }, true},
        {"reserve changed", [](NewBackupForm& f) { f.reserveGB = 50; }, false},
        {"destination changed", [](NewBackupForm& f) { f.destinationID = test::randomUUID(); }, false},
        {"Through changed", [](NewBackupForm& f) { f.end = f.end.adding(86'400); }, false},
        {"reserve changed and changed back", [](NewBackupForm& f) { f.reserveGB = 50, f.reserveGB = 5; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewBackupForm form = formOn(test::randomUUID());
        const auto ticket = form.beginCheck(kBerlin, now);
        ASSERT_TRUE(ticket);
        c.edit(form);
        form.inputsChanged(kBerlin);

        // Returns whether the answer was stored. The caller must go on to endCheck even when it
        // was dropped, or the form would keep showing a running check.
        EXPECT_EQ(form.finishCheck(*ticket, preflightOf(Fit::fitsKnownResources)), c.kept);
        form.endCheck(*ticket);
        EXPECT_FALSE(form.checking) << "checking ends on every path";
        EXPECT_EQ(form.preflight.has_value(), c.kept);
        EXPECT_EQ(form.canStart(false), c.kept);
    }

    // A failure of a changed question is dropped too.
    NewBackupForm form = formOn(test::randomUUID());
    const auto failing = form.beginCheck(kBerlin, now);
    form.reserveGB = 7;
    form.inputsChanged(kBerlin);
    EXPECT_FALSE(form.failCheck(*failing, "That destination is offline."));
    EXPECT_FALSE(form.error);
    form.reserveGB = 5;
    form.inputsChanged(kBerlin);
    // The same ticket is accepted again once the reserve is back at 5, although inputsChanged saw
    // 7 in between. Tickets are matched by the values of the inputs, not by counting changes.
    EXPECT_TRUE(form.failCheck(*failing, "That destination is offline."));
    EXPECT_EQ(form.error, "That destination is offline.");

    // An older check's answer never overrides a newer check.
    const auto first = form.beginCheck(kBerlin, now);
    // A check already running does not make beginCheck refuse. The inputs are the same for both
    // tickets, so the first one can be rejected only because a newer ticket exists.
    const auto second = form.beginCheck(kBerlin, now);
    EXPECT_FALSE(form.finishCheck(*first, preflightOf(Fit::fitsKnownResources)));
    form.endCheck(*first);
    // Ending the outdated check must not switch off the flag that now belongs to the second one.
    EXPECT_TRUE(form.checking);
    EXPECT_TRUE(form.finishCheck(*second, preflightOf(Fit::insufficient)));
    // The two answers carry different verdicts, so this proves that the second was stored and not
    // the first.
    EXPECT_EQ(form.preflight->capacity.fit(), Fit::insufficient);
}

TEST(NewBackupForm, TheProposedNameNamesTheRangeOrEverythingAndTheDestinationAndABlankNameTakesIt) {
    NewBackupForm form = formOn(test::randomUUID());
    form.start = berlinDay(2023, 1, 10);
    form.end = berlinDay(2024, 2, 3);
    // The name shows month and year only; the days, 10 January and 3 February, do not appear.
    EXPECT_EQ(form.suggestedName(std::string("Photo Drive"), kBerlin, "en_US"),
              "Jan 2023 \u2013 Feb 2024 \u2192 Photo Drive");
    EXPECT_EQ(form.suggestedName(std::nullopt, kBerlin, "en_US"), "Jan 2023 \u2013 Feb 2024 \u2192 Backup");
    form.scope = NewBackupForm::Scope::all;
    EXPECT_EQ(form.suggestedName(std::string("Photo Drive"), kBerlin, "en_US"), "Everything \u2192 Photo Drive");
    EXPECT_EQ(form.suggestedName(std::nullopt, kBerlin, "en_US"), "Everything \u2192 Backup");

    const struct {
        const char* typed;
        // Only spaces and tabs count as blank, so a lone newline is kept as a name. A name that is
        // not blank is passed on unchanged, with its outer spaces.
        const char* planName;
    } names[] = {{"", "Suggested"}, {"   ", "Suggested"}, {" \t ", "Suggested"}, {"\n", "\n"}, {" Trip ", " Trip "}};
    for (const auto& n : names) {
        form.name = n.typed;
        EXPECT_EQ(form.planName("Suggested"), n.planName) << '"' << n.typed << '"';
    }

    EXPECT_EQ(NewBackupForm::scopeFooter(kBerlin, "en_US"),
              "Uses each item's capture date in Central European Time. The end date is included in full. Each month "
              "becomes its own chunk, so finished months are never redone.");
}

} // namespace
} // namespace pelorin::new_backup_form_tests
