/*
 * Checks how metadata already extracted from a photo or movie is turned into MediaFacts. No media
 * file is opened: the tests build the extractor's value tree by hand, pass it to
 * factsFromEmbeddedMetadata and compare the resulting fields. Photos go through the image helper,
 * which wraps EXIF and XMP entries in a single frame, while the movie test builds its own tree of
 * items. One test also sends its facts through the encoder and decoder.
 */
#include "FolderPhotoLibrary/MediaFacts.h"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using V = MetadataValue;

// Builds the tree for a one-frame photo. An empty exif or xmp leaves its key out altogether, so a
// test that passes only one of them also covers the other being absent.
V image(V::Object exif, V::Object xmp = {}, int64_t width = 40, int64_t height = 30) {
    V::Object frame{{"pixelWidth", V::integer(width)}, {"pixelHeight", V::integer(height)}};
    if (!exif.empty()) frame["Exif"] = V::object(std::move(exif));
    if (!xmp.empty()) frame["Xmp"] = V::object(std::move(xmp));
    return V::object({{"extractor", V::string("ImageIO")}, {"frames", V::array({V::object(std::move(frame))})}});
}

TEST(MediaFacts, CaptureDatesTable) {
    struct Case {
        const char* name;
        V::Object exif;
        std::optional<double> date;
        std::optional<int> offset;
    };
    // The cases below all use this same clock reading; an offset moves the instant the opposite
    // way. 10:00 at +02:00 is 08:00 UTC, hence base - 7200, and 10:00 at -05:30 is 15:30 UTC,
    // hence base + 19800.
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
        {"file dates are never used", {{"Exif.Image.DateTime", V::string("2024:05:01 10:00:00")}}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const MediaFacts f = factsFromEmbeddedMetadata(image(c.exif));
        // Mapped to an optional number so that an undated result compares equal to the nullopt a
        // case expects, instead of being dereferenced.
        EXPECT_EQ(f.creationDate ? std::optional<double>(f.creationDate->secondsSince1970) : std::nullopt, c.date) << c.name;
        EXPECT_EQ(f.timeZoneOffsetSeconds, c.offset) << c.name;
    }

    // XMP dates carry their own offset.
    const MediaFacts x = factsFromEmbeddedMetadata(
        image({}, {{"Xmp.photoshop.DateCreated", V::string("2024-05-01T10:00:00.5+01:00")}}));
    ASSERT_TRUE(x.creationDate);
    // 10:00:00.5 at +01:00 is 09:00:00.5 UTC. Half a second is exact in binary, so plain equality
    // holds.
    EXPECT_EQ(x.creationDate->secondsSince1970, base - 3600 + 0.5);
    EXPECT_EQ(x.timeZoneOffsetSeconds, 3600);
}

TEST(MediaFacts, PlaceSizeAndDescriptions) {
    // Degrees, minutes and seconds: 33 + 51/60 + 36/3600 = 33.86. Both axes share it, and the S
    // and W references make each negative.
    const V deg = V::array({V::number(33), V::number(51), V::number(36)});
    const MediaFacts f = factsFromEmbeddedMetadata(image(
        {{"Exif.GPSInfo.GPSLatitude", deg}, {"Exif.GPSInfo.GPSLatitudeRef", V::string("S")},
         {"Exif.GPSInfo.GPSLongitude", deg}, {"Exif.GPSInfo.GPSLongitudeRef", V::string("W")},
         {"Exif.GPSInfo.GPSAltitude", V::number(12.5)}, {"Exif.GPSInfo.GPSAltitudeRef", V::integer(1)},
         {"Exif.Image.Orientation", V::integer(6)}},
        {{"Xmp.dc.title", V::object({{"de", V::string("Strand")}, {"x-default", V::string("Beach")}})},
         {"Xmp.dc.subject", V::array({V::string("sea"), V::string("Trips|2024")})},
         {"Xmp.mwg-rs.Regions/mwg-rs:RegionList[1]/mwg-rs:Name", V::string("Ann")},
         {"Xmp.iptcExt.PersonInImage", V::array({V::string("Bob")})}}));
    ASSERT_TRUE(f.location);
    // Compared with a tolerance because the sum of sixtieths is not exact in floating point.
    EXPECT_NEAR(f.location->latitude, -33.86, 1e-9);
    EXPECT_NEAR(f.location->longitude, -33.86, 1e-9);
    // Altitude reference 1 means below sea level, so 12.5 turns negative.
    EXPECT_EQ(f.location->altitude, -12.5);
    // The frame is stored as 40 by 30; orientation 6 swaps the sides.
    EXPECT_EQ(f.pixelWidth, 30) << "rotated a quarter turn";
    EXPECT_EQ(f.pixelHeight, 40);
    // The x-default text wins over the German one.
    EXPECT_EQ(f.title, "Beach");
    // The bar inside a keyword is kept, not taken as a separator.
    EXPECT_EQ(f.keywords, (std::vector<std::string>{"sea", "Trips|2024"}));
    // Names from PersonInImage come before those of face regions.
    EXPECT_EQ(f.people, (std::vector<std::string>{"Bob", "Ann"}));

    // Round trip through the index's stored form.
    EXPECT_EQ(decodeMediaFacts(encodeMediaFacts(f)), f);
    // Text that cannot be parsed yields empty facts rather than an exception.
    EXPECT_EQ(decodeMediaFacts("not json"), MediaFacts{});
}

TEST(MediaFacts, Movies) {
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
    // Both dates name the same instant, 12:00 at +0200 being 10:00 UTC, so the seconds alone
    // cannot show which item was used; the offset of 7200 can.
    const MediaFacts f = factsFromEmbeddedMetadata(movie);
    EXPECT_EQ(f.duration, 6.5);
    ASSERT_TRUE(f.creationDate);
    EXPECT_EQ(f.creationDate->secondsSince1970, 1714557600);
    EXPECT_EQ(f.timeZoneOffsetSeconds, 7200) << "the camera's local date knows its offset";
    ASSERT_TRUE(f.location);
    // The location string packs signed latitude, longitude and altitude together; its third part,
    // +040.000, gives the 40 below.
    EXPECT_EQ(f.location->latitude, 35.6762);
    EXPECT_EQ(f.location->altitude, 40);
    // A tree that carries no media details leaves every field at its default.
    EXPECT_EQ(factsFromEmbeddedMetadata(V::object({{"extractor", V::string("notApplicable")}})), MediaFacts{});
}

} // namespace
} // namespace pelorin
