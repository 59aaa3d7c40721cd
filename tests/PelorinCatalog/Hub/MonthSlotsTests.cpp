// Month slots: which months a selection touches over the library's dated span,
// where each slot begins and ends (whole days, clipped at both ends, across
// daylight-saving changes), in which zone the months are cut, and how slots
// are keyed and titled.

#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::at;

// Runs StorageHub::monthSlots on a selection, an optional span of library dates, a calendar and a
// locale, and compares the slots it returns with expected ones. The first test walks a table and
// checks the number of slots, then their keys, starts and exclusive ends in order; the instants
// are written in UTC even where the months are cut in another zone. The second test looks at the
// zone stored in the slots' selections, the third at titles in three locales.
Calendar zone(const char* identifier) { return Calendar(*TimeZone::named(identifier)); }

// Both instants belong to the range, and their time of day does not survive into the slots: a span
// from 14:00 on 15 January to 09:00 on 2 March 2023 is cut from midnight on 15 January up to
// midnight on 3 March.
ClosedDateRange range(const char* from, const char* through) { return {at(from), at(through)}; }

// The end is exclusive, so neighbouring slots share an instant: one ends at the very value the
// next one starts with.
struct ExpectedSlot {
    const char* key;
    const char* start;
    const char* end;
};

TEST(MonthSlots, SelectionsOverTheLibrarySpan) {
    const Calendar utc = Calendar::gregorianUTC();
    const Calendar berlin = zone("Europe/Berlin");
    const Calendar newYork = zone("America/New_York");
    // Covers six years, so the rows that use it are limited by their selection alone; the
    // exception is the row in 2026, which lies past its end and yields nothing.
    const auto wide = range("2020-01-01T00:00:00Z", "2025-12-31T00:00:00Z");
    struct Case {
        const char* name;
        BackupSelection selection;
        // Without a value the selection alone sets the limits: an unbounded one then gives no
        // slots, while 5 January to 10 February 2024 still gives two.
        std::optional<ClosedDateRange> bounds;
        Calendar calendar;
        std::vector<ExpectedSlot> slots;
    };
    // The last day of a selection is included whole, hence an exclusive end one day later: 20 May
    // gives 2024-05-21T00:00:00Z. Between selection and span the tighter limit counts: a selection
    // from 1 November 2019 over a span from 24 December starts on 24 December and leaves no empty
    // November slot. Berlin's midnight is 23:00Z in winter and 22:00Z in summer, so its March 2024
    // runs from 29 February 23:00Z to 31 March 22:00Z.
    const Case cases[] = {
        {"mid-month to mid-month",
         BackupSelection::days(at("2024-03-10T00:00:00Z"), at("2024-05-20T00:00:00Z"), utc, false), wide, utc,
         {{"2024-03", "2024-03-10T00:00:00Z", "2024-04-01T00:00:00Z"},
          {"2024-04", "2024-04-01T00:00:00Z", "2024-05-01T00:00:00Z"},
          {"2024-05", "2024-05-01T00:00:00Z", "2024-05-21T00:00:00Z"}}},
        {"everything over the dated span",
         BackupSelection::all(), range("2023-01-15T14:00:00Z", "2023-03-02T09:00:00Z"), utc,
         {{"2023-01", "2023-01-15T00:00:00Z", "2023-02-01T00:00:00Z"},
          {"2023-02", "2023-02-01T00:00:00Z", "2023-03-01T00:00:00Z"},
          {"2023-03", "2023-03-01T00:00:00Z", "2023-03-03T00:00:00Z"}}},
        {"everything of a library with undated items only", BackupSelection::all(), std::nullopt, utc, {}},
        {"a bounded selection of a library that reports no span",
         BackupSelection::days(at("2024-01-05T00:00:00Z"), at("2024-02-10T00:00:00Z"), utc, true), std::nullopt,
         utc,
         {{"2024-01", "2024-01-05T00:00:00Z", "2024-02-01T00:00:00Z"},
          {"2024-02", "2024-02-01T00:00:00Z", "2024-02-11T00:00:00Z"}}},
        {"a selection entirely after the span",
         BackupSelection::days(at("2026-02-01T00:00:00Z"), at("2026-03-01T00:00:00Z"), utc, false), wide, utc, {}},
        {"a selection clipped by the span",
         BackupSelection::days(at("2019-11-01T00:00:00Z"), at("2020-01-02T00:00:00Z"), utc, false),
         range("2019-12-24T08:00:00Z", "2021-01-01T00:00:00Z"), utc,
         {{"2019-12", "2019-12-24T00:00:00Z", "2020-01-01T00:00:00Z"},
          {"2020-01", "2020-01-01T00:00:00Z", "2020-01-03T00:00:00Z"}}},
        {"start and end in one month",
         BackupSelection::days(at("2024-02-03T00:00:00Z"), at("2024-02-27T00:00:00Z"), utc, false), wide, utc,
         {{"2024-02", "2024-02-03T00:00:00Z", "2024-02-28T00:00:00Z"}}},
        // Spring forward on 31 March and fall back on 27 October: a month
        // ends at local midnight whatever length its last day has.
        {"across daylight-saving changes in Berlin",
         BackupSelection::days(at("2024-03-01T12:00:00Z"), at("2024-04-30T12:00:00Z"), berlin, false), wide,
         berlin,
         {{"2024-03", "2024-02-29T23:00:00Z", "2024-03-31T22:00:00Z"},
          {"2024-04", "2024-03-31T22:00:00Z", "2024-04-30T22:00:00Z"}}},
        {"the dated span cut in Berlin", BackupSelection::all(),
         range("2024-10-20T10:00:00Z", "2024-11-01T10:00:00Z"), berlin,
         {{"2024-10", "2024-10-19T22:00:00Z", "2024-10-31T23:00:00Z"},
          {"2024-11", "2024-10-31T23:00:00Z", "2024-11-01T23:00:00Z"}}},
        // The selection's zone wins over the calendar's: cut in Berlin, 1 to
        // 31 January in New York would spill into February.
        {"a New York selection with a Berlin calendar",
         BackupSelection::days(at("2024-01-01T12:00:00Z"), at("2024-01-31T12:00:00Z"), newYork, false), wide,
         berlin, {{"2024-01", "2024-01-01T05:00:00Z", "2024-02-01T05:00:00Z"}}},
        // Without a start the selection's "UTC" is no zone of the user's: the
        // calendar's own zone cuts the span.
        {"everything with a New York calendar", BackupSelection::all(),
         range("2024-01-31T23:00:00Z", "2024-02-01T06:00:00Z"), newYork,
         {{"2024-01", "2024-01-31T05:00:00Z", "2024-02-01T05:00:00Z"},
          {"2024-02", "2024-02-01T05:00:00Z", "2024-02-02T05:00:00Z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slots = StorageHub::monthSlots(c.selection, c.bounds, c.calendar, "en_US");
        // Asserts rather than expects, because the loop below indexes the expected slots with the
        // same counter and would read past their end if the sizes differed.
        ASSERT_EQ(slots.size(), c.slots.size());
        for (size_t i = 0; i < slots.size(); ++i) {
            const BackupPlan::Slot& slot = slots[i];
            SCOPED_TRACE(slot.id);
            EXPECT_EQ(slot.id, c.slots[i].key);
            EXPECT_EQ(slot.selection.start(), at(c.slots[i].start)) << slot.selection.start()->iso8601();
            EXPECT_EQ(slot.selection.endExclusive(), at(c.slots[i].end)) << slot.selection.endExclusive()->iso8601();
            // Undated items fit in no month, so a slot excludes them even when it was cut from a
            // selection that takes them.
            EXPECT_FALSE(slot.selection.includeUndated());
            EXPECT_EQ(slot, BackupPlan::Slot(slot.id, slot.title, slot.selection, 0));  // pending, nothing else set
        }
    }
}

// The slot's own selection has to carry the zone it was cut in: New York from the selection
// although a Berlin calendar is passed, and Berlin from the calendar when the selection is
// everything.
TEST(MonthSlots, SelectionsTakeTheZoneTheyWereMadeIn) {
    const Calendar berlin = zone("Europe/Berlin");
    const auto newYork = BackupSelection::days(at("2024-01-01T12:00:00Z"), at("2024-01-31T12:00:00Z"),
                                               zone("America/New_York"), false);
    const auto slots = StorageHub::monthSlots(newYork, std::nullopt, berlin, "en_US");
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].selection.timeZoneIdentifier(), "America/New_York");
    const auto everything = StorageHub::monthSlots(
        BackupSelection::all(), range("2024-01-10T00:00:00Z", "2024-01-11T00:00:00Z"), berlin, "en_US");
    ASSERT_EQ(everything.size(), 1u);
    EXPECT_EQ(everything[0].selection.timeZoneIdentifier(), "Europe/Berlin");
}

TEST(MonthSlots, TitlesFollowTheLocaleWhileKeysNeverDo) {
    const auto selection = BackupSelection::days(at("2024-03-10T00:00:00Z"), at("2024-04-02T00:00:00Z"),
                                                 Calendar::gregorianUTC(), false);
    struct Case {
        const char* locale;
        std::vector<std::string> titles;
    };
    // The titles are UTF-8 bytes written as escapes. A hex escape swallows the hex digits that
    // follow it, so a title in which a letter from a to f comes right after one needs its literal
    // split there.
    const Case cases[] = {
        {"en_US", {"March 2024", "April 2024"}},
        {"de_DE", {"M\xC3\xA4rz 2024", "April 2024"}},
        // Thai prefers Buddhist years; slots are Gregorian months.
        {"th_TH", {"\xE0\xB8\xA1\xE0\xB8\xB5\xE0\xB8\x99\xE0\xB8\xB2\xE0\xB8\x84\xE0\xB8\xA1 2024",
                   "\xE0\xB9\x80\xE0\xB8\xA1\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB8\xA2\xE0\xB8\x99 2024"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const auto slots = StorageHub::monthSlots(selection, std::nullopt, Calendar::gregorianUTC(), c.locale);
        ASSERT_EQ(slots.size(), 2u);
        EXPECT_EQ(slots[0].id, "2024-03");
        EXPECT_EQ(slots[1].id, "2024-04");
        EXPECT_EQ(slots[0].title, c.titles[0]);
        EXPECT_EQ(slots[1].title, c.titles[1]);
    }
}

} // namespace
} // namespace pelorin
