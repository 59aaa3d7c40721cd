#include "App/Views/Components/Fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace pelorin;
using namespace std::chrono;

namespace {

const Fmt::Region kNewYork{"en_US", "America/New_York"};
const Fmt::Region kBerlin{"de_DE", "Europe/Berlin"};

/// A moment given as UTC wall time.
Fmt::TimePoint utc(int year, unsigned month, unsigned day, int hour, int minute = 0) {
    return sys_days(year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day))) +
           hours(hour) + minutes(minute);
}

TEST(FmtTest, DurationRoundsAndSwitchesToHoursAtOneHour) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},        {0.49, "0:00"},       {0.5, "0:01"},          {59.5, "1:00"},
        {187, "3:07"},      {3599.4, "59:59"},    {3599.5, "1:00:00"},    {3723, "1:02:03"},
        {36000, "10:00:00"}, {90000, "25:00:00"}, {-5, "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(Fmt::duration(c.seconds).toStdString(), c.text) << c.seconds;
}

TEST(FmtTest, DurationOfValuesNoCallerPassesStaysReadable) {
    EXPECT_EQ(Fmt::duration(std::nan("")).toStdString(), "0:00");
    EXPECT_EQ(Fmt::duration(-std::numeric_limits<double>::infinity()).toStdString(), "0:00");
    // Clamped, not undefined: the text still has the hours form.
    EXPECT_EQ(Fmt::duration(std::numeric_limits<double>::infinity()).toStdString(), "277777777:46:40");
}

TEST(FmtTest, DateRangeIsOneLongDateWithinACalendarDayOfTheRegion) {
    const struct {
        Fmt::TimePoint start;
        Fmt::TimePoint end;
        Fmt::Region region;
        const char* text;
    } cases[] = {
        // 05:00 and 23:00 New York time on one day
        {utc(2024, 3, 5, 10), utc(2024, 3, 6, 4), kNewYork, "March 5, 2024"},
        // the same two moments are two days in Berlin
        {utc(2024, 3, 5, 10), utc(2024, 3, 6, 4), kBerlin, "05.03.2024 \u2013 06.03.2024"},
        // 23:30 on one day and 00:30 on the next, New York time
        {utc(2024, 3, 6, 4, 30), utc(2024, 3, 6, 5, 30), kNewYork, "Mar 5, 2024 \u2013 Mar 6, 2024"},
        {utc(2024, 3, 5, 15), utc(2024, 3, 9, 15), kNewYork, "Mar 5, 2024 \u2013 Mar 9, 2024"},
        {utc(2024, 3, 5, 12), utc(2024, 3, 5, 13), kBerlin, "5. M\u00e4rz 2024"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Fmt::dateRange(c.start, c.end, c.region), QString::fromUtf8(c.text)) << c.region.locale;
    }
}

TEST(FmtTest, CountGroupsDigitsTheRegionsWay) {
    EXPECT_EQ(Fmt::count(1234567, kNewYork).toStdString(), "1,234,567");
    EXPECT_EQ(Fmt::count(1234567, kBerlin).toStdString(), "1.234.567");
    EXPECT_EQ(Fmt::count(0, kNewYork).toStdString(), "0");
}

// The comma-decimal run sets the process locale; the formats without a
// region must follow it, not a fixed one.
TEST(FmtTest, WithoutARegionTheUsersLocaleAndZoneApply) {
    const Fmt::Region user = Fmt::userRegion();
    if (const char* name = std::getenv("PELORIN_TEST_LOCALE"); name && *name) {
        EXPECT_EQ(user.locale.substr(0, 2), std::string(name).substr(0, 2));
        EXPECT_EQ(Fmt::count(1234567).toStdString(), "1.234.567");
    }
    EXPECT_EQ(Fmt::count(1234567), Fmt::count(1234567, user));
    EXPECT_EQ(Fmt::dateRange(utc(2024, 3, 5, 10), utc(2024, 3, 9, 10)),
              Fmt::dateRange(utc(2024, 3, 5, 10), utc(2024, 3, 9, 10), user));
}

} // namespace
