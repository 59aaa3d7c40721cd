/*
 * Pins the value semantics and the JSON form of asset records and the types nested in them. Two
 * builders supply the data: a minimal record with its optional fields unset, and a full one that
 * most equality and coding tests start from and then alter. Coding tests pass records through text
 * and back, compare one with a golden file, and feed hand-altered JSON to the decoder to see which
 * error kind comes out. Because the full record feeds both the golden text and the equality table,
 * a change to it affects several tests at once.
 */
#include "PelorinCore/Records/AssetRecord.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include "CodingSupport.h"
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <numbers>

using namespace pelorin;
using test::decoded;
using test::decomposed;
using test::encoded;
using test::precomposed;

namespace {

using MV = MetadataValue;



// Leaving out the size keeps it absent, which is not the same as zero for equality, though both
// add nothing to a total.
ResourceFile resource(ResourceRole role, std::string name, std::optional<int64_t> size = std::nullopt) {
    ResourceFile r;
    r.role = role;
    r.originalFilename = std::move(name);
    r.byteSize = size;
    return r;
}

// Sets just the identifier, kind and dimensions, so the other members show their defaults. The
// slashes in the id are ordinary characters here.
AssetRecord minimalRecord() {
    AssetRecord r;
    r.id = "A1B2C3D4-0000-0000-0000-000000000001/L0/001";
    r.kind = MediaKind::photo;
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    return r;
}

// Fills the optional members that the equality table later dereferences, such as location,
// creationDate and photosDetails. Emptying one of them here would make those changes act on an
// absent value.
AssetRecord fullRecord() {
    AssetRecord r = minimalRecord();
    r.kind = MediaKind::livePhoto;
    // The fractions .25 and, further down, .5 are exact in binary, so comparing dates after a
    // round trip is not blurred by rounding.
    r.creationDate = Date(1709294400.25);
    r.modificationDate = Date(1709380800);
    r.timeZoneIdentifier = "Europe/Berlin";
    r.location = GeoLocation{52.520008, 13.404954, 34.5};
    r.duration = 2.75;
    r.isFavorite = true;
    r.burstIdentifier = "burst-7";
    // The second album holds the precomposed spelling on purpose: the hashing test replaces index
    // 1 with the decomposed one and expects an equal record.
    r.albums = {"Holidays", precomposed};
    r.keywords = {"city", "night"};
    r.people = {"Ada"};
    r.title = "Brandenburg Gate";
    r.caption = "At dusk";
    r.placeName = "Berlin, Germany";

    ResourceFile original = resource(ResourceRole::original, "IMG_0001.HEIC", 2'500'000);
    original.uti = "public.heic";
    original.relativePath = "2024/03/IMG_0001.HEIC";
    original.sha256 = std::string(64, 'a');
    original.photoKitResourceType = 1;
    // Mixes nested objects, an array, a fraction, an integer and a string, so the round trip has
    // to keep both the nesting and the number kinds.
    original.embeddedMetadata = MV::object({
        {"Exif", MV::object({{"FNumber", MV::number(1.8)}, {"ISOSpeedRatings", MV::array({MV::integer(64)})}})},
        {"MakerNote", MV::object({{"$data", MV::string("AAEC")}})},
        {"Orientation", MV::integer(6)},
    });
    ResourceFile edited = resource(ResourceRole::edited, "IMG_0001.JPG", 1'200'000);
    edited.uti = "public.jpeg";
    // This resource has no byte size, so the equality table can test absent against 1 on it.
    ResourceFile video = resource(ResourceRole::pairedVideo, "IMG_0001.MOV");
    video.photoKitResourceType = 9;
    // The order matters: later tests reach these by index, with 0 as the original, 1 as the edited
    // file and 2 as the paired video.
    r.resources = {original, edited, video};

    // Adds the remaining value kinds: boolean, null and an unsigned number above the int64 range.
    // A null inside an object survives a round trip, unlike a null that stands for the whole
    // metadata value.
    r.photoKitMetadata = MV::object({
        {"burstSelectionTypes", MV::integer(0)},
        {"hasAdjustments", MV::boolean(true)},
        {"playbackStyle", MV::unsignedInteger(std::numeric_limits<uint64_t>::max())},
        {"sourceType", MV::null()},
    });
    PhotosDetails d;
    d.status = PhotosDetails::Status::captured;
    d.source = "photos-sqlite";
    d.title = "Brandenburg Gate";
    d.keywords = {"city", "night"};
    d.people = {"Ada"};
    d.peopleCaptured = true;
    d.timeZoneName = "Europe/Berlin";
    d.timeZoneOffsetSeconds = 3600;
    d.libraryScope = PhotosDetails::LibraryScope::personal;
    d.observedModificationDate = Date(1709380800.5);
    r.photosDetails = d;
    r.ocrText = "EINTRITT FREI";
    r.labels = {"building", "sky"};
    r.aiCaption = "A gate at dusk";
    // The top bit is set, so this value does not fit in an int64 and would be damaged by a coder
    // that goes through a signed integer.
    r.perceptualHash = 0x8f3c00ff12345678ULL;
    r.eventID = "event-42";
    return r;
}

} // namespace

// ---- roles, kinds and derived values -------------------------------------------

TEST(ResourceRole, RawValuesAndSuffixes) {
    struct Case {
        ResourceRole role;
        const char* raw;
        const char* suffix;
    };
    const Case cases[] = {
        {ResourceRole::original, "original", ""},
        {ResourceRole::edited, "edited", "_edited"},
        {ResourceRole::pairedVideo, "pairedVideo", ""},
        {ResourceRole::editedPairedVideo, "editedPairedVideo", "_edited"},
        {ResourceRole::alternate, "alternate", "_alt"},
        {ResourceRole::adjustmentData, "adjustmentData", "_adjustments"},
        {ResourceRole::audio, "audio", "_audio"},
        {ResourceRole::adjustmentBasePhoto, "adjustmentBasePhoto", "_adjustment_base"},
        {ResourceRole::adjustmentBaseVideo, "adjustmentBaseVideo", "_adjustment_base_video"},
        {ResourceRole::adjustmentBasePairedVideo, "adjustmentBasePairedVideo", "_adjustment_base_paired"},
        {ResourceRole::photoProxy, "photoProxy", "_proxy"},
        {ResourceRole::other, "other", "_resource"},
    };
    // This has to be an ASSERT, since the loop below indexes allResourceRoles by the table's
    // length and must not run if the sizes differ.
    ASSERT_EQ(std::size(cases), allResourceRoles.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allResourceRoles[i], c.role) << c.raw;  // declared order
        EXPECT_EQ(rawValue(c.role), c.raw);
        EXPECT_EQ(fileSuffix(c.role), c.suffix) << c.raw;
        EXPECT_EQ(resourceRoleFromRawValue(c.raw), c.role);
    }
    // The lookup is exact: it does not fold case, trim spaces or accept a longer text that starts
    // with a valid name.
    for (const char* bad : {"Original", "ORIGINAL", " original", "original ", "", "edited_"})
        EXPECT_FALSE(resourceRoleFromRawValue(bad).has_value()) << bad;

    const std::pair<MediaKind, const char*> kinds[] = {
        {MediaKind::photo, "photo"}, {MediaKind::video, "video"}, {MediaKind::livePhoto, "livePhoto"},
        {MediaKind::unknown, "unknown"}};
    for (size_t i = 0; i < std::size(kinds); ++i) {
        EXPECT_EQ(allMediaKinds[i], kinds[i].first);
        EXPECT_EQ(rawValue(kinds[i].first), kinds[i].second);
        EXPECT_EQ(mediaKindFromRawValue(kinds[i].second), kinds[i].first);
    }
    for (const char* bad : {"Photo", "livephoto", "LivePhoto", "photo "})
        EXPECT_FALSE(mediaKindFromRawValue(bad).has_value()) << bad;
}

TEST(AssetRecord, PrimaryDisplayAndTotalBytes) {
    using R = ResourceRole;
    struct Case {
        const char* name;
        std::vector<ResourceFile> resources;
        std::optional<std::string> primary, display;
        int64_t total;
    };
    // The primary is the original, or else the first resource, as with "v" in the second case. The
    // display file is the first edited one, or else the primary, so "two edited" gives e1. Sizes
    // are summed with absent ones counted as nothing: 100 + absent + 50 gives 150. A sum past the
    // int64 maximum stays at that maximum instead of wrapping.
    const Case cases[] = {
        {"edited then original", {resource(R::edited, "e", 10), resource(R::original, "o", 20)}, "o", "e", 30},
        {"no original", {resource(R::pairedVideo, "v"), resource(R::audio, "a", 5)}, "v", "v", 5},
        {"two edited", {resource(R::original, "o"), resource(R::edited, "e1"), resource(R::edited, "e2")}, "o",
         "e1", 0},
        {"edited paired video is not a display file",
         {resource(R::original, "o"), resource(R::editedPairedVideo, "epv")}, "o", "o", 0},
        {"empty", {}, std::nullopt, std::nullopt, 0},
        {"absent size adds nothing",
         {resource(R::original, "o", 100), resource(R::edited, "e"), resource(R::alternate, "x", 50)}, "o", "e",
         150},
        {"sum saturates",
         {resource(R::original, "o", std::numeric_limits<int64_t>::max()), resource(R::edited, "e", 1)}, "o", "e",
         std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) {
        AssetRecord r = minimalRecord();
        r.resources = c.resources;
        const auto primary = r.primaryResource();
        const auto display = r.displayResource();
        // Mapping to an optional name lets a missing resource be compared as well, so the empty
        // case is checked by the same line.
        EXPECT_EQ(primary ? std::optional(primary->originalFilename) : std::nullopt, c.primary) << c.name;
        EXPECT_EQ(display ? std::optional(display->originalFilename) : std::nullopt, c.display) << c.name;
        EXPECT_EQ(r.totalBytes(), c.total) << c.name;
    }
}

TEST(GeoLocation, HaversineDistance) {
    const GeoLocation origin{0, 0, std::nullopt};
    // One degree on a sphere of radius 6371000 m is 6371000 × π / 180, about 111194.927 m.
    EXPECT_NEAR(origin.distance({0, 1, std::nullopt}), 111194.926, 0.001);
    // Opposite points are the edge of the formula, where rounding could push the arcsine argument
    // above 1 and give NaN. The answer is half the circumference, π times the radius.
    EXPECT_NEAR(origin.distance({0, 180, std::nullopt}), std::numbers::pi * 6371000.0, 0.001);
    EXPECT_EQ(origin.distance(origin), 0.0);
    const GeoLocation berlin{52.520008, 13.404954, std::nullopt};
    const GeoLocation paris{48.856613, 2.352222, std::nullopt};
    // Swapping the ends may change the last bits of the result, so this allows a few units of
    // rounding rather than asking for identical doubles.
    EXPECT_DOUBLE_EQ(berlin.distance(paris), paris.distance(berlin));
    EXPECT_NEAR(berlin.distance(paris), 877'500, 1'000);

    // Altitude takes no part in the distance but does take part in equality, so two places can be
    // zero metres apart and still be different values.
    const GeoLocation low{10, 20, 0.0};
    const GeoLocation high{10, 20, 8848.0};
    EXPECT_EQ(low.distance(high), 0.0);
    EXPECT_NE(low, high);
}

// ---- equality and hashing ------------------------------------------------------

TEST(AssetRecord, EqualityTakesEveryFieldAndHashAgrees) {
    const AssetRecord base = fullRecord();
    EXPECT_EQ(base, fullRecord());
    // Two separately built records must hash alike, so the hash cannot depend on addresses or
    // other per-object state.
    EXPECT_EQ(std::hash<AssetRecord>{}(base), std::hash<AssetRecord>{}(fullRecord()));

    struct Change {
        const char* name;
        void (*apply)(AssetRecord&);
    };
    // Each entry alters a fresh copy of the full record and must make it unequal. Lists compare by
    // position, so swapping two albums or two resources counts as a change. Hashes are not
    // compared here, because unequal values may share one.
    const Change unequal[] = {
        {"album order", [](AssetRecord& r) { std::swap(r.albums[0], r.albums[1]); }},
        {"sha256 of a resource", [](AssetRecord& r) { r.resources[0].sha256 = std::string(64, 'b'); }},
        {"relativePath of a resource", [](AssetRecord& r) { r.resources[1].relativePath = "x"; }},
        {"byteSize of a resource", [](AssetRecord& r) { r.resources[2].byteSize = 1; }},
        {"photoKitResourceType", [](AssetRecord& r) { r.resources[2].photoKitResourceType = 10; }},
        {"embedded metadata", [](AssetRecord& r) { r.resources[0].embeddedMetadata = MV::object({}); }},
        {"resource order", [](AssetRecord& r) { std::swap(r.resources[0], r.resources[1]); }},
        {"altitude", [](AssetRecord& r) { r.location->altitude.reset(); }},
        {"kind", [](AssetRecord& r) { r.kind = MediaKind::photo; }},
        {"creation date", [](AssetRecord& r) { r.creationDate = r.creationDate->adding(0.001); }},
        {"absent vs empty title", [](AssetRecord& r) { r.title = ""; r.caption.reset(); }},
        {"perceptual hash", [](AssetRecord& r) { r.perceptualHash = 0; }},
        {"details people flag", [](AssetRecord& r) { r.photosDetails->peopleCaptured = false; }},
        {"label", [](AssetRecord& r) { r.labels.push_back("tree"); }},
        {"photo library metadata", [](AssetRecord& r) { r.photoKitMetadata.reset(); }},
    };
    for (const auto& c : unequal) {
        AssetRecord changed = base;
        c.apply(changed);
        EXPECT_NE(changed, base) << c.name;
    }

    // Pairs of changes that give the same value in two spellings.
    struct Same {
        const char* name;
        void (*left)(AssetRecord&);
        void (*right)(AssetRecord&);
    };
    // Each pair changes one copy on the left and another on the right, and the two must be equal
    // and hash alike. An empty left side means the base record already holds the first spelling. A
    // hash over raw bytes would break this, since precomposed and decomposed text, or 0.0 and
    // -0.0, differ in their bytes.
    const Same equal[] = {
        {"title precomposed vs decomposed", [](AssetRecord& r) { r.title = precomposed; },
         [](AssetRecord& r) { r.title = decomposed; }},
        {"album precomposed vs decomposed", [](AssetRecord&) {}, [](AssetRecord& r) { r.albums[1] = decomposed; }},
        {"file name precomposed vs decomposed", [](AssetRecord& r) { r.resources[0].originalFilename = precomposed; },
         [](AssetRecord& r) { r.resources[0].originalFilename = decomposed; }},
        {"metadata integer vs integral double", [](AssetRecord&) {},
         [](AssetRecord& r) {
             // The object is copied, changed and put back as a whole. Integer 0 and double 0.0
             // count as the same metadata value, so their hashes must match too.
             MV::Object o = *r.photoKitMetadata->objectValue();
             o["burstSelectionTypes"] = MV::number(0.0);
             r.photoKitMetadata = MV::object(std::move(o));
         }},
        {"duration plus vs minus zero", [](AssetRecord& r) { r.duration = 0.0; },
         [](AssetRecord& r) { r.duration = -0.0; }},
    };
    for (const auto& c : equal) {
        AssetRecord a = base;
        AssetRecord b = base;
        c.left(a);
        c.right(b);
        EXPECT_EQ(a, b) << c.name;
        EXPECT_EQ(std::hash<AssetRecord>{}(a), std::hash<AssetRecord>{}(b)) << c.name;
    }

    // NaN is unequal to itself, and the record keeps that rule. Equality therefore cannot take a
    // shortcut by comparing addresses.
    AssetRecord withNaN = base;
    withNaN.duration = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(withNaN, withNaN);
    GeoLocation nanPlace{std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt};
    EXPECT_NE(nanPlace, nanPlace);
}

// ---- JSON coding ---------------------------------------------------------------

TEST(AssetRecord, FullRecordMatchesGoldenAndRoundTrips) {
    const AssetRecord r = fullRecord();
    const std::string text = encoded(r);
    // The golden file fixes key order, spacing and number format, so a change to fullRecord or to
    // the encoder's output needs a matching golden text.
    test::expectMatchesGolden(text, "golden/asset-record-full.json");
    const AssetRecord back = decoded<AssetRecord>(text);
    EXPECT_EQ(back, r);
    // Encoding the decoded record again shows differences that equality hides, such as a string
    // that came back in another Unicode spelling.
    EXPECT_EQ(encoded(back), text);
    EXPECT_EQ(encoded(fullRecord()), text);  // same value, same bytes
    // The unsigned metadata value and the perceptual hash are written exactly.
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
    // A detour through double would show here, because a double holds integers exactly only up to
    // 2^53 in general and this hash is far above that.
    EXPECT_NE(text.find(std::to_string(0x8f3c00ff12345678ULL)), std::string::npos);
}

// Absent optionals leave out their key, while empty lists are written as []. The decoder relies on
// this difference: it refuses a record whose list keys are missing.
TEST(AssetRecord, MinimalRecordOmitsOptionalsAndWritesEmptyLists) {
    const std::string text = encoded(minimalRecord());
    const Json j = Json::parse(text);
    for (const char* key : {"creationDate", "modificationDate", "timeZoneIdentifier", "location", "duration",
                            "burstIdentifier", "title", "caption", "placeName", "photoKitMetadata", "photosDetails",
                            "ocrText", "aiCaption", "perceptualHash", "eventID"})
        EXPECT_FALSE(j.contains(key)) << key;
    for (const char* key : {"albums", "keywords", "people", "labels", "resources"}) {
        ASSERT_TRUE(j.contains(key)) << key;
        EXPECT_EQ(j[key], Json::array()) << key;
    }
    // Searching the raw text also covers nested levels. It works because no string in the minimal
    // record contains the letters "null".
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(decoded<AssetRecord>(text), minimalRecord());
}

TEST(AssetRecord, EveryRecordTypeRoundTrips) {
    const AssetRecord full = fullRecord();
    // Resource 0 carries the optional members, including metadata, while resource 2 leaves most of
    // them absent, so both shapes are tried.
    EXPECT_EQ(decoded<ResourceFile>(encoded(full.resources[0])), full.resources[0]);
    EXPECT_EQ(decoded<ResourceFile>(encoded(full.resources[2])), full.resources[2]);
    EXPECT_EQ(decoded<GeoLocation>(encoded(*full.location)), *full.location);
    EXPECT_EQ(decoded<GeoLocation>(encoded(GeoLocation{-33.5, 151.25, std::nullopt})),
              (GeoLocation{-33.5, 151.25, std::nullopt}));
    EXPECT_EQ(decoded<PhotosDetails>(encoded(*full.photosDetails)), *full.photosDetails);
    // The enums are coded here as bare JSON strings, so the coders must accept a top-level value
    // that is not an object.
    for (const MediaKind k : allMediaKinds) EXPECT_EQ(decoded<MediaKind>(encoded(k)), k);
    for (const ResourceRole r : allResourceRoles) EXPECT_EQ(decoded<ResourceRole>(encoded(r)), r);
}

namespace {

/// The minimal record as a JSON object, for building decoder inputs.
Json minimalJson() { return Json::parse(encoded(minimalRecord())); }

// Replaces the whole resource list with one entry. Both arguments are taken by value, so the
// caller's JSON stays as it was. The explicit Json::array call makes sure that the single object
// ends up inside a list.
Json withResource(Json record, Json resource) {
    record["resources"] = Json::array({std::move(resource)});
    return record;
}

} // namespace

// Starts from a valid minimal record and breaks one thing per case, so the error kind can be
// traced to that one change.
TEST(AssetRecord, DecoderAcceptsAndRefuses) {
    using K = DecodingError::Kind;
    struct Case {
        const char* name;
        Json json;
        std::optional<K> failure;  // nothing: decodes
    };
    // Works on a new minimal object each time, so changes do not pile up between cases. A null
    // value stays as a present key holding null, which is not the same as erasing the key.
    auto set = [](const char* key, Json value) {
        Json j = minimalJson();
        j[key] = std::move(value);
        return j;
    };
    auto without = [](const char* key) {
        Json j = minimalJson();
        j.erase(key);
        return j;
    };
    const Json goodResource = {{"role", "original"}, {"originalFilename", "a.jpg"}};
    // The kinds divide the failures: typeMismatch is the wrong JSON type, dataCorrupted the right
    // type with an unusable value, valueNotFound a null where a value is needed, and keyNotFound a
    // missing key. So width "4032" is a typeMismatch, but 1.5 or 2^63, one above the int64
    // maximum, is dataCorrupted. Dates may be numbers or full timestamps, but not a bare day.
    std::vector<Case> cases = {
        {"minimal", minimalJson(), std::nullopt},
        {"unknown member ignored", set("somethingNew", 5), std::nullopt},
        {"null optional", set("ocrText", nullptr), std::nullopt},
        {"null location", set("location", nullptr), std::nullopt},
        {"date as number", set("creationDate", 1709294400.5), std::nullopt},
        {"date with fraction", set("creationDate", "2024-03-01T12:00:00.250Z"), std::nullopt},
        {"date without fraction", set("creationDate", "2024-03-01T12:00:00Z"), std::nullopt},
        {"date with offset", set("creationDate", "2024-03-01T13:00:00+01:00"), std::nullopt},
        {"date only", set("creationDate", "2024-03-01"), K::dataCorrupted},
        {"date as bool", set("creationDate", true), K::typeMismatch},
        {"perceptual hash max", set("perceptualHash", std::numeric_limits<uint64_t>::max()), std::nullopt},
        {"perceptual hash negative", set("perceptualHash", -1), K::dataCorrupted},
        {"perceptual hash as text", set("perceptualHash", "12"), K::typeMismatch},
        {"width int64 max", set("pixelWidth", std::numeric_limits<int64_t>::max()), std::nullopt},
        {"width int64 min", set("pixelWidth", std::numeric_limits<int64_t>::min()), std::nullopt},
        {"width above int64", set("pixelWidth", uint64_t{1} << 63), K::dataCorrupted},
        {"width fractional", set("pixelWidth", 1.5), K::dataCorrupted},
        {"width as text", set("pixelWidth", "4032"), K::typeMismatch},
        {"favourite as number", set("isFavorite", 1), K::typeMismatch},
        {"albums as text", set("albums", "Holidays"), K::typeMismatch},
        {"album null element", set("albums", Json::array({nullptr})), K::valueNotFound},
        {"kind capitalised", set("kind", "Photo"), K::dataCorrupted},
        {"kind unknown", set("kind", "panorama"), K::dataCorrupted},
        {"kind null", set("kind", nullptr), K::valueNotFound},
        {"duration as text", set("duration", "2.5"), K::typeMismatch},
        {"not an object", Json::array(), K::typeMismatch},
        {"resource ok", withResource(minimalJson(), goodResource), std::nullopt},
        {"resource role unknown",
         withResource(minimalJson(), {{"role", "thumbnail"}, {"originalFilename", "a.jpg"}}), K::dataCorrupted},
        {"resource role capitalised",
         withResource(minimalJson(), {{"role", "Original"}, {"originalFilename", "a.jpg"}}), K::dataCorrupted},
        {"resource without file name", withResource(minimalJson(), {{"role", "original"}}), K::keyNotFound},
        {"resource size above int64",
         withResource(minimalJson(),
                      {{"role", "original"}, {"originalFilename", "a"}, {"byteSize", uint64_t{1} << 63}}),
         K::dataCorrupted},
        {"resource metadata any value",
         withResource(minimalJson(),
                      {{"role", "original"}, {"originalFilename", "a"}, {"embeddedMetadata", {{"a", {1, 2.5}}}}}),
         std::nullopt},
        {"location without longitude", set("location", {{"latitude", 1.0}}), K::keyNotFound},
        {"details without peopleCaptured",
         set("photosDetails", {{"status", "captured"}, {"source", "s"}, {"keywords", Json::array()},
                               {"people", Json::array()}, {"libraryScope", "personal"}}),
         K::keyNotFound},
    };
    // These members are required even when they hold an empty list or false. Each key gives two
    // cases, erased and null, which must fail with different kinds.
    for (const char* key : {"id", "kind", "pixelWidth", "pixelHeight", "isFavorite", "isHidden", "albums", "keywords",
                            "people", "resources", "labels"}) {
        cases.push_back({key, without(key), K::keyNotFound});
        cases.push_back({key, set(key, nullptr), K::valueNotFound});
    }
    for (const auto& c : cases) {
        const std::string text = c.json.dump();
        // Cases that should decode leave the loop body here, so the dereference of c.failure below
        // never meets an empty optional.
        if (!c.failure) {
            EXPECT_NO_THROW(decoded<AssetRecord>(text)) << c.name;
            continue;
        }
        try {
            decoded<AssetRecord>(text);
            // Reached only if decoding did not throw. ADD_FAILURE records the failure without
            // throwing, so the loop goes on to the next case.
            ADD_FAILURE() << c.name << ": decoded";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), *c.failure) << c.name << ": " << e.what();
        }
    }
}

// Complements the accept table, which shows only that decoding does not throw, by checking the
// values that come out.
TEST(AssetRecord, DecodedValuesAreRead) {
    Json j = minimalJson();
    j["creationDate"] = "2024-03-01T12:00:00.250Z";
    // 13:00 at +01:00 is 12:00 UTC, so this must give 1709294400, a quarter of a second before the
    // creation date above.
    j["modificationDate"] = "2024-03-01T13:00:00+01:00";
    j["perceptualHash"] = std::numeric_limits<uint64_t>::max();
    j["ocrText"] = nullptr;
    // Latitude is an integer in the JSON yet must be read as a double, and the null altitude must
    // come back as absent.
    j["location"] = {{"latitude", 1}, {"longitude", -2.5}, {"altitude", nullptr}};
    const AssetRecord r = decoded<AssetRecord>(j.dump());
    EXPECT_EQ(r.creationDate, Date(1709294400.25));
    EXPECT_EQ(r.modificationDate, Date(1709294400));
    EXPECT_EQ(r.perceptualHash, std::numeric_limits<uint64_t>::max());
    EXPECT_FALSE(r.ocrText.has_value());
    EXPECT_EQ(r.location, (GeoLocation{1, -2.5, std::nullopt}));

    // The other members still hold accepted values, so the error can come only from this date.
    j["creationDate"] = "2024-03-01";
    try {
        decoded<AssetRecord>(j.dump());
        ADD_FAILURE() << "date-only text decoded";
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.description(), "Invalid metadata date");
        // The path names the failing member, so a caller can tell which date was refused.
        EXPECT_EQ(e.codingPath(), "creationDate");
    }
}

// Unknown members are dropped on decoding, so reading and rewriting a record loses them. The
// result must match the minimal record's text exactly.
TEST(AssetRecord, UnknownMembersAreNotWrittenAgain) {
    Json j = minimalJson();
    j["legacyField"] = "x";
    EXPECT_EQ(encoded(decoded<AssetRecord>(j.dump())), encoded(minimalRecord()));
}

TEST(AssetRecord, PerceptualHashAtTheTopOfItsRange) {
    AssetRecord r = minimalRecord();
    r.perceptualHash = std::numeric_limits<uint64_t>::max();
    const std::string text = encoded(r);
    // Looks for the full digits 2^64 - 1 in the text, since a signed conversion would write -1 and
    // a double would lose the last digits. The pattern also depends on the encoder putting a space
    // after the colon.
    EXPECT_NE(text.find("\"perceptualHash\": 18446744073709551615"), std::string::npos) << text;
    EXPECT_EQ(decoded<AssetRecord>(text), r);
}

// An optional that holds a null value is written as null, but the decoder reads null as an absent
// optional. This is the one shape here that does not survive a round trip, both on the record and
// on a resource.
TEST(AssetRecord, NullMetadataIsWrittenButReadsAsAbsent) {
    AssetRecord r = minimalRecord();
    r.photoKitMetadata = MV::null();
    r.resources = {resource(ResourceRole::original, "a.jpg")};
    r.resources[0].embeddedMetadata = MV::null();
    const std::string text = encoded(r);
    const Json j = Json::parse(text);
    EXPECT_TRUE(j.at("photoKitMetadata").is_null());
    EXPECT_TRUE(j.at("resources")[0].at("embeddedMetadata").is_null());
    const AssetRecord back = decoded<AssetRecord>(text);
    EXPECT_FALSE(back.photoKitMetadata.has_value());
    EXPECT_FALSE(back.resources[0].embeddedMetadata.has_value());
    // The first record has a value that happens to be null and the second has no value, and
    // equality keeps the two apart.
    EXPECT_NE(back, r);
}

// JSON has no number for NaN or infinity, so the encoder must throw instead of writing text that
// cannot be read back.
TEST(AssetRecord, NonFiniteDoublesFailTheEncoding) {
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (const double d : bad) {
        AssetRecord r = minimalRecord();
        r.duration = d;
        EXPECT_THROW(encoded(r), EncodingError);
        // Starting again from a clean record matters: a bad duration left in place would cause the
        // throw and hide whether the altitude is checked.
        r = minimalRecord();
        r.location = GeoLocation{0, 0, d};
        EXPECT_THROW(encoded(r), EncodingError);
        r = minimalRecord();
        // Puts the number inside a metadata array, so the check has to reach nested values and not
        // just the plain fields.
        r.photoKitMetadata = MV::array({MV::number(d)});
        EXPECT_THROW(encoded(r), EncodingError);
    }
}

TEST(JSONCoding, OutputDoesNotDependOnTheProcessLocale) {
    // Taken before the locale is touched, so the later results are compared with text made under
    // the starting locale.
    const std::string reference = encoded(fullRecord());
    // A decimal-comma locale shows the fault best; the machine may have none,
    // so every locale that is installed and not C-like is tried as well.
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8",
                                "C.UTF-8",     "C.utf8"};
    // Copied into a string because setlocale returns a pointer to storage that a later call may
    // overwrite.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    int tried = 0;
    for (const char* name : candidates) {
        // A null result means the locale is not installed; it leaves the current locale unchanged
        // and the name is skipped.
        if (!std::setlocale(LC_ALL, name)) continue;
        ++tried;
        try {
            // Sets the C++ global locale as well, since streams take theirs from it while the C
            // functions follow setlocale. If the C++ library does not know the name, the
            // constructor throws and the check still runs under the C locale set above.
            std::locale::global(std::locale(name));
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(encoded(fullRecord()), reference) << name;
        // Decoding is checked too, because number parsing can depend on the decimal separator just
        // as writing can.
        EXPECT_EQ(decoded<AssetRecord>(reference), fullRecord()) << name;
    }
    // The order matters: setting the classic C++ locale also resets the C locale to "C", so the
    // saved name has to be restored after it.
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, saved.c_str());
    // With no candidate installed the loop would check nothing, so the test fails rather than pass
    // without evidence.
    EXPECT_GT(tried, 0);
}
