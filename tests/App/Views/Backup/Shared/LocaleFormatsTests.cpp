// Counts, byte amounts and dates as the Backup screens write them, in the
// user's locale and time zone.

#include "Backup/BackupTextSupport.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::english;

// ---- numbers, byte amounts and dates ----------------------------------------

TEST(LocaleFormats, ByteAmountsUseDecimalUnitsWithTheDecimalsOfTheirUnit) {
    // Each unit is 1'000 of the one below. Kilobytes are rounded to whole numbers, so 1'499 gives
    // 1 KB and 1'500 gives 2 KB; megabytes keep one decimal and gigabytes two, with trailing zeros
    // dropped: 1'234'567'890 reads 1.23 GB but 35'000'000'000 reads 35 GB. A negative amount is
    // scaled by its size and keeps its sign.
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1'000, "1 KB"},
        {1'499, "1 KB"},
        {1'500, "2 KB"},
        {999'499, "999 KB"},
        {999'999, "1 MB"},  // never "1,000 KB"
        {1'500'000, "1.5 MB"},
        {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {35'000'000'000, "35 GB"},
        {120'000'000'000, "120 GB"},
        {2'500'000'000'000, "2.5 TB"},
        {-1'500'000, "-1.5 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(english().bytes(c.bytes), QString::fromUtf8(c.text)) << c.bytes;
}

// German swaps the two separators, so the same dot groups thousands in "12.480" where English
// would read a decimal point.
TEST(LocaleFormats, CountsAndDecimalsFollowTheLocale) {
    EXPECT_EQ(english().count(12'480), "12,480");
    EXPECT_EQ(english().count(0), "0");
    const LocaleFormats german("de_DE", "UTC");
    EXPECT_EQ(german.count(12'480), "12.480");
    EXPECT_EQ(german.bytes(1'500'000), "1,5 MB");
}

TEST(LocaleFormats, DatesAreAbbreviatedOnTheDayOfTheirZone) {
    // Half an hour before midnight in UTC is already 08:30 on January 2 in Tokyo, so the zone
    // decides the day.
    const Date lateUTC = test::utc("2024-01-01T23:30:00Z");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "UTC"), "Jan 1, 2024");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "Asia/Tokyo"), "Jan 2, 2024");
    EXPECT_EQ(english().abbreviatedDate(lateUTC, "Not/AZone"), "Jan 1, 2024") << "falls back to the formats' zone";
    // The same moment lies in two years: 23:00 in UTC is midnight in Berlin, one hour ahead, and
    // so the first moment of 1901 there.
    EXPECT_EQ(english().gregorianYear(test::utc("1900-12-31T23:00:00Z"), "UTC"), 1900);
    EXPECT_EQ(english().gregorianYear(test::utc("1900-12-31T23:00:00Z"), "Europe/Berlin"), 1901);
}

} // namespace
} // namespace pelorin
