/*
 * Checks zone offsets, calendar arithmetic and date text against fixed instants. A named zone
 * gives its offset at an instant, a calendar built on that zone turns instants into local fields
 * and back and finds the starts of days and months, and Date reads and writes ISO 8601 text.
 * Several tests ask from many threads with zones interleaved, because an answer must not depend on
 * what was asked before. There each thread writes to a slot of its own, and the slots are compared
 * after the join.
 */
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/TimeZone.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace pelorin;
using test::at;

TEST(TimeZone, KnownAndUnknownIdentifiers) {
    for (const char* known : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata"})
        EXPECT_TRUE(TimeZone::isKnownIdentifier(known)) << known;
    for (const char* unknown : {"", "Mars/Olympus", "Etc/Nowhere", "utc/", "Etc/Unknown"})
        EXPECT_FALSE(TimeZone::isKnownIdentifier(unknown)) << unknown;
    // 19800 seconds are 5 hours 30 minutes, so an offset cannot be kept in whole hours.
    EXPECT_EQ(TimeZone::named("Asia/Kolkata")->secondsFromGMT(at("2024-01-01T00:00:00Z")), 19800);
    const auto berlin = *TimeZone::named("Europe/Berlin");
    // The same zone object gives one hour in winter and two in summer: the offset belongs to the
    // instant asked about.
    EXPECT_EQ(berlin.secondsFromGMT(at("2024-01-15T12:00:00Z")), 3600);
    EXPECT_EQ(berlin.secondsFromGMT(at("2024-07-15T12:00:00Z")), 7200);
}

// Workers that name their day folders at once each find the host's zone,
// whole (the thread sanitizer watches the lookups).
TEST(TimeZone, TheCurrentZoneIsFoundWholeFromManyThreadsAtOnce) {
    const std::string expected = TimeZone::current().identifier();
    // One slot for each thread, so no lock is needed. The vector must not grow while the threads
    // run, since they hold references into it. A slot that stays empty means no mismatch was seen.
    std::vector<std::string> found(4);
    std::vector<std::thread> threads;
    for (std::string& seen : found) {
        threads.emplace_back([&seen, &expected] {
            for (int i = 0; i < 50 && seen.empty(); ++i)
                if (const std::string id = TimeZone::current().identifier(); id != expected) seen = id;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found, std::vector<std::string>(4)) << "expected " << expected;
}

// A day is added on the local calendar, not as 24 hours, so the next start of day is again a local
// midnight even when the offset changes in between.
TEST(Calendar, DaysAcrossDaylightSavingKeepTheirLocalLength) {
    const Calendar berlin(*TimeZone::named("Europe/Berlin"));
    struct Case {
        const char* instant;
        const char* startOfDay;
        double nextDayHours;
    };
    // On 31 March Berlin's midnight is at +1, 23:00Z the day before, and the next one is at +2,
    // 22:00Z on the 31st: 23 hours. In October the offsets swap and the day has 25.
    const Case cases[] = {
        {"2024-03-31T10:00:00Z", "2024-03-30T23:00:00Z", 23},  // spring forward
        {"2024-10-27T10:00:00Z", "2024-10-26T22:00:00Z", 25},  // fall back
        {"2024-06-01T21:59:59Z", "2024-05-31T22:00:00Z", 24},  // late evening belongs to local 1 June... 23:59:59
        {"2024-06-01T22:00:00Z", "2024-06-01T22:00:00Z", 24},  // local midnight of 2 June
    };
    for (const auto& c : cases) {
        const Date start = berlin.startOfDay(at(c.instant));
        EXPECT_EQ(start, at(c.startOfDay)) << c.instant << " -> " << start.iso8601();
        const auto next = berlin.addingDays(1, start);
        ASSERT_TRUE(next);
        EXPECT_DOUBLE_EQ(next->timeIntervalSince(start), c.nextDayHours * 3600) << c.instant;
    }
}

TEST(Calendar, MonthsComponentsAndRoundTrip) {
    const Calendar tokyo(*TimeZone::named("Asia/Tokyo"));
    const Date instant = at("2023-12-31T16:30:00Z");  // 2024-01-01 01:30 in Tokyo
    const auto parts = tokyo.components(instant);
    EXPECT_EQ(parts, (DateComponents{2024, 1, 1, 1, 30, 0, 0}));
    EXPECT_EQ(tokyo.date(parts), instant);
    // Tokyo is already in January 2024 while UTC is still in December, so the month found starts
    // at 15:00Z on 31 December, which is local midnight of 1 January.
    EXPECT_EQ(tokyo.startOfMonth(instant), at("2023-12-31T15:00:00Z"));
    EXPECT_EQ(tokyo.addingMonths(1, tokyo.startOfMonth(instant)), at("2024-01-31T15:00:00Z"));
    // Going back from January crosses the year: 1 December 2023 in Tokyo starts at 15:00Z on 30
    // November.
    EXPECT_EQ(tokyo.addingMonths(-1, tokyo.startOfMonth(instant)), at("2023-11-30T15:00:00Z"));

    const auto utc = Calendar::gregorianUTC();
    // Fields round down before the epoch, so the fraction stays positive: -0.25 is second -1, or
    // 23:59:59, plus 0.75.
    EXPECT_EQ(utc.components(Date(-0.25)), (DateComponents{1969, 12, 31, 23, 59, 59, 0.75}));
}

// A month's export names one day folder per item, in whatever zones the
// items were taken in, on several workers at once: each answer is that of
// its own zone and instant, whatever the same thread was asked just before.
TEST(Calendar, AnswersStayThoseOfTheirZoneWhenZonesAndCallsInterleave) {
    struct Case {
        const char* zone;
        const char* instant;
        DateComponents local;
        const char* nextMonthStart;  // of the month holding `instant`
    };
    // The New York instant is half an hour after the clocks jump from 2:00 to 3:00, and its month
    // starts at -5 but the next one at -4, hence 04:00Z. The Kolkata instant is one minute before
    // the local month ends. Tokyo comes twice with different days, so leftovers of the first would
    // show in the second.
    const Case cases[] = {
        {"Asia/Tokyo", "2023-12-31T16:30:00Z", {2024, 1, 1, 1, 30, 0, 0}, "2024-01-31T15:00:00Z"},
        {"America/New_York", "2024-03-10T07:30:00Z", {2024, 3, 10, 3, 30, 0, 0}, "2024-04-01T04:00:00Z"},
        {"UTC", "2024-02-29T23:59:59Z", {2024, 2, 29, 23, 59, 59, 0}, "2024-03-01T00:00:00Z"},
        {"Asia/Kolkata", "2024-06-30T18:29:00Z", {2024, 6, 30, 23, 59, 0, 0}, "2024-06-30T18:30:00Z"},
        {"Europe/Berlin", "2024-10-27T02:30:00Z", {2024, 10, 27, 3, 30, 0, 0}, "2024-10-31T23:00:00Z"},
        {"Asia/Tokyo", "2024-07-15T00:00:00Z", {2024, 7, 15, 9, 0, 0, 0}, "2024-07-31T15:00:00Z"},
    };
    // Gathers mismatches as text, so that the same questions can run on this thread and on
    // workers, and a failure names the question and the instant.
    const auto askAll = [&cases](std::vector<std::string>& wrong) {
        for (int round = 0; round < 20; ++round) {
            for (const Case& c : cases) {
                const Calendar calendar(*TimeZone::named(c.zone));
                const Date instant = at(c.instant);
                if (calendar.components(instant) != c.local) wrong.push_back(std::string("fields ") + c.instant);
                // Fields left from the call before (another zone's, another day's) must not leak in.
                if (calendar.date(c.local) != instant) wrong.push_back(std::string("date ") + c.instant);
                // The month is added to the start of the month, because adding it to the instant
                // would keep the day and time and miss the next month's first midnight.
                if (calendar.addingMonths(1, calendar.startOfMonth(instant)) != at(c.nextMonthStart))
                    wrong.push_back(std::string("next month ") + c.instant);
            }
        }
    };
    // Runs on this thread alone first, so that plain wrong arithmetic shows apart from trouble
    // that needs several threads.
    std::vector<std::string> here;
    askAll(here);
    EXPECT_EQ(here, std::vector<std::string>());

    std::vector<std::vector<std::string>> found(4);
    std::vector<std::thread> threads;
    for (std::vector<std::string>& wrong : found) threads.emplace_back([&askAll, &wrong] { askAll(wrong); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(found, std::vector<std::vector<std::string>>(4));
}

// Each thread keeps the calendar and zone it read last: reading in another
// zone, or another instant in the same one, must answer for that one.
TEST(Calendar, ReadingsInTurnsOfZonesAnswerForTheirOwnZoneOnEveryThread) {
    struct Case {
        const char* zone;
        const char* instant;
        DateComponents local;
        int offset;
    };
    // Both instants are read in each of the four zones, so neither the zone nor the instant alone
    // tells the answer: Berlin is at 7200 in July and 3600 in January. Neighbouring rows differ in
    // zone, which makes a kept zone change at each step.
    const Case cases[] = {
        {"Europe/Berlin", "2023-07-01T12:00:00Z", {2023, 7, 1, 14, 0, 0, 0}, 7200},
        {"America/New_York", "2023-07-01T12:00:00Z", {2023, 7, 1, 8, 0, 0, 0}, -14400},
        {"Europe/Berlin", "2023-01-15T23:30:00Z", {2023, 1, 16, 0, 30, 0, 0}, 3600},
        {"UTC", "2023-01-15T23:30:00Z", {2023, 1, 15, 23, 30, 0, 0}, 0},
        {"Asia/Kolkata", "2023-01-15T23:30:00Z", {2023, 1, 16, 5, 0, 0, 0}, 19800},
        {"America/New_York", "2023-01-15T23:30:00Z", {2023, 1, 15, 18, 30, 0, 0}, -18000},
        {"Asia/Kolkata", "2023-07-01T12:00:00Z", {2023, 7, 1, 17, 30, 0, 0}, 19800},
        {"UTC", "2023-07-01T12:00:00Z", {2023, 7, 1, 12, 0, 0, 0}, 0},
    };
    const auto readAll = [&](std::vector<std::string>& wrong) {
        for (int round = 0; round < 3; ++round)
            for (const Case& c : cases) {
                const TimeZone zone = *TimeZone::named(c.zone);
                // Asks the calendar and the zone about the same instant, since either could answer
                // from what the previous row left behind.
                if (Calendar(zone).components(at(c.instant)) != c.local || zone.secondsFromGMT(at(c.instant)) != c.offset)
                    wrong.push_back(std::string(c.zone) + " " + c.instant);
            }
    };
    std::vector<std::vector<std::string>> wrong(4);
    std::vector<std::thread> threads;
    // Starts at 1 because this thread does the reading for slot 0, alongside the three workers.
    for (std::size_t t = 1; t < wrong.size(); ++t) threads.emplace_back([&, t] { readAll(wrong[t]); });
    readAll(wrong[0]);
    for (auto& thread : threads) thread.join();
    for (const auto& found : wrong) EXPECT_EQ(found, std::vector<std::string>{});
}

// The fractional flag is a demand, not a permission: with it the text must have a fraction,
// without it the text must have none. A missing offset, a space for the T, trailing text and 30
// February are refused too.
TEST(Date, ParsesRfc3339FormsStrictly) {
    struct Case {
        const char* text;
        bool fractional;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", false, 0},
        {"2001-01-01T00:00:00Z", false, 978307200},
        {"2001-01-01T01:00:00+01:00", false, 978307200},
        {"2001-01-01T00:00:00.250Z", true, 978307200.25},
        {"2001-01-01T00:00:00.250Z", false, std::nullopt},
        {"2001-01-01T00:00:00Z", true, std::nullopt},
        {"2001-01-01", false, std::nullopt},
        {"2001-01-01T00:00:00", false, std::nullopt},
        {"2001-02-30T00:00:00Z", false, std::nullopt},
        {"2001-01-01 00:00:00Z", false, std::nullopt},
        {"2001-01-01T00:00:00Zjunk", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto d = Date::parseISO8601(c.text, c.fractional);
        // A fatal check, so that neither optional is read below while it is empty.
        ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
        if (d) {
            EXPECT_DOUBLE_EQ(d->secondsSince1970, *c.seconds) << c.text;
        }
    }
    EXPECT_EQ(Date(978307200.25).iso8601(), "2001-01-01T00:00:00.250Z");
}

// UTC fields by arithmetic alone, without the C library's shared time-zone
// state, must agree with what timegm and gmtime give.
TEST(Date, UTCFieldsAndTheirSecondsAgreeWithTheCLibrary) {
    struct Case {
        int year;
        unsigned month, day;
        long hour, minute, second;
        int64_t seconds;
    };
    // Counting back to 1800 passes 1900, which had no 29 February, so a rule of every fourth year
    // would be a day off; 2000 did have one. The negative rows need division that rounds down: -1
    // is the last second of 1969.
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59, -1},
        {1800, 3, 1, 12, 0, 0, -5359521600},
        {2000, 2, 29, 6, 30, 15, 951805815},
        {2024, 12, 31, 23, 59, 59, 1735689599},
    };
    for (const Case& c : cases) {
        const Date::UTCFields fields = Date::utcFields(c.seconds);
        EXPECT_EQ(std::tie(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second),
                  std::tie(c.year, c.month, c.day, c.hour, c.minute, c.second))
            << c.seconds;
        EXPECT_EQ(Date::secondsOfUTC(c.year, c.month, c.day, c.hour, c.minute, c.second), c.seconds) << c.seconds;
    }
    // A day past the month's end and a leap second carry over.
    EXPECT_EQ(Date::secondsOfUTC(2001, 2, 30, 0, 0, 0), Date::secondsOfUTC(2001, 3, 2, 0, 0, 0));
    EXPECT_EQ(Date::secondsOfUTC(2016, 12, 31, 23, 59, 60), Date::secondsOfUTC(2017, 1, 1, 0, 0, 0));
    // Half a second before the epoch is second -1 plus 500 milliseconds, not a negative fraction.
    EXPECT_EQ(Date(-0.5).iso8601(), "1969-12-31T23:59:59.500Z");
}
