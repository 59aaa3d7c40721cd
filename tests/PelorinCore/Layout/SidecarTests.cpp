/*
 * Checks the XMP and JSON sidecars written for an asset record. Three sample records, from nearly
 * empty to full of awkward values, are compared with stored golden files; the JSON is decoded back
 * into a record, and the stored XMP is read with Exiv2 as an independent parser. The remaining
 * tests call the building blocks directly: coordinates, escaping, language alternatives, bags and
 * album paths. The sample records and the expected values in the Exiv2 test belong together, so a
 * change to one needs a matching change to the other and to the golden files.
 */
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Layout/Sidecar.h"

#include "TestSupport.h"

#include <exiv2/exiv2.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace pelorin;
using test::at;

namespace {


/// No date, place, texts, names, zone, albums or details.
AssetRecord minimalSidecarItem() {
    // Also the starting point for other tests, which change a field or two; each call returns a
    // new record, so those changes do not spread.
    AssetRecord r;
    r.id = "MIN-1";
    r.kind = MediaKind::photo;
    r.pixelWidth = 640;
    r.pixelHeight = 480;
    return r;
}

/// Every line of the packet, with text that needs escaping.
AssetRecord fullSidecarItem() {
    AssetRecord r;
    r.id = "F00D/L0/001 & <co>";
    r.kind = MediaKind::livePhoto;
    // Berlin is two hours ahead of UTC in July, so the packet shows 12:00:00+02:00 for this date.
    // The modification date below stays in UTC and ends in Z.
    r.creationDate = at("2024-07-01T10:00:00Z");
    r.modificationDate = at("2024-07-02T08:30:15Z");
    r.timeZoneIdentifier = "Europe/Berlin";
    // South gives the letter S and 0.5 degrees become 30 minutes; 0.2093 degrees become 12.558
    // minutes east. The altitude is written as a positive fraction of thousandths, 10001/1000,
    // with a reference of 1 for below sea level.
    r.location = GeoLocation{-33.5, 151.2093, -10.0005};
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.duration = 2.75;
    r.isFavorite = true;
    r.isHidden = true;
    r.albums = {"ignored, memberships were recorded"};
    // The packet lists each keyword once and in sorted order: beach, café, sea. People, by
    // contrast, keep their order and their repeated "Ann".
    r.keywords = {"sea", "beach", "sea", "caf\xC3\xA9"};
    r.people = {"Ann", "Ann", "Bj\xC3\xB6rn \"Bo\""};
    r.title = "Fish & Chips <at> the \"beach\"";
    // The bell character is not allowed in XML 1.0 and disappears from the packet. The space after
    // \x07 also ends the hex escape; a "b" directly behind it would be read as a further hex
    // digit.
    r.caption = "It's\x07 bell-free \xF0\x9F\x8C\x8A";
    r.placeName = "Sydney";
    ResourceFile original;
    original.role = ResourceRole::original;
    original.originalFilename = "IMG_0001.HEIC";
    original.relativePath = "Library/2024/2024-07-01/IMG_0001.HEIC";
    original.byteSize = 2'000'000;
    original.sha256 = std::string(64, 'b');
    original.photoKitResourceType = 1;
    r.resources = {original};
    // Folder names come before the album name, giving "2024/Summer/Trip". The plain string in the
    // middle is not an object with a name and is passed over.
    MetadataValue::Object trip{
        {"name", MetadataValue::string("Trip")},
        {"folders", MetadataValue::array({MetadataValue::object({{"name", MetadataValue::string("2024")}}),
                                          MetadataValue::string("not a folder"),
                                          MetadataValue::object({{"name", MetadataValue::string("Summer")}})})},
    };
    MetadataValue::Object best{{"name", MetadataValue::string("Best")}};
    r.photoKitMetadata = MetadataValue::object({
        {"hasAdjustments", MetadataValue::boolean(false)},
        {"userAlbumMemberships", MetadataValue::array({MetadataValue::object(trip), MetadataValue::object(best)})},
    });
    PhotosDetails details;
    details.status = PhotosDetails::Status::captured;
    details.source = "photos-db";
    details.title = r.title;
    details.peopleCaptured = true;
    details.people = r.people;
    details.timeZoneName = "Europe/Berlin";
    details.timeZoneOffsetSeconds = 7200;
    details.libraryScope = PhotosDetails::LibraryScope::sharedLibrary;
    r.photosDetails = details;
    r.labels = {"beach"};
    // The largest unsigned 64-bit value. A double cannot hold it exactly, so it shows whether the
    // JSON round trip keeps all the digits.
    r.perceptualHash = 18'446'744'073'709'551'615ULL;
    return r;
}

/// A zone the database does not know, the equator, no altitude, albums from
/// the record's own list, unavailable details.
AssetRecord unknownZoneRecord() {
    AssetRecord r = minimalSidecarItem();
    r.id = "ZONE-1";
    r.creationDate = at("2023-12-31T23:30:00Z");
    // With a zone that cannot be resolved the creation date is written in UTC, as 23:30:00Z, while
    // the zone name itself is still recorded unchanged.
    r.timeZoneIdentifier = "Mars/Olympus";
    r.location = GeoLocation{0.0, -87.6298, std::nullopt};
    // Present but empty, which differs from having no title: the packet then carries an empty
    // title instead of leaving the element out.
    r.title = "";
    // There are no album memberships in this record's metadata, so this list is used, sorted and
    // without repeats: A, Z.
    r.albums = {"Z", "A", "Z"};
    r.photosDetails = PhotosDetails::unavailable("The Photos database could not be read.", "photos-db");
    return r;
}

// The name doubles as the stem of two stored files, one .xmp and one .json, so renaming a sample
// means renaming both.
struct Golden {
    const char* name;
    AssetRecord record;
};

std::vector<Golden> goldens() {
    return {{"minimal", minimalSidecarItem()}, {"full", fullSidecarItem()}, {"unknown-zone", unknownZoneRecord()}};
}

// Returns the text stored under x-default. The bracketed markers tell a missing property, a wrong
// value type and a missing default entry apart from a title that is really empty.
std::string langAltDefault(const Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return "<missing>";
    const auto* alt = dynamic_cast<const Exiv2::LangAltValue*>(&it->value());
    if (!alt) return "<not lang-alt>";
    const auto entry = alt->value_.find("x-default");
    return entry == alt->value_.end() ? "<no default>" : entry->second;
}

// A missing property and an empty list both come back as an empty vector, so this helper cannot
// tell them apart.
std::vector<std::string> arrayItems(const Exiv2::XmpData& xmp, const char* key) {
    std::vector<std::string> items;
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    if (it == xmp.end()) return items;
    for (long i = 0; i < it->count(); ++i) items.push_back(it->toString(i));
    return items;
}

std::string text(const Exiv2::XmpData& xmp, const char* key) {
    const auto it = xmp.findKey(Exiv2::XmpKey(key));
    return it == xmp.end() ? "<missing>" : it->toString();
}

// The values as Exiv2 returns them in text form, so the comparisons also cover number formatting,
// such as the six decimals of the minutes.
struct Parsed {
    std::string createDate, modifyDate, rating, latitude, longitude, altitude, altitudeRef, title, caption, city;
    std::vector<std::string> keywords, people, albums;
    std::string assetID, favorite, hidden, zone, scope;
};

Parsed parseWithExiv2(const std::string& packet) {
    // Exiv2 refuses a key whose prefix it does not know, so the namespace must be registered
    // before the "Xmp.pelorin" keys below are built.
    Exiv2::XmpProperties::registerNs(std::string(Sidecar::ownNamespace), "pelorin");
    Exiv2::XmpData xmp;
    // A return of 0 means the packet was parsed. ASSERT cannot be used here because it needs a
    // function that returns void.
    EXPECT_EQ(Exiv2::XmpParser::decode(xmp, packet), 0);
    Parsed p;
    p.createDate = text(xmp, "Xmp.xmp.CreateDate");
    p.modifyDate = text(xmp, "Xmp.xmp.ModifyDate");
    p.rating = text(xmp, "Xmp.xmp.Rating");
    p.latitude = text(xmp, "Xmp.exif.GPSLatitude");
    p.longitude = text(xmp, "Xmp.exif.GPSLongitude");
    p.altitude = text(xmp, "Xmp.exif.GPSAltitude");
    p.altitudeRef = text(xmp, "Xmp.exif.GPSAltitudeRef");
    p.title = langAltDefault(xmp, "Xmp.dc.title");
    p.caption = langAltDefault(xmp, "Xmp.dc.description");
    p.city = text(xmp, "Xmp.photoshop.City");
    p.keywords = arrayItems(xmp, "Xmp.dc.subject");
    p.people = arrayItems(xmp, "Xmp.iptcExt.PersonInImage");
    p.albums = arrayItems(xmp, "Xmp.pelorin.Albums");
    p.assetID = text(xmp, "Xmp.pelorin.AssetID");
    p.favorite = text(xmp, "Xmp.pelorin.Favorite");
    p.hidden = text(xmp, "Xmp.pelorin.Hidden");
    p.zone = text(xmp, "Xmp.pelorin.TimeZone");
    p.scope = text(xmp, "Xmp.pelorin.LibraryScope");
    return p;
}

} // namespace

TEST(Sidecar, GoldenFiles) {
    for (const auto& golden : goldens()) {
        SCOPED_TRACE(golden.name);
        test::expectMatchesGolden(Sidecar::xmp(golden.record), std::string("sidecars/") + golden.name + ".xmp");
        // Kept in a variable because the same text is first compared with the golden file and then
        // decoded.
        const std::string json = Sidecar::json(golden.record);
        test::expectMatchesGolden(json, std::string("sidecars/") + golden.name + ".json");
        // The JSON sidecar alone rebuilds the record.
        EXPECT_EQ(JSONDecoder::pelorin().decode<AssetRecord>(json), golden.record);
    }
}

// Reads the stored files and not freshly written packets; GoldenFiles ties the two together. A
// mistake shared by the writer and its golden file can therefore still show up here.
TEST(Sidecar, GoldenPacketsReadBackWithExiv2) {
    Exiv2::XmpParser::initialize();
    const Parsed full = parseWithExiv2(test::readFile(test::dataDir() / "sidecars/full.xmp"));
    EXPECT_EQ(full.createDate, "2024-07-01T12:00:00+02:00");
    EXPECT_EQ(full.modifyDate, "2024-07-02T08:30:15Z");
    // The rating comes from the favorite flag: 5 when it is set, 0 for the other two samples.
    EXPECT_EQ(full.rating, "5");
    EXPECT_EQ(full.latitude, "33,30.000000S");
    EXPECT_EQ(full.longitude, "151,12.558000E");
    EXPECT_EQ(full.altitude, "10001/1000");
    EXPECT_EQ(full.altitudeRef, "1");
    EXPECT_EQ(full.title, "Fish & Chips <at> the \"beach\"");
    EXPECT_EQ(full.caption, "It's bell-free \xF0\x9F\x8C\x8A");
    EXPECT_EQ(full.keywords, (std::vector<std::string>{"beach", "caf\xC3\xA9", "sea"}));
    EXPECT_EQ(full.people, (std::vector<std::string>{"Ann", "Ann", "Bj\xC3\xB6rn \"Bo\""}));
    EXPECT_EQ(full.city, "Sydney");
    EXPECT_EQ(full.assetID, "F00D/L0/001 & <co>");
    EXPECT_EQ(full.favorite, "True");
    EXPECT_EQ(full.hidden, "True");
    EXPECT_EQ(full.zone, "Europe/Berlin");
    EXPECT_EQ(full.albums, (std::vector<std::string>{"2024/Summer/Trip", "Best"}));
    EXPECT_EQ(full.scope, "sharedLibrary");

    const Parsed minimal = parseWithExiv2(test::readFile(test::dataDir() / "sidecars/minimal.xmp"));
    EXPECT_EQ(minimal.rating, "0");
    EXPECT_EQ(minimal.favorite, "False");
    EXPECT_EQ(minimal.assetID, "MIN-1");
    // Fields the record does not have must be absent from the packet altogether, not written as
    // empty elements.
    for (const auto* absent : {&minimal.createDate, &minimal.latitude, &minimal.longitude, &minimal.zone,
                               &minimal.scope, &minimal.title}) {
        EXPECT_EQ(*absent, "<missing>");
    }
    EXPECT_TRUE(minimal.keywords.empty());

    const Parsed zone = parseWithExiv2(test::readFile(test::dataDir() / "sidecars/unknown-zone.xmp"));
    EXPECT_EQ(zone.createDate, "2023-12-31T23:30:00Z");
    EXPECT_EQ(zone.rating, "0");
    EXPECT_EQ(zone.zone, "Mars/Olympus");
    EXPECT_EQ(zone.latitude, "0,0.000000N");
    EXPECT_EQ(zone.longitude, "87,37.788000W");
    EXPECT_EQ(zone.altitude, "<missing>");
    EXPECT_EQ(zone.title, "");
    EXPECT_EQ(zone.albums, (std::vector<std::string>{"A", "Z"}));
    // This record has details, though unavailable ones, so a scope is written as "unknown"; the
    // minimal record has none and gets no scope at all.
    EXPECT_EQ(zone.scope, "unknown");
}

TEST(Sidecar, MinimalPacketHasSixElementLines) {
    const std::string packet = Sidecar::xmp(minimalSidecarItem());
    // Starts at the last namespace declaration of interest, so that markup before it is not taken
    // for an element line.
    const std::string body = packet.substr(packet.find("xmlns:pelorin"));
    std::vector<std::string> elements;
    // Hides the date helper test::at for the rest of this test.
    size_t at = 0;
    // The pattern is a newline, exactly three spaces and "<", five characters in all. Adding 5
    // lands on the element name, and the text up to ">" is taken, for example "xmp:Rating". Lines
    // with another indent do not match.
    while ((at = body.find("\n   <", at)) != std::string::npos) {
        at += 5;
        elements.push_back(body.substr(at, body.find('>', at) - at));
    }
    EXPECT_EQ(elements, (std::vector<std::string>{"xmp:Rating", "exif:PixelXDimension", "exif:PixelYDimension",
                                                  "pelorin:AssetID", "pelorin:Favorite", "pelorin:Hidden"}));
    // The closing instruction is 19 characters long, so this also rules out a trailing newline.
    EXPECT_EQ(packet.substr(packet.size() - 19), "<?xpacket end=\"w\"?>");
}

// The format is whole degrees, a comma, minutes with six decimals and a letter: 41.8781 gives 41
// and 0.8781 * 60 = 52.686. Negative zero takes the positive letter, and NaN is turned into zero
// here.
TEST(Sidecar, Coordinates) {
    struct Case {
        double value;
        const char* latitude;
    };
    const Case cases[] = {
        {41.8781, "41,52.686000N"}, {-33.5, "33,30.000000S"}, {0.0, "0,0.000000N"},
        {-0.0, "0,0.000000N"},      {-87.6298, "87,37.788000S"}, {90.0, "90,0.000000N"},
        {std::numeric_limits<double>::quiet_NaN(), "0,0.000000N"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sidecar::gps(c.value, "N", "S"), c.latitude) << c.value;
}

TEST(Sidecar, UnwritableNumbersDoNotStopThePacket) {
    AssetRecord r = minimalSidecarItem();
    // NaN and an altitude too large for a fraction of thousandths are left out one by one, while
    // the valid longitude stays: 0.4 * 60 = 24 minutes.
    r.location = GeoLocation{std::nan(""), 13.4, 1e300};
    const std::string packet = Sidecar::xmp(r);
    EXPECT_EQ(packet.find("GPSLatitude"), std::string::npos);
    EXPECT_EQ(packet.find("GPSAltitude"), std::string::npos);
    EXPECT_NE(packet.find("<exif:GPSLongitude>13,24.000000E</exif:GPSLongitude>"), std::string::npos);

    r.location = GeoLocation{1, 2, 12.3456};
    // 12.3456 * 1000 = 12345.6 is rounded to 12346. The reference line must follow directly,
    // because the expected text includes the line break and indent.
    EXPECT_NE(Sidecar::xmp(r).find("<exif:GPSAltitude>12346/1000</exif:GPSAltitude>\n"
                                   "   <exif:GPSAltitudeRef>0</exif:GPSAltitudeRef>"),
              std::string::npos);
}

// Input is taken as plain text, so "&amp;" is escaped once more. Tab, newline and carriage return
// stay, other control characters and invalid UTF-8 are dropped, and a single quote needs no escape
// because attributes here use double quotes.
TEST(Sidecar, Escaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"a & b < c > d \"e\" 'f'", "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'"},
        {"&amp;", "&amp;amp;"},
        {"tab\tnl\ncr\r", "tab\tnl\ncr\r"},
        {"bell\x07nul" + std::string(1, '\0') + "esc\x1B", "bellnulesc"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF|\xEF\xBF\xBD", "|\xEF\xBF\xBD"},  // U+FFFE, U+FFFF dropped; U+FFFD kept
        {"\xED\xA0\x80", ""},                                          // an encoded surrogate is not UTF-8
        {"\xFF" "ok", "ok"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(Sidecar::escape(c.in), c.out) << c.in;

    EXPECT_EQ(Sidecar::langAlt("dc:title", "Beach"),
              "   <dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">Beach</rdf:li></rdf:Alt></dc:title>");
    // Items are escaped one by one and keep the given order; sorting and removing repeats has to
    // happen before this call.
    EXPECT_EQ(Sidecar::bag("dc:subject", {"beach", "s&a"}),
              "   <dc:subject><rdf:Bag><rdf:li>beach</rdf:li><rdf:li>s&amp;a</rdf:li></rdf:Bag></dc:subject>");
}

TEST(Sidecar, AlbumPaths) {
    // A key is left out when its argument is empty, which lets the rows describe memberships
    // without folders or without a name.
    const auto membership = [](std::vector<MetadataValue> folders, std::optional<std::string> name) {
        MetadataValue::Object m;
        if (!folders.empty()) m["folders"] = MetadataValue::array(std::move(folders));
        if (name) m["name"] = MetadataValue::string(*name);
        return MetadataValue::object(std::move(m));
    };
    const auto folder = [](const char* name) { return MetadataValue::object({{"name", MetadataValue::string(name)}}); };
    const auto withMemberships = [](MetadataValue memberships) {
        return MetadataValue::object({{"userAlbumMemberships", std::move(memberships)}});
    };
    struct Case {
        const char* what;
        std::optional<MetadataValue> metadata;
        std::vector<std::string> albums;
        std::vector<std::string> expected;
    };
    // The record's own list is the fallback when memberships are missing, empty or not an array.
    // Once the array has entries it decides alone, even if none gives a path, so the nameless row
    // expects an empty result. The two spellings of "Café", one with a combining accent, count as
    // one album.
    const std::vector<Case> cases = {
        {"no metadata: the record's albums", std::nullopt, {"Z", "A", "Z"}, {"A", "Z"}},
        {"empty memberships: the record's albums", withMemberships(MetadataValue::array({})), {"B"}, {"B"}},
        {"memberships not an array", withMemberships(MetadataValue::string("Trip")), {"B"}, {"B"}},
        {"folders then name",
         withMemberships(MetadataValue::array(
             {membership({folder("2024"), folder("Summer")}, "Trip"), membership({}, "Best")})),
         {"ignored"},
         {"2024/Summer/Trip", "Best"}},
        {"nameless and non-object memberships give no path, and no fallback",
         withMemberships(MetadataValue::array({membership({folder("2024")}, std::nullopt),
                                               MetadataValue::string("Trip")})),
         {"ignored"},
         {}},
        {"duplicates removed, canonically equal spellings too",
         withMemberships(MetadataValue::array({membership({}, "Caf\xC3\xA9"), membership({}, "Cafe\xCC\x81"),
                                               membership({}, "Best"), membership({}, "Best")})),
         {},
         {"Best", "Caf\xC3\xA9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AssetRecord r = minimalSidecarItem();
        r.photoKitMetadata = c.metadata;
        r.albums = c.albums;
        EXPECT_EQ(Sidecar::albumPaths(r), c.expected);
    }
}

// JSON has no way to write NaN, so the call throws instead of leaving the field out as the XMP
// packet does with bad coordinates.
TEST(Sidecar, JsonRefusesWhatItCannotWrite) {
    AssetRecord r = minimalSidecarItem();
    r.duration = std::nan("");
    EXPECT_THROW(Sidecar::json(r), EncodingError);
}
