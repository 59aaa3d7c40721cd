/*
 * Checks how the metadata embedded in pictures and movies turns into a capture date, an offset, a
 * size, a place and texts, and how those facts survive being stored as text. Except in the test of
 * stored text, the input is a small metadata tree built by hand, so no media file is needed, and
 * factsFromEmbeddedMetadata reads it under a time zone the test chooses. Expected instants are
 * seconds since 1970, worked out as the written clock time minus its offset. encodeMediaFacts and
 * decodeMediaFacts are then held to give back equal facts, and text they cannot read has to come
 * out as empty facts.
 */
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using V = MetadataValue;

// Wraps the given tags in a tree with a single frame, 40 wide and 30 high unless told otherwise.
// An empty exif or xmp leaves its key out altogether, so image({}, …) stands for a picture without
// an Exif part, not for one whose Exif part is empty. The objects are taken by value and moved on,
// so a table row passed in stays intact.
V image(V::Object exif, V::Object xmp = {}, int64_t width = 40, int64_t height = 30) {
    V::Object frame{{"pixelWidth", V::integer(width)}, {"pixelHeight", V::integer(height)}};
    if (!exif.empty()) frame["Exif"] = V::object(std::move(exif));
    if (!xmp.empty()) frame["Xmp"] = V::object(std::move(xmp));
    return V::object({{"extractor", V::string("ImageIO")}, {"frames", V::array({V::object(std::move(frame))})}});
}

// The offset in the facts is filled only when the metadata names one. A date read with the zone
// passed in leaves it empty, which keeps "unknown" apart from an offset of zero.
TEST(MediaFacts, CaptureDatesTable) {
    struct Case {
        const char* name;
        V::Object exif;
        std::optional<double> date;
        std::optional<int> offset;
    };
    // Rows are written relative to this instant. 10:00 at +02:00 is 08:00 UTC, hence base - 7200;
    // 10:00 at -05:30 is 15:30 UTC, hence base + 19800.
    const double base = 1714557600; // 2024-05-01 10:00:00 UTC
    const std::vector<Case> cases{
        {"no offset reads as UTC", {{"Exif.Photo.DateTimeOriginal", V::string("2024:05:01 10:00:00")}}, base, std::nullopt},
        {"positive offset", {{"Exif.Photo.DateTimeOriginal", V::string("2024:05:01 10:00:00")},
                             {"Exif.Photo.OffsetTimeOriginal", V::string("+02:00")}}, base - 7200, 7200},
        {"negative offset", {{"Exif.Photo.DateTimeOriginal", V::string("2024:05:01 10:00:00")},
                             {"Exif.Photo.OffsetTimeOriginal", V::string("-05:30")}}, base + 19800, -19800},
        {"sub-seconds", {{"Exif.Photo.DateTimeOriginal", V::string("2024:05:01 10:00:00")},
                         {"Exif.Photo.SubSecTimeOriginal", V::string("25")}}, base + 0.25, std::nullopt},
        {"digitized when no original", {{"Exif.Photo.DateTimeDigitized", V::string("2024:05:01 10:00:00")}}, base, std::nullopt},
        {"blank date stays undated", {{"Exif.Photo.DateTimeOriginal", V::string("0000:00:00 00:00:00")}}, std::nullopt, std::nullopt},
        {"the main date as the last resort", {{"Exif.Image.DateTime", V::string("2024:05:01 10:00:00")}}, base, std::nullopt},
    };
    for (const auto& c : cases) {
        const MediaFacts f = factsFromEmbeddedMetadata(image(c.exif), TimeZone::utc());
        // Unwrapping into an optional double lets one comparison cover dated and undated rows,
        // without touching an empty creationDate. Exact equality holds because the fractions used,
        // such as 0.25, have an exact binary form.
        EXPECT_EQ(f.creationDate ? std::optional<double>(f.creationDate->secondsSince1970) : std::nullopt, c.date) << c.name;
        EXPECT_EQ(f.timeZoneOffsetSeconds, c.offset) << c.name;
    }

    // XMP dates carry their own offset.
    const MediaFacts x = factsFromEmbeddedMetadata(
        image({}, {{"Xmp.photoshop.DateCreated", V::string("2024-05-01T10:00:00.5+01:00")}}), TimeZone::utc());
    // An assertion, not an expectation: the next line dereferences the date, so the test has to
    // end here if there is none.
    ASSERT_TRUE(x.creationDate);
    // 10:00:00.5 at +01:00 is 09:00:00.5 UTC, so the offset is subtracted and the half second
    // kept.
    EXPECT_EQ(x.creationDate->secondsSince1970, base - 3600 + 0.5);
    EXPECT_EQ(x.timeZoneOffsetSeconds, 3600);
}

// The zone passed in decides the instant of a time without an offset, but it is not recorded as
// the camera's offset: those rows expect a shifted date and still no offset. Only an offset
// written in the metadata, Z included, fills that field.
TEST(MediaFacts, ACaptureTimeWithoutAnOffsetIsLocalTimeOfThisComputer) {
    struct Case {
        const char* name;
        const char* zone;
        V::Object exif, xmp;
        std::optional<double> date;
        std::optional<int> offset;
    };
    // The zone's offset is taken off this value. 23:30 in Tokyo is 14:30 UTC, nine hours earlier;
    // 23:30 in New York is 04:30 UTC on February 1, five hours later. Being so near midnight and
    // the end of a month, a picture read in the wrong zone would land on another day.
    const double jan31 = 1706743800;  // 2024-01-31 23:30:00 UTC
    const V::Object lateOnJan31{{"Exif.Photo.DateTimeOriginal", V::string("2024:01:31 23:30:00")}};
    // The Berlin rows show that the offset is that of the date in question, not a fixed one for
    // the zone: two hours in July, one hour just before the change in March. In the gap, 02:30
    // minus one hour is 01:30 UTC, which Berlin's clocks show as 03:30.
    const std::vector<Case> cases{
        {"Tokyo: still January 31", "Asia/Tokyo", lateOnJan31, {}, jan31 - 9 * 3600, std::nullopt},
        {"New York", "America/New_York", lateOnJan31, {}, jan31 + 5 * 3600, std::nullopt},
        {"the camera's own offset wins", "Asia/Tokyo",
         {{"Exif.Photo.DateTimeOriginal", V::string("2024:01:31 23:30:00")},
          {"Exif.Photo.OffsetTimeOriginal", V::string("+01:00")}},
         {}, jan31 - 3600, 3600},
        {"summer time in Berlin", "Europe/Berlin", {{"Exif.Photo.DateTimeOriginal", V::string("2024:07:01 12:00:00")}},
         {}, 1719835200 - 2 * 3600, std::nullopt},
        // 02:30 does not exist on 2024-03-31 in Berlin: a camera not set
        // forward yet, read with the offset before the change.
        {"in the spring-forward gap", "Europe/Berlin",
         {{"Exif.Photo.DateTimeOriginal", V::string("2024:03:31 02:30:00")}}, {}, 1711852200 - 3600,
         std::nullopt},
        {"an XMP date without offset", "Asia/Tokyo", {}, {{"Xmp.xmp.CreateDate", V::string("2024-01-31T23:30:00")}},
         jan31 - 9 * 3600, std::nullopt},
        {"an XMP date with Z stays UTC", "Asia/Tokyo", {}, {{"Xmp.xmp.CreateDate", V::string("2024-01-31T23:30:00Z")}},
         jan31, 0},
    };
    for (const auto& c : cases) {
        // The zone name has to be known to the system, as the result of the lookup is dereferenced
        // straight away.
        const MediaFacts f = factsFromEmbeddedMetadata(image(c.exif, c.xmp), *TimeZone::named(c.zone));
        EXPECT_EQ(f.creationDate ? std::optional<double>(f.creationDate->secondsSince1970) : std::nullopt, c.date)
            << c.name;
        EXPECT_EQ(f.timeZoneOffsetSeconds, c.offset) << c.name;
    }
    // A movie container's own time is UTC whatever the computer's zone.
    const V movie = V::object({{"extractor", V::string("AVFoundation")},
                               {"items", V::array({V::object({{"identifier", V::string("creation_time")},
                                                              {"value", V::string("2024-01-31T23:30:00")}})})}});
    // The value has no Z, so under the rule for pictures it would move back nine hours to 14:30
    // UTC. It has to stay at 23:30 UTC.
    const MediaFacts m = factsFromEmbeddedMetadata(movie, *TimeZone::named("Asia/Tokyo"));
    ASSERT_TRUE(m.creationDate);
    EXPECT_EQ(m.creationDate->secondsSince1970, jan31);
}

// A list is searched in order and entries that do not parse are passed over, so one bad entry does
// not cost the picture its date. Only when no entry is usable does the search move on to the next
// source.
TEST(MediaFacts, AnXmpDateWithSeveralValuesTakesItsFirstValidOne) {
    struct Case {
        const char* name;
        V value;
        std::optional<double> date;
    };
    const double june14 = 1308066420;  // 2011-06-14 15:47:00 UTC
    const double september9 = 1252515600; // 2009-09-09 17:00:00 UTC
    // A day without a time does not count as a valid date here: in
    // "2009-09-09,2009-09-09T17:00:00Z" the first part is skipped and the second gives 17:00. With
    // "2009-09-09, yesterday" nothing is left, and the main date is used.
    const std::vector<Case> cases{
        {"two values", V::array({V::string("2011-06-14T15:47Z"), V::string("2012-01-01T00:00Z")}), june14},
        {"the first unreadable", V::array({V::string("yesterday"), V::string("2011-06-14T15:47Z")}), june14},
        {"none readable", V::array({V::string("yesterday"), V::string("")}), std::nullopt},
        // The same list written into one text, as some editors store it.
        {"one text of two dates", V::string("2009-09-09T17:00:00, 2009-09-09"), september9},
        {"one text, the first a day alone", V::string("2009-09-09,2009-09-09T17:00:00Z"), september9},
        {"one text, none readable", V::string("2009-09-09, yesterday"), std::nullopt},
    };
    // The main date is the last change, here an edit years later: never the capture date while XMP has one.
    const V::Object edited{{"Exif.Image.DateTime", V::string("2020:01:01 10:00:00")}};
    for (const auto& c : cases) {
        // The three XMP keys have to treat lists alike, so every value is tried under each of
        // them.
        for (const char* key : {"Xmp.xmp.CreateDate", "Xmp.photoshop.DateCreated", "Xmp.exif.DateTimeOriginal"}) {
            const MediaFacts f = factsFromEmbeddedMetadata(image(edited, {{key, c.value}}), TimeZone::utc());
            // A date is expected even for the unreadable values, since the Exif main date is there
            // to fall back on.
            ASSERT_TRUE(f.creationDate) << c.name << " " << key;
            // 1577872800 is 2020-01-01 10:00:00 UTC, the main date in edited, expected in rows
            // without a date of their own.
            EXPECT_EQ(f.creationDate->secondsSince1970, c.date.value_or(1577872800)) << c.name << " " << key;
            // The flag marks a date taken from that last resort, so it has to be true in just the
            // rows where XMP gave nothing.
            EXPECT_EQ(f.creationDateIsMainDateTime, !c.date) << c.name << " " << key;
        }
    }
}

// Seconds, their fraction and the offset may each be missing, and the offset may be written
// +02:00, +0200 or +02. Z gives an offset of 0, while no offset at all gives none, though both
// yield the same instant under UTC.
TEST(MediaFacts, XmpDateFormsTable) {
    struct Case {
        const char* text;
        std::optional<double> date;
        std::optional<int> offset;
    };
    const double june14 = 1308066420; // 2011-06-14 15:47:00 UTC
    // 15:47:30 at +0200 is 13:47:30 UTC, so june14 + 30 - 7200. In the malformed rows the whole
    // text is refused: a readable start, as in "2011-06-14T15:47:30 junk", does not yield a date,
    // and the offset stays empty too.
    const std::vector<Case> cases{
        {"2011-06-14T15:47+02:00", june14 - 7200, 7200},
        {"2011-06-14T15:47-05:30", june14 + 19800, -19800},
        {"2011-06-14T15:47Z", june14, 0},
        {"2011-06-14T15:47", june14, std::nullopt},
        {"2011-06-14T15:47:30+02:00", june14 + 30 - 7200, 7200},
        {"2011-06-14T15:47:30+0200", june14 + 30 - 7200, 7200},
        {"2011-06-14T15:47:30.25Z", june14 + 30.25, 0},
        {"2011-06-14T15:47:30", june14 + 30, std::nullopt},
        {"2011-06-14T15:47+02", june14 - 7200, 7200},
        // Malformed or out of range: undated rather than a wrong date.
        {"2011-06-14T15:47:3", std::nullopt, std::nullopt},
        {"2011-06-14T15:47+25:00", std::nullopt, std::nullopt},
        {"2011-06-14T15:61", std::nullopt, std::nullopt},
        {"2011-06-14T15:47:30 junk", std::nullopt, std::nullopt},
        {"2011-06-14T15:47:30.", std::nullopt, std::nullopt},
        {"2011-06-14T15:47+02:0", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const MediaFacts f =
            factsFromEmbeddedMetadata(image({}, {{"Xmp.xmp.CreateDate", V::string(c.text)}}), TimeZone::utc());
        EXPECT_EQ(f.creationDate ? std::optional<double>(f.creationDate->secondsSince1970) : std::nullopt, c.date)
            << c.text;
        EXPECT_EQ(f.timeZoneOffsetSeconds, c.offset) << c.text;
    }
}

TEST(MediaFacts, CaptureDateFallbackOrderTable) {
    // Each source of a capture date, the best first; a row holds every source
    // from its own onwards, so it only passes when the earlier one wins.
    const V::Object original{{"Exif.Photo.DateTimeOriginal", V::string("2020:01:01 10:00:00")},
                             {"Exif.Photo.OffsetTimeOriginal", V::string("+01:00")}};
    // Each source has its own year and its own offset, so a date paired with the offset of another
    // source gives a wrong number instead of passing by chance.
    const V::Object digitized{{"Exif.Photo.DateTimeDigitized", V::string("2021:01:01 10:00:00")},
                              {"Exif.Photo.OffsetTimeDigitized", V::string("+02:00")}};
    const V::Object xmpDate{{"Xmp.xmp.CreateDate", V::string("2022-01-01T10:00:00+03:00")}};
    const V::Object main{{"Exif.Image.DateTime", V::string("2023:01:01 10:00:00")},
                         {"Exif.Photo.OffsetTime", V::string("+04:00")},
                         {"Exif.Photo.SubSecTime", V::string("5")}};
    // The parts share no key, so the order of insertion does not matter and nothing is
    // overwritten.
    const auto merged = [](std::initializer_list<const V::Object*> parts) {
        V::Object out;
        for (const auto* p : parts) out.insert(p->begin(), p->end());
        return out;
    };
    struct Case {
        const char* name;
        V::Object exif, xmp;
        std::optional<double> date;
        std::optional<int> offset;
    };
    // All sources say 10:00, and each row takes off its own offset: 09:00 UTC in 2020, 08:00 in
    // 2021, 07:00 in 2022, and 06:00 in 2023 with the half second from SubSecTime "5".
    const std::vector<Case> cases{
        {"original first", merged({&original, &digitized, &main}), xmpDate, 1577869200, 3600},
        {"then digitized", merged({&digitized, &main}), xmpDate, 1609488000, 7200},
        {"then the XMP creation date", main, xmpDate, 1641020400, 10800},
        {"then the main date", main, {}, 1672552800.5, 14400},
        {"main date without offset reads as UTC", {{"Exif.Image.DateTime", V::string("2023:01:01 10:00:00")}}, {},
         1672567200, std::nullopt},
        {"a blank original does not hide the main date",
         {{"Exif.Photo.DateTimeOriginal", V::string("    :  :     :  :  ")},
          {"Exif.Image.DateTime", V::string("2023:01:01 10:00:00")}},
         {}, 1672567200, std::nullopt},
        {"nothing: undated", {{"Exif.Image.Make", V::string("Phone")}}, {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const MediaFacts f = factsFromEmbeddedMetadata(image(c.exif, c.xmp), TimeZone::utc());
        EXPECT_EQ(f.creationDate ? std::optional<double>(f.creationDate->secondsSince1970) : std::nullopt, c.date)
            << c.name;
        EXPECT_EQ(f.timeZoneOffsetSeconds, c.offset) << c.name;
        EXPECT_EQ(decodeMediaFacts(encodeMediaFacts(f)), f) << c.name << ": the index keeps where the date came from";
    }
}

TEST(MediaFacts, PlaceSizeAndDescriptions) {
    // 33 degrees, 51 minutes and 36 seconds are 33 + 51/60 + 36/3600 = 33 + 0.85 + 0.01 = 33.86.
    // The references S and W make it negative.
    const V deg = V::array({V::number(33), V::number(51), V::number(36)});
    const MediaFacts f = factsFromEmbeddedMetadata(image(
        {{"Exif.GPSInfo.GPSLatitude", deg}, {"Exif.GPSInfo.GPSLatitudeRef", V::string("S")},
         {"Exif.GPSInfo.GPSLongitude", deg}, {"Exif.GPSInfo.GPSLongitudeRef", V::string("W")},
         {"Exif.GPSInfo.GPSAltitude", V::number(12.5)}, {"Exif.GPSInfo.GPSAltitudeRef", V::integer(1)},
         {"Exif.Image.Orientation", V::integer(6)}},
        {{"Xmp.dc.title", V::object({{"de", V::string("Strand")}, {"x-default", V::string("Beach")}})},
         {"Xmp.dc.subject", V::array({V::string("sea"), V::string("Trips|2024")})},
         {"Xmp.mwg-rs.Regions/mwg-rs:RegionList[1]/mwg-rs:Name", V::string("Ann")},
         {"Xmp.iptcExt.PersonInImage", V::array({V::string("Bob")})}}), TimeZone::utc());
    ASSERT_TRUE(f.location);
    // Compared with a tolerance because the sum of fractions need not hit 33.86 exactly. The
    // altitude is taken over as it stands, only negated by reference 1 (below sea level), so it
    // can be compared exactly.
    EXPECT_NEAR(f.location->latitude, -33.86, 1e-9);
    EXPECT_NEAR(f.location->longitude, -33.86, 1e-9);
    EXPECT_EQ(f.location->altitude, -12.5);
    EXPECT_EQ(f.pixelWidth, 30) << "rotated a quarter turn";
    EXPECT_EQ(f.pixelHeight, 40);
    // The x-default text wins over the German one.
    EXPECT_EQ(f.title, "Beach");
    // The bar in "Trips|2024" does not split the keyword.
    EXPECT_EQ(f.keywords, (std::vector<std::string>{"sea", "Trips|2024"}));
    // Two sources are joined: the names in PersonInImage come first, those of the face regions
    // after them.
    EXPECT_EQ(f.people, (std::vector<std::string>{"Bob", "Ann"}));

    // Round trip through the index's stored form.
    EXPECT_EQ(decodeMediaFacts(encodeMediaFacts(f)), f);
    // Text that cannot be read gives empty facts and does not throw.
    EXPECT_EQ(decodeMediaFacts("not json"), MediaFacts{});
}

TEST(MediaFacts, StoredFactsReadTheSameWhicheverReaderTakesThem) {
    // Plain records are read without the JSON tree; anything else goes to the
    // full decoder. Both must give what the stored text says.
    MediaFacts located;
    // The half second checks that the stored form keeps fractions of a second.
    located.creationDate = Date(1674604856.5);
    located.creationDateIsMainDateTime = true;
    located.timeZoneOffsetSeconds = -18000;
    located.pixelWidth = 640;
    located.pixelHeight = 480;
    located.duration = 2.5;
    located.location = MediaFacts::Location{-33.86, 151.2, 12.5};
    MediaFacts flat;
    flat.pixelWidth = 640;
    // The place has no altitude, which has to come back as none and not as 0.
    flat.location = MediaFacts::Location{1, 2, std::nullopt};
    MediaFacts described = flat;
    described.title = "Beach";
    described.keywords = {"sea"};
    // Some rows are written by hand to hold forms the encoder need not produce. A wrong type in
    // one field costs the whole record: with "dm":1 even the valid width of 640 is dropped.
    const struct {
        const char* name;
        std::string text;
        MediaFacts expected;
    } cases[] = {
        {"every plain field", encodeMediaFacts(located), located},
        {"no fields", "{}", MediaFacts{}},
        {"a place without height", encodeMediaFacts(flat), flat},
        {"texts and lists", encodeMediaFacts(described), described},
        {"a width written as a fraction", R"({"w":640.0,"lat":1,"lon":2})", flat},
        {"a key given twice: the last one", R"({"w":1,"w":640,"lat":1,"lon":2})", flat},
        {"a flag that is not a flag", R"({"w":640,"dm":1})", MediaFacts{}},
        {"not an object", "[1]", MediaFacts{}},
        {"not JSON", R"({"w":640)", MediaFacts{}},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeMediaFacts(c.text), c.expected) << c.name;
}

TEST(MediaFacts, Movies) {
    // Both dates name the same instant, 10:00 UTC, once with Z and once as 12:00 at +0200. The
    // instant alone therefore cannot show which was used; the offset of 7200 does.
    const V movie = V::object(
        {{"extractor", V::string("AVFoundation")},
         {"durationSeconds", V::number(6.5)},
         {"items", V::array({V::object({{"format", V::string("format")}, {"identifier", V::string("creation_time")},
                                        {"value", V::string("2024-05-01T10:00:00.000000Z")}}),
                             V::object({{"format", V::string("format")},
                                        {"identifier", V::string("com.apple.quicktime.creationdate")},
                                        {"value", V::string("2024-05-01T12:00:00+0200")}}),
                             V::object({{"format", V::string("format")},
                                        {"identifier", V::string("com.apple.quicktime.location.ISO6709")},
                                        {"value", V::string("+35.6762+139.6503+040.000/")}})})}});
    const MediaFacts f = factsFromEmbeddedMetadata(movie, TimeZone::utc());
    EXPECT_EQ(f.duration, 6.5);
    ASSERT_TRUE(f.creationDate);
    EXPECT_EQ(f.creationDate->secondsSince1970, 1714557600);
    EXPECT_EQ(f.timeZoneOffsetSeconds, 7200) << "the camera's local date knows its offset";
    ASSERT_TRUE(f.location);
    EXPECT_EQ(f.location->latitude, 35.6762);
    // The place is one text in which the signs part the numbers: +35.6762, +139.6503 and +040.000,
    // the last being the height of 40.
    EXPECT_EQ(f.location->altitude, 40);
    // A tree with neither frames nor items is no error; it simply has no facts.
    EXPECT_EQ(factsFromEmbeddedMetadata(V::object({{"extractor", V::string("notApplicable")}}), TimeZone::utc()),
              MediaFacts{});
}

} // namespace
} // namespace pelorin
