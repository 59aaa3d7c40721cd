/*
 * Checks that a generated photo library has predictable contents and behaves like a real source
 * when a backup reads it. The helpers build expected values and collect ids, folder names, error
 * codes and digests, and the tests compare these with what the library returns and what lies on
 * disk. Most tests build a library from counts of dated photos, undated photos and videos, take a
 * snapshot of its records, change the library or its folder, and then scan or download. Snapshots
 * do not follow later changes, so the order of those steps matters. File digests, inodes and the
 * download count show where bytes came from and whether a call left anything behind.
 */
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "TestSupport.h"

#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace pelorin;
using test::libraryID;
using namespace std::chrono_literals;
using test::inodeOf;

namespace {

// Both ends are 15:00 UTC and lie 1447 days apart, which at 86,400 seconds a day gives the
// 125,020,800 seconds used as a literal in the tests. Moving either end means changing that
// number, its half and the ISO string expected for photo 1.
const Date rangeStart = *Date::parseISO8601("2021-01-03T15:00:00Z", false);
const Date rangeEnd = *Date::parseISO8601("2024-12-20T15:00:00Z", false);

std::vector<std::string> recordIDs(const std::vector<AssetRecord>& records) {
    std::vector<std::string> result;
    for (const auto& r : records) result.push_back(r.id);
    return result;
}

// Returns a reference into `records`, so the vector must outlive its use; on a temporary it holds
// only until the end of the full expression. An unknown id throws, which fails the test at once
// instead of reading past the end.
const AssetRecord& byID(const std::vector<AssetRecord>& records, const std::string& id) {
    const auto it = std::find_if(records.begin(), records.end(), [&](const AssetRecord& r) { return r.id == id; });
    if (it == records.end()) throw std::runtime_error("no record " + id);
    return *it;
}

// Directory iteration has no defined order, so the names are sorted before they are compared with
// literal lists. Only the top level is read, and a subfolder would be listed by its name like a
// file.
std::vector<std::string> folderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs `fn` and hands back the code of the chunk error it throws. Any other exception type passes
// through and fails the calling test.
BackupChunkError::Code chunkErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const BackupChunkError& e) {
        return e.code();
    }
    // ADD_FAILURE does not end the function, so a value must still be returned. The test has
    // already failed here, and the code returned also differs from the `sourceChanged` that the
    // callers expect.
    ADD_FAILURE() << "no BackupChunkError";
    return BackupChunkError::Code::invalidManifest;
}

/// The record the library must build for a dated photo, field by field.
AssetRecord expectedDatedPhoto(int64_t i, Date date, const FixturePhotoSource::Place& place, int64_t byteSize) {
    const std::string name(place.name);
    PhotosDetails details;
    details.status = PhotosDetails::Status::captured;
    details.source = "GeneratedFixture";
    details.title = "Day at " + name;
    // Index 0 is divisible by everything, so photo 0 gets a caption, a person and the favorite
    // mark together. Photo 4 would get a person but no caption, photo 33 a caption and the
    // favorite mark but no person.
    if (i % 3 == 0) details.caption = "Fixture caption " + std::to_string(i);
    details.keywords = {name, "Fixture"};
    if (i % 4 == 0) details.people = {"Ana"};
    details.peopleCaptured = true;
    details.timeZoneName = "America/Chicago";
    details.libraryScope = PhotosDetails::LibraryScope::personal;
    details.observedModificationDate = date;

    AssetRecord r;
    // Pads the index to three digits, so 4 becomes FIXTURE-004 and 42 becomes FIXTURE-042. Indexes
    // 7 and 8 have ids outside this pattern, so this helper does not fit them.
    r.id = "FIXTURE-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + "/L0/001";
    r.kind = MediaKind::photo;
    r.creationDate = date;
    r.modificationDate = date;
    r.timeZoneIdentifier = "America/Chicago";
    r.location = GeoLocation{place.latitude, place.longitude, std::nullopt};
    r.pixelWidth = 1200;
    r.pixelHeight = 900;
    r.isFavorite = i % 11 == 0;
    r.albums = {"Trips"};
    // The record repeats names that are also in the details. Copying them from `details` keeps
    // both places equal in the expected value, so a library that filled only one of them would
    // fail the comparison.
    r.keywords = details.keywords;
    r.people = details.people;
    r.title = details.title;
    r.caption = details.caption;
    r.placeName = name;
    // Only the size comes from the file on disk. Path and digest stay unset because the item has
    // not been exported; in a backup catalog those fields are filled from the written file.
    ResourceFile original;
    original.role = ResourceRole::original;
    // Every tenth photo takes the same camera name, so names repeat within one library: index 20
    // gives IMG_0001.JPG, while 21 gives IMG_1021.JPG. File names therefore cannot serve as keys;
    // ids do.
    original.originalFilename = i % 10 == 0 ? "IMG_0001.JPG" : "IMG_" + std::to_string(i + 1000) + ".JPG";
    original.uti = "public.jpeg";
    original.byteSize = byteSize;
    original.photoKitResourceType = 1;
    r.resources = {original};
    const auto membership = MetadataValue::object({
        {"id", MetadataValue::string("FIXTURE-ALBUM-Trips")},
        {"name", MetadataValue::string("Trips")},
        {"folders", MetadataValue::array({MetadataValue::object({
                        {"id", MetadataValue::string("FIXTURE-FOLDER-Family")},
                        {"name", MetadataValue::string("Family")},
                    })})},
    });
    r.photoKitMetadata = MetadataValue::object({
        {"captureSource", MetadataValue::string("GeneratedFixture")},
        {"fixtureIndex", MetadataValue::number(static_cast<double>(i))},
        {"hasAdjustments", MetadataValue::boolean(false)},
        {"sourceType", MetadataValue::integer(1)},
        {"userAlbumMemberships", MetadataValue::array({membership})},
    });
    r.photosDetails = details;
    return r;
}

/// Downloads every resource of every record into `staging` as a backup would
/// and returns the digests of the written files, in record and resource order.
std::vector<std::string> downloadAll(FixturePhotoSource& source, const std::vector<AssetRecord>& records,
                                     const std::filesystem::path& staging) {
    std::vector<std::string> digests;
    int n = 0;
    for (const auto& record : records) {
        for (int64_t j = 0; j < static_cast<int64_t>(record.resources.size()); ++j) {
            // The counter runs on across records and does not restart for each one. Two records
            // with three and two resources become resource-0 to resource-4, so each download has a
            // fresh target, which matters because an existing file makes a download fail.
            const auto target = staging / ("resource-" + std::to_string(n++));
            source.download(record, j, target);
            digests.push_back(crypto::sha256HexOfFile(target));
        }
    }
    return digests;
}

} // namespace

TEST(FixturePhotoSource, AnEmptyFixtureIsAnEmptyFolder) {
    test::TempDir dir;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path() / "a" / "b", 0, 0, 0);
    // Neither `a` nor `b` is created by the test, so the constructor has to make the missing
    // parent folders as well, even with nothing to put in them.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a" / "b"));
    EXPECT_TRUE(folderNames(dir.path() / "a" / "b").empty());
    EXPECT_TRUE(source.allRecords().empty());
    EXPECT_FALSE(source.captureDateBounds());
    EXPECT_EQ(source.sourceLibraryID(), libraryID);
    EXPECT_EQ(source.displayName(), "Generated fixture library");
    // Zero is a valid count and gives an empty library, while a negative one is refused in the
    // constructor.
    EXPECT_THROW(FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path() / "c", -1, 0, 0), std::invalid_argument);
}

TEST(FixturePhotoSource, SmallCountsAreDatedAtTheRangeEnds) {
    // One library size with the capture dates it must produce. Undated photos get no entry in
    // `dates`, as they follow the dated ones in index order.
    struct Case {
        int64_t count, undated;
        std::vector<Date> dates;  // by photo index
    };
    const Case cases[] = {
        {1, 0, {rangeStart}},
        {2, 0, {rangeStart, rangeStart.adding(125020800)}},  // divisor 1: the second photo lands on the end
        {3, 1, {rangeStart, rangeStart.adding(62510400), rangeEnd}},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), c.count, c.undated, 0);
        const auto records = source.allRecords();
        ASSERT_EQ(records.size(), static_cast<size_t>(c.count + c.undated));
        for (size_t i = 0; i < c.dates.size(); ++i) {
            // One digit after two zeros is enough because the cases stop at index 2.
            const auto& record = byID(records, "FIXTURE-00" + std::to_string(i) + "/L0/001");
            EXPECT_EQ(record.creationDate, c.dates[i]) << c.count << " photo " << i;
        }
        // With a single photo both bounds are the range start. In the last case the undated photo
        // must not widen the bounds or make them disappear.
        EXPECT_EQ(source.captureDateBounds(), (ClosedDateRange{rangeStart, c.dates.back()})) << c.count;
    }
    EXPECT_EQ(rangeStart.adding(125020800), rangeEnd);
}

// The generated library's own examples: ids, names, dates, files and the full
// record of a photo, an undated photo and a video.
TEST(FixturePhotoSource, ExampleLibraryOfNinetySixPhotosThreeUndatedAndOneVideo) {
    test::TempDir dir;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 96, 3, 1);
    const auto records = source.allRecords();
    ASSERT_EQ(records.size(), 100u);
    // Ids are ordered as plain strings and not by index. FIXTURE-7/L0/001 comes after
    // FIXTURE-098/L0/001 because 7 is greater than 0 at the first differing character, and the
    // video comes last because V sorts after the digits.
    EXPECT_TRUE(std::is_sorted(records.begin(), records.end(),
                               [](const AssetRecord& a, const AssetRecord& b) { return a.id < b.id; }));

    // Files: one JPEG per photo, one movie numbered after the photos.
    std::vector<std::string> expectedFiles;
    // The 96 dated and 3 undated photos share one run of media indexes, 0 to 98, which leaves 99
    // for the movie. The list is built in sorted order, as `folderNames` returns it.
    for (int i = 0; i < 99; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "asset-%03d.jpg", i);
        expectedFiles.push_back(name);
    }
    expectedFiles.push_back("asset-099.mov");
    EXPECT_EQ(folderNames(dir.path()), expectedFiles);

    // Every field of photo 0, then the dates of the rest.
    const auto& photo0 = byID(records, "FIXTURE-000/L0/001");
    const int64_t size0 = static_cast<int64_t>(std::filesystem::file_size(dir.path() / "asset-000.jpg"));
    EXPECT_EQ(photo0, expectedDatedPhoto(0, rangeStart, FixturePhotoSource::places()[0], size0));
    const auto& photo1 = byID(records, "FIXTURE-001/L0/001");
    // With 96 dated photos there are 95 gaps of about 1,316,008.42 seconds, or 15 days, 5 hours,
    // 33 minutes and 28.42 seconds. Added to January 3 at 15:00 this gives the January 18 time
    // expected below, rounded to milliseconds.
    EXPECT_EQ(photo1.creationDate, rangeStart.adding(125020800.0 / 95));
    EXPECT_EQ(photo1.creationDate->iso8601(), "2021-01-18T20:33:28.421Z");
    EXPECT_EQ(byID(records, "FIXTURE-095/L0/001").creationDate, rangeEnd);
    EXPECT_EQ(photo1.resources[0].originalFilename, "IMG_1001.JPG");
    EXPECT_EQ(byID(records, "FIXTURE-003/L0/001").resources[0].originalFilename, "IMG_1003.JPG");

    // Photos 7 and 8 differ only by slash against underscore; every tenth photo shares one name.
    const auto& photo7 = byID(records, "FIXTURE-7/L0/001");
    const auto& photo8 = byID(records, "FIXTURE-7_L0_001");
    EXPECT_EQ(photo7.resources[0].originalFilename, "IMG_1007.JPG");
    EXPECT_EQ(photo8.resources[0].originalFilename, "IMG_1008.JPG");
    // The two ids would become equal if slashes were replaced by underscores. The stored index
    // proves that each lookup found its own photo and not its near twin.
    EXPECT_EQ(*photo7.photoKitMetadata->member("fixtureIndex"), MetadataValue::number(7));
    EXPECT_EQ(*photo8.photoKitMetadata->member("fixtureIndex"), MetadataValue::number(8));
    for (int i = 0; i < 99; i += 10) {
        char id[32];
        std::snprintf(id, sizeof id, "FIXTURE-%03d/L0/001", i);
        EXPECT_EQ(byID(records, id).resources[0].originalFilename, "IMG_0001.JPG") << id;
    }

    // The first undated photo: no date, place or title, but the rules on its index.
    const auto& undated = byID(records, "FIXTURE-096/L0/001");
    EXPECT_FALSE(undated.creationDate);
    // An undated photo still has a modification date, fixed at the range start, while the same
    // date is left out of its details below.
    EXPECT_EQ(undated.modificationDate, rangeStart);
    EXPECT_FALSE(undated.location);
    EXPECT_FALSE(undated.placeName);
    EXPECT_FALSE(undated.title);
    // Index 96 is divisible by 3 and by 4, which gives the caption and the person. Without a place
    // there is no place keyword, so only the common one remains.
    EXPECT_EQ(undated.caption, "Fixture caption 96");
    EXPECT_EQ(undated.people, std::vector<std::string>{"Ana"});
    EXPECT_EQ(undated.keywords, std::vector<std::string>{"Fixture"});
    EXPECT_EQ(undated.albums, std::vector<std::string>{"Scans"});
    EXPECT_EQ(undated.timeZoneIdentifier, "America/Chicago");
    EXPECT_FALSE(undated.photosDetails->observedModificationDate);
    EXPECT_EQ(recordIDs(source.undatedRecords()),
              (std::vector<std::string>{"FIXTURE-096/L0/001", "FIXTURE-097/L0/001", "FIXTURE-098/L0/001"}));

    // The pictures carry the place and the date label (or "Undated") as caption.
    const auto drawn = [&](int64_t seed, std::string title, std::string subtitle) {
        // Draws the picture again with the media index as seed and returns its bytes. The
        // comparison is byte for byte, so a change in size, quality, caption text or drawing shows
        // up here.
        const auto jpeg = GeneratedPhoto::jpegData(seed, 1200, 900, GeneratedPhoto::writeQuality,
                                                   GeneratedCaption{std::move(title), std::move(subtitle)});
        return std::string(jpeg->begin(), jpeg->end());
    };
    EXPECT_EQ(test::readFile(dir.path() / "asset-000.jpg"), drawn(0, "Pensacola Beach", "Jan 3, 2021"));
    // Index 96 leads to the same place as index 0, since 96 mod 6 is 0. The picture names that
    // place although the record of the undated photo leaves it empty.
    EXPECT_EQ(test::readFile(dir.path() / "asset-096.jpg"), drawn(96, "Pensacola Beach", "Undated"));

    // Video 0 takes global index 99.
    const auto& video = byID(records, "FIXTURE-VIDEO-000/L0/001");
    EXPECT_EQ(video.kind, MediaKind::video);
    // A single video sits in the middle of the range, 62,510,400 seconds after the start, which is
    // 2022-12-28 at 03:00 UTC.
    EXPECT_EQ(video.creationDate, rangeStart.adding(0.5 * 125020800));
    EXPECT_EQ(video.pixelWidth, 960);
    EXPECT_EQ(video.pixelHeight, 540);
    EXPECT_EQ(video.duration, 6.0);
    // The index rules apply to the global index 99 and not to video number 0: 99 is divisible by
    // 11 and by 3, so the video is a favorite with a caption, but not by 4, so it has no people.
    EXPECT_TRUE(video.isFavorite);
    EXPECT_EQ(video.caption, "Fixture caption 99");
    EXPECT_TRUE(video.people.empty());
    EXPECT_EQ(video.placeName, "New Orleans");  // 99 mod 6 = 3
    EXPECT_EQ(video.title, "Day at New Orleans");
    EXPECT_EQ(video.albums, (std::vector<std::string>{"Trips", "Videos"}));
    ASSERT_EQ(video.resources.size(), 1u);
    EXPECT_EQ(video.resources[0].originalFilename, "MOV_5000.MOV");
    EXPECT_EQ(video.resources[0].uti, "com.apple.quicktime-movie");
    EXPECT_EQ(video.resources[0].photoKitResourceType, 2);
    EXPECT_EQ(video.resources[0].byteSize,
              static_cast<int64_t>(std::filesystem::file_size(dir.path() / "asset-099.mov")));
    // `auto` makes a copy of the object's members, which is needed because the value returned by
    // `fixtureMetadata` is gone after this statement. A video has the same metadata as a photo at
    // that index plus one extra key.
    auto expectedMetadata = *FixturePhotoSource::fixtureMetadata(99, video.albums).objectValue();
    expectedMetadata["fixtureVideo"] = MetadataValue::boolean(true);
    EXPECT_EQ(video.photoKitMetadata, MetadataValue::object(expectedMetadata));

    // A video downloads as its own movie file.
    test::TempDir staging;
    source.download(video, 0, staging.path() / "resource.mov");
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "resource.mov"),
              crypto::sha256HexOfFile(dir.path() / "asset-099.mov"));
}

TEST(FixturePhotoSource, SameCountsGiveIdenticalFilesAndRecords) {
    test::TempDir one, two;
    const auto firstRecords = FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, one.path(), 5, 2, 0).allRecords();
    // The second library gets a random library id and its own folder, so equal records show that
    // neither of them leaks into the records.
    const auto secondRecords = FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), test::randomUUID(), two.path(), 5, 2, 0).allRecords();
    EXPECT_EQ(firstRecords, secondRecords);
    ASSERT_EQ(folderNames(one.path()), folderNames(two.path()));
    for (const auto& name : folderNames(one.path()))
        EXPECT_EQ(test::readFile(one.path() / name), test::readFile(two.path() / name)) << name;

    // Built again over the same folder: nothing is redrawn and the records are equal.
    const ino_t before = inodeOf(one.path() / "asset-003.jpg");
    EXPECT_EQ(FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, one.path(), 5, 2, 0).allRecords(), firstRecords);
    EXPECT_EQ(inodeOf(one.path() / "asset-003.jpg"), before);
}

TEST(FixturePhotoSource, MutatorsChangeOnlyTheNamedRecords) {
    test::TempDir dir;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 4, 0, 0);
    const auto before = source.allRecords();
    const std::string a = "FIXTURE-001/L0/001", b = "FIXTURE-002/L0/001", c = "FIXTURE-003/L0/001";

    source.makeLivePhoto(a);
    source.makeEdited(b, true, true);
    source.makeRawPair(c);
    source.setFavorite(a, true);
    // The id list holds one item that does not exist. It is skipped, and the two known ids still
    // get the burst identifier.
    source.setBurst({b, c, "FIXTURE-999/L0/001"}, "BURST-1");
    source.touch(c, Date(1.7e9));
    // Both an unknown id and an empty one must be ignored by these five mutators: no exception, no
    // new record. The id comparison after the loop would reveal an added or reordered record.
    for (const char* missing : {"FIXTURE-999/L0/001", ""}) {
        source.makeLivePhoto(missing);
        source.makeEdited(missing, true, true);
        source.makeRawPair(missing);
        source.setFavorite(missing, true);
        source.touch(missing, Date(0));
    }

    const auto after = source.allRecords();
    ASSERT_EQ(recordIDs(after), recordIDs(before));
    EXPECT_EQ(byID(after, "FIXTURE-000/L0/001"), byID(before, "FIXTURE-000/L0/001"));

    const auto& live = byID(after, a);
    EXPECT_EQ(live.kind, MediaKind::livePhoto);
    // Index 1 is not divisible by 11, so this photo was not a favorite before and the mark can
    // only come from `setFavorite`.
    EXPECT_TRUE(live.isFavorite);
    ASSERT_EQ(live.resources.size(), 2u);
    // The expected resource has no byte size, because the motion clip is not drawn until a
    // download first needs it.
    ResourceFile paired;
    paired.role = ResourceRole::pairedVideo;
    paired.originalFilename = "IMG_1001.MOV";
    paired.uti = "com.apple.quicktime-movie";
    paired.photoKitResourceType = 9;
    EXPECT_EQ(live.resources[1], paired);

    const auto& edited = byID(after, b);
    EXPECT_EQ(edited.kind, MediaKind::photo);
    EXPECT_EQ(edited.burstIdentifier, "BURST-1");
    EXPECT_EQ(*edited.photoKitMetadata->member("hasAdjustments"), MetadataValue::boolean(true));
    // The resource index is the address used by `download`, so the order is part of the behavior:
    // original first, then the rendered edit, then the adjustment data.
    ASSERT_EQ(edited.resources.size(), 3u);
    EXPECT_EQ(edited.resources[1].role, ResourceRole::edited);
    EXPECT_EQ(edited.resources[1].originalFilename, "FullSizeRender.jpg");
    EXPECT_EQ(edited.resources[1].uti, "public.jpeg");
    EXPECT_EQ(edited.resources[1].photoKitResourceType, 5);
    EXPECT_EQ(edited.resources[2].role, ResourceRole::adjustmentData);
    EXPECT_EQ(edited.resources[2].originalFilename, "Adjustments.plist");
    EXPECT_EQ(edited.resources[2].uti, "com.apple.property-list");
    EXPECT_EQ(edited.resources[2].photoKitResourceType, 7);
    EXPECT_FALSE(edited.resources[2].byteSize);

    const auto& raw = byID(after, c);
    EXPECT_EQ(raw.kind, MediaKind::photo);
    EXPECT_EQ(raw.burstIdentifier, "BURST-1");
    EXPECT_EQ(raw.modificationDate, Date(1.7e9));
    ASSERT_EQ(raw.resources.size(), 2u);
    EXPECT_EQ(raw.resources[1].role, ResourceRole::alternate);
    EXPECT_EQ(raw.resources[1].originalFilename, "IMG_1003_alt.JPG");
    EXPECT_EQ(raw.resources[1].photoKitResourceType, 4);

    // Details replace the names when captured and are only stored otherwise.
    PhotosDetails details = *byID(before, a).photosDetails;
    details.title = "Renamed";
    details.keywords = {"New"};
    source.setDetails(a, details);
    EXPECT_EQ(byID(source.allRecords(), a).title, "Renamed");
    EXPECT_EQ(byID(source.allRecords(), a).keywords, std::vector<std::string>{"New"});
    // Details that could not be read must not wipe names already known. They replace the stored
    // details, yet the title stays "Renamed" from the captured details set before.
    const auto unavailable = PhotosDetails::unavailable("No access.", "reader");
    source.setDetails(a, unavailable);
    EXPECT_EQ(byID(source.allRecords(), a).photosDetails, unavailable);
    EXPECT_EQ(byID(source.allRecords(), a).title, "Renamed");
    source.setDetails(a, std::nullopt);
    EXPECT_FALSE(byID(source.allRecords(), a).photosDetails);
}

// The library driven the way a backup reads it: a month's records, a scan of
// them, and every resource downloaded into staging and hashed.
TEST(FixturePhotoSource, BackupOfAMonthDownloadsEveryResourceIntoStaging) {
    test::TempDir dir, staging;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 60, 1, 0);
    const Calendar utc = Calendar::gregorianUTC();
    const auto bounds = source.captureDateBounds();
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (ClosedDateRange{rangeStart, rangeEnd}));

    // The bounds start on January 3, so the queried month runs from January 1 up to, but not
    // including, February 1. With 59 gaps, photo 2 falls about 49 days after photo 0, in late
    // February.
    const Date from = utc.startOfMonth(bounds->lowerBound);
    const Date until = *utc.addingMonths(1, from);
    const auto month = source.records(from, until);
    // About 24.5 days apart: photos 0 and 1 fall in January 2021.
    EXPECT_EQ(recordIDs(month), (std::vector<std::string>{"FIXTURE-000/L0/001", "FIXTURE-001/L0/001"}));
    // These changes come after `month` was read, so that snapshot still lists one resource per
    // photo. The scan below has to return the current records, with three and two resources.
    source.makeEdited("FIXTURE-000/L0/001", true, true);
    source.makeRawPair("FIXTURE-001/L0/001");

    source.validate();
    std::set<std::string> wanted;
    for (const auto& r : month) wanted.insert(r.id);
    const auto scanned = source.scan(wanted);
    ASSERT_EQ(recordIDs(scanned), recordIDs(month));
    ASSERT_EQ(scanned[0].resources.size(), 3u);

    const auto digests = downloadAll(source, scanned, staging.path());
    const std::string original0 = crypto::sha256HexOfFile(dir.path() / "asset-000.jpg");
    const std::string original1 = crypto::sha256HexOfFile(dir.path() / "asset-001.jpg");
    // Three resources of photo 0 and two of photo 1 give digests in this order: original, rendered
    // edit, recipe, original, alternate. Digest 2 is the recipe, whose text is checked further
    // down.
    ASSERT_EQ(digests.size(), 5u);
    EXPECT_EQ(digests[0], original0);
    EXPECT_EQ(digests[1], original0);  // the rendered edit is the item's own JPEG
    EXPECT_EQ(digests[3], original1);
    EXPECT_EQ(digests[4], original1);  // so is the alternate
    // Without this check the equalities above would also hold if both photos had the same picture.
    EXPECT_NE(original0, original1);
    EXPECT_EQ(source.downloadCount(), 5);

    // The recipe is a property list naming the item's media index.
    const std::string recipe = test::readFile(staging.path() / "resource-2");
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // text begins with the XML declaration.
    EXPECT_EQ(recipe.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(recipe.find("<key>adjustmentFormatIdentifier</key>\n\t<string>com.pelorin.fixture</string>"),
              std::string::npos);
    EXPECT_NE(recipe.find("<key>adjustmentFormatVersion</key>\n\t<string>1.0</string>"), std::string::npos);
    EXPECT_NE(recipe.find("<key>fixtureIndex</key>\n\t<integer>0</integer>"), std::string::npos);

    // Staging holds exactly the downloads: no temporary files are left.
    EXPECT_EQ(folderNames(staging.path()).size(), 5u);
}

TEST(FixturePhotoSource, DateQueriesAndScansFollowTheirBounds) {
    test::TempDir dir;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 5, 1, 0);
    const auto records = source.allRecords();
    const Date second = *byID(records, "FIXTURE-001/L0/001").creationDate;
    const Date third = *byID(records, "FIXTURE-002/L0/001").creationDate;

    // The lower bound is included and the upper one is not: the photo dated exactly `second` is
    // returned and the one dated exactly `third` is left out.
    EXPECT_EQ(recordIDs(source.records(second, third)), std::vector<std::string>{"FIXTURE-001/L0/001"});
    EXPECT_TRUE(source.records(second.adding(1e-3), third).empty());
    EXPECT_EQ(recordIDs(source.records(rangeStart, rangeEnd)).size(), 4u);  // the last dated photo lies on the end
    // One second past the end brings in the last dated photo. The library has six records, but the
    // undated one does not appear in a date query, whatever its bounds.
    EXPECT_EQ(recordIDs(source.records(rangeStart, rangeEnd.adding(1))).size(), 5u);

    // Unknown ids are dropped without an error, the result follows the library's id order, and the
    // undated photo 005 is found because a scan goes by id and not by date.
    EXPECT_EQ(recordIDs(source.scan({"FIXTURE-004/L0/001", "nope", "FIXTURE-000/L0/001", "FIXTURE-005/L0/001"})),
              (std::vector<std::string>{"FIXTURE-000/L0/001", "FIXTURE-004/L0/001", "FIXTURE-005/L0/001"}));
    EXPECT_TRUE(source.scan({}).empty());

    test::TempDir undatedOnly;
    EXPECT_FALSE(FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, undatedOnly.path(), 0, 2, 0).captureDateBounds());
}

TEST(FixturePhotoSource, AnUnavailableLibraryRefusesReadsButStillAnswersDateQueries) {
    test::TempDir dir, staging;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 3, 0, 0);
    const auto records = source.allRecords();
    const std::string reason = "The generated library is switched off for this test.";
    source.setUnavailable(reason);

    // Requires both the exact error value and a message equal to the given reason, so nothing may
    // be put before or after that text.
    const auto expectUnavailable = [&](const std::function<void()>& fn, const char* what) {
        try {
            fn();
            ADD_FAILURE() << what << " did not fail";
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e, NativeStorageError::sourceUnavailable(reason)) << what;
            EXPECT_EQ(std::string(e.what()), reason) << what;
        }
    };
    expectUnavailable([&] { source.validate(); }, "validate");
    expectUnavailable([&] { source.scan({records[0].id}); }, "scan");
    expectUnavailable([&] { source.download(records[0], 0, staging.path() / "r"); }, "download");
    EXPECT_EQ(source.records(rangeStart, rangeEnd.adding(1)).size(), 3u);
    EXPECT_EQ(source.captureDateBounds(), (ClosedDateRange{rangeStart, rangeEnd}));
    EXPECT_TRUE(source.undatedRecords().empty());
    EXPECT_EQ(source.downloadCount(), 0);
    EXPECT_TRUE(folderNames(staging.path()).empty());

    source.setUnavailable(std::nullopt);
    source.validate();
    EXPECT_EQ(source.scan({records[0].id}).size(), 1u);
    // Uses the same target as the refused download. It can succeed only because the refusal left
    // no file there.
    source.download(records[0], 0, staging.path() / "r");
    EXPECT_EQ(source.downloadCount(), 1);
}

TEST(FixturePhotoSource, VanishedItemsResourcesAndMediaFailTheDownload) {
    test::TempDir dir, staging;
    // A record of a larger fixture over the same folder: its item is not in the smaller one.
    const auto larger = FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 4, 0, 0).allRecords();
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 3, 0, 0);
    const auto& gone = byID(larger, "FIXTURE-003/L0/001");
    const auto& kept = byID(larger, "FIXTURE-001/L0/001");

    EXPECT_EQ(chunkErrorOf([&] { source.download(gone, 0, staging.path() / "a"); }),
              BackupChunkError::Code::sourceChanged);
    // The photo has one resource, so 0 is its only valid index. A negative index and one past the
    // end are reported with the same code as a missing item.
    for (int64_t index : {int64_t{-1}, int64_t{1}, int64_t{99}})
        EXPECT_EQ(chunkErrorOf([&] { source.download(kept, index, staging.path() / "a"); }),
                  BackupChunkError::Code::sourceChanged)
            << index;

    // Only the argument's id counts: resources appended since are served from the current record.
    AssetRecord stale = kept;
    // With its resource list emptied, the argument has no index 1 at all. The download succeeds
    // only if the source looks the item up by id in its own records.
    stale.resources.clear();
    source.makeRawPair(kept.id);
    source.download(stale, 1, staging.path() / "alternate");
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "alternate"),
              crypto::sha256HexOfFile(dir.path() / "asset-001.jpg"));

    // A media file that disappeared from the folder fails with the file-system error.
    std::filesystem::remove(dir.path() / "asset-002.jpg");
    try {
        source.download(byID(larger, "FIXTURE-002/L0/001"), 0, staging.path() / "b");
        ADD_FAILURE() << "no error";
    } catch (const FileReadError& e) {
        EXPECT_EQ(e.errorNumber(), ENOENT);
    }

    // An existing destination is left untouched.
    test::TempDir other;
    std::ofstream(other.path() / "taken") << "keep me";
    try {
        source.download(kept, 0, other.path() / "taken");
        ADD_FAILURE() << "no error";
    } catch (const FileWriteError& e) {
        EXPECT_EQ(e.errorNumber(), EEXIST);
    }
    EXPECT_EQ(test::readFile(other.path() / "taken"), "keep me");

    // Only the alternate was delivered. The six failed attempts, for the missing item, three bad
    // indexes, the lost file and the taken target, are not counted.
    EXPECT_EQ(source.downloadCount(), 1);
    EXPECT_EQ(folderNames(staging.path()), std::vector<std::string>{"alternate"});
    EXPECT_EQ(folderNames(other.path()), std::vector<std::string>{"taken"});
}

TEST(FixturePhotoSource, DownloadsWaitTheDelayAndCancellationLeavesNothingBehind) {
    test::TempDir dir, staging;
    // Draws the photo once, so that the libraries built below start from a folder that already
    // holds it.
    FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 1, 0, 0);
    const std::string id = "FIXTURE-000/L0/001";

    FixturePhotoSource slow(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 1, 0, 0, 120ms);
    const auto record = slow.allRecords().at(0);
    const auto started = std::chrono::steady_clock::now();
    slow.download(record, 0, staging.path() / "slow");
    // Checks only the lower limit, since a busy machine can make the download longer but not
    // shorter than the delay. The steady clock is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 120ms);
    EXPECT_EQ(slow.downloadCount(), 1);

    // The wait holds no lock and the item is looked up after it: a resource
    // added while the download waits is found.
    FixturePhotoSource waiting(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 1, 0, 0, 1s);
    // Index 1 does not exist when this download starts. If the lookup came before the wait, it
    // would fail as a changed source; if the wait held a lock, `makeRawPair` could not add the
    // resource in time.
    std::thread downloader([&] { waiting.download(record, 1, staging.path() / "late"); });
    std::this_thread::sleep_for(50ms);
    waiting.makeRawPair(id);
    downloader.join();
    EXPECT_EQ(waiting.downloadCount(), 1);

    // Cancelled while waiting: ends promptly with the cancellation error.
    FixturePhotoSource stalled(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 1, 0, 0, 1h);
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        stop.request_stop();
    });
    EXPECT_THROW(stalled.download(record, 0, staging.path() / "cancelled", stop.get_token()), CancellationError);
    canceller.join();

    // Cancelled before the copy starts.
    FixturePhotoSource quick(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 1, 0, 0);
    quick.makeEdited(id, false, true);
    std::stop_source stopped;
    stopped.request_stop();
    // Stop is requested before the calls and there is no delay, so the check must also come before
    // writing. Index 0 is copied from the photo file, while index 1 is added by `makeEdited`, so
    // both ways of producing bytes are covered.
    EXPECT_THROW(quick.download(record, 0, staging.path() / "copy", stopped.get_token()), CancellationError);
    EXPECT_THROW(quick.download(record, 1, staging.path() / "recipe", stopped.get_token()), CancellationError);

    EXPECT_EQ(stalled.downloadCount(), 0);
    EXPECT_EQ(quick.downloadCount(), 0);
    EXPECT_EQ(folderNames(staging.path()), (std::vector<std::string>{"late", "slow"}));
}

TEST(FixturePhotoSource, PairedVideosShareOneMotionClipDrawnOnce) {
    test::TempDir dir, staging;
    FixturePhotoSource source(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 2, 0, 0);
    const std::string a = "FIXTURE-000/L0/001", b = "FIXTURE-001/L0/001";
    source.makeLivePhoto(a);
    source.makeLivePhoto(b);
    const auto records = source.allRecords();
    // Marking photos as live only adds a resource to their records. The clip must not exist until
    // one of the downloads below needs it.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "live-motion.mov"));

    // Two first needs at once draw the clip once; both get its bytes.
    std::thread other([&] { source.download(byID(records, a), 1, staging.path() / "a.mov"); });
    source.download(byID(records, b), 1, staging.path() / "b.mov");
    // The join must come before the clip and a.mov are examined, since the other thread may still
    // be writing until then.
    other.join();
    const auto clip = dir.path() / "live-motion.mov";
    const ino_t inode = inodeOf(clip);
    const std::string digest = crypto::sha256HexOfFile(clip);
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "a.mov"), digest);
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "b.mov"), digest);

    source.download(byID(records, a), 1, staging.path() / "again.mov");
    EXPECT_EQ(inodeOf(clip), inode);
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "again.mov"), digest);
    // Counts completed downloads and not drawings: three so far, although the clip was drawn once.
    EXPECT_EQ(source.downloadCount(), 3);

    // A library built later over the folder reuses the clip already there.
    FixturePhotoSource later(test::systemFiles(), test::systemIdentifiers(), libraryID, dir.path(), 2, 0, 0);
    later.makeLivePhoto(a);
    later.download(byID(later.allRecords(), a), 1, staging.path() / "later.mov");
    EXPECT_EQ(inodeOf(clip), inode);
    EXPECT_EQ(crypto::sha256HexOfFile(staging.path() / "later.mov"), digest);
}
