/*
 * Runs the backup source against a fake photo library whose items, albums and access status are
 * edited in place. The fixture's items sit at month boundaries, and the tests query them by month,
 * by id and as undated, comparing ids, details, albums, files and sizes. Details come from a
 * separate database that some tests build inside a library package, its rows matched to items by
 * id. The source keeps state between calls: the chosen library and the cached albums last until
 * they are replaced or dropped.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"

#include "FakePhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PhotoAccess/PhotoDatabaseBuilder.h"
#include "TestSupport.h"

#include "PhotoAccess/PhotoAccessTestSupport.h"
#include "CatalogTestSupport.h"
#include <gtest/gtest.h>
#include <set>

using namespace pelorin;
using test::libraryID;
using test::NoSpaceInfo;
using photos::FakePhotoLibrary;
using photos::PhotoAsset;

namespace {

constexpr double kJan = 1'704'067'200; // 2024-01-01 00:00:00 UTC
constexpr double kFeb = 1'706'745'600; // 2024-02-01
constexpr double kMar = 1'709'251'200; // 2024-03-01

// Creation and modification date are the same, so a database row whose modified time is kJan
// matches an item created at kJan.
PhotoAsset sourceItem(const std::string& uuid, std::optional<double> created) {
    PhotoAsset a;
    // The database knows an item only by the part before the first slash: "JAN-FIRST" there is
    // "JAN-FIRST/L0/001" here.
    a.localIdentifier = uuid + "/L0/001";
    a.mediaType = photos::MediaType::image;
    a.creationDate = created;
    a.modificationDate = created;
    return a;
}

FakePhotoLibrary::Resource jpeg(const std::string& name) {
    FakePhotoLibrary::Resource r;
    r.resource.type = 1;
    r.resource.originalFilename = name;
    r.bytes = "jpeg";
    return r;
}

std::vector<std::string> ids(const std::vector<AssetRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

class BackupSourceTest : public ::testing::Test {
protected:
    FakePhotoLibrary library;
    test::TempDir dir;
    ScriptedWallClock clock;
    NoSpaceInfo space;
    // Declared last because its initialiser uses the members above. It is also destroyed first,
    // while the temporary folder still exists.
    PhotoKitBackupSource source{library,
                                {test::systemFiles(), test::systemIdentifiers(), clock, space},
                                libraryID,
                                dir.path() / "staging"};

    // Items are added in date order, with the undated one last. JAN-FIRST has to stay first, since
    // later tests edit it through items.front().
    void SetUp() override {
        library.addItem(sourceItem("JAN-FIRST", kJan), {jpeg("A.JPG")});
        PhotoAsset hidden = sourceItem("JAN-HIDDEN", kJan + 100);
        hidden.isHidden = true;
        library.addItem(hidden, {});
        PhotoAsset frame = sourceItem("JAN-BURST", kJan + 200);
        frame.burstIdentifier = "burst";
        library.addItem(frame, {});
        // One second before February, while the next item falls exactly on the boundary. Together
        // they show on which side of a month's end an item is counted.
        library.addItem(sourceItem("JAN-LAST", kFeb - 1), {});
        library.addItem(sourceItem("FEB-FIRST", kFeb), {});
        library.addItem(sourceItem("UNDATED", std::nullopt), {});
    }
};

TEST_F(BackupSourceTest, EveryOperationIsRefusedWithoutFullAccess) {
    using S = photos::AuthorizationStatus;
    // Fetched while access is still full: download needs a record, and the scan that supplies it
    // is itself one of the refused operations.
    const AssetRecord record = source.scan({"JAN-FIRST/L0/001"}).front();
    // "scan nothing" is here because an empty request could be answered without touching the
    // library. It must be refused all the same, so access is checked first.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"validate", [&] { source.validate(); }},
        {"scan", [&] { source.scan({"JAN-FIRST/L0/001"}); }},
        {"scan nothing", [&] { source.scan({}); }},
        {"download", [&] { source.download(record, 0, dir.path() / "x.jpg", {}); }},
        {"bounds", [&] { source.captureDateBounds(); }},
        {"records", [&] { source.records(Date(kJan), Date(kFeb)); }},
        {"undated", [&] { source.undatedRecords(); }},
    };
    // Limited access counts as none: a backup of only the items a person had picked would look
    // complete without being so.
    for (const S status : {S::notDetermined, S::restricted, S::denied, S::limited}) {
        library.edit([&](FakePhotoLibrary::State& s) { s.status = status; });
        for (const auto& [name, operation] : operations) {
            try {
                operation();
                ADD_FAILURE() << name << " allowed with status " << static_cast<int>(status);
            } catch (const NativeStorageError& e) {
                EXPECT_EQ(e, NativeStorageError::sourceUnavailable(PhotoKitBackupSource::accessSentence)) << name;
            }
        }
        // The name and the identity do not depend on access, so the source can still be shown and
        // recognised.
        EXPECT_EQ(source.displayName(), "Photos library on this Mac");
        EXPECT_EQ(source.sourceLibraryID(), libraryID);
    }
    // A refused download must not have created its target file.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.jpg"));
}

TEST_F(BackupSourceTest, MonthsAreHalfOpenAndUndatedItemsComeOnlyFromTheirOwnQuery) {
    struct Case {
        // Held as functions so that each query runs inside the loop, where a mismatch is reported
        // with the name of its case.
        const char* name;
        std::function<std::vector<AssetRecord>()> query;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"January", [&] { return source.records(Date(kJan), Date(kFeb)); },
         {"JAN-FIRST/L0/001", "JAN-HIDDEN/L0/001", "JAN-BURST/L0/001", "JAN-LAST/L0/001"}},
        {"February", [&] { return source.records(Date(kFeb), Date(kMar)); }, {"FEB-FIRST/L0/001"}},
        {"an empty range", [&] { return source.records(Date(kFeb), Date(kFeb)); }, {}},
        {"undated", [&] { return source.undatedRecords(); }, {"UNDATED/L0/001"}},
        {"scan", [&] { return source.scan({"UNDATED/L0/001", "GONE/L0/001", "FEB-FIRST/L0/001"}); },
         {"UNDATED/L0/001", "FEB-FIRST/L0/001"}},
        {"scan nothing", [&] { return source.scan({}); }, {}},
    };
    // Order counts here. The scan case expects UNDATED before FEB-FIRST, although it was added
    // later and its id sorts after; GONE matches no item and is dropped without an error.
    for (const Case& c : cases) EXPECT_EQ(ids(c.query()), c.expected) << c.name;
    // Unlike the month queries, this range includes its end: kFeb is the date of the newest dated
    // item. The undated item does not affect it.
    EXPECT_EQ(source.captureDateBounds(), (ClosedDateRange{Date(kJan), Date(kFeb)}));
}

TEST(PhotoKitBackupSourceBounds, OnlyDatedItemsCount) {
    struct Case {
        std::vector<std::optional<double>> dates;
        std::optional<ClosedDateRange> expected;
    };
    // No dated item gives no range at all, and a single one gives a range whose ends are equal.
    // The last case is out of order, so the first and last items added cannot simply be taken as
    // the ends.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{kFeb, std::nullopt}, ClosedDateRange{Date(kFeb), Date(kFeb)}},
        {{kMar, kJan, std::nullopt, kFeb}, ClosedDateRange{Date(kJan), Date(kMar)}},
    };
    for (const Case& c : cases) {
        FakePhotoLibrary library;
        int n = 0;
        for (const auto& d : c.dates) library.addItem(sourceItem("I" + std::to_string(n++), d), {});
        ScriptedWallClock clock;
        NoSpaceInfo space;
        PhotoKitBackupSource source(library, {test::systemFiles(), test::systemIdentifiers(), clock, space}, libraryID,
                                    std::nullopt);
        EXPECT_EQ(source.captureDateBounds(), c.expected) << c.dates.size();
    }
}

TEST_F(BackupSourceTest, RecordsCarryDetailsFromTheChosenLibraryOrSayWhyNot) {
    // Scans afresh at each call, so every check below sees the state the source is in at that
    // moment.
    const auto reasonOf = [&] { return source.scan({"JAN-FIRST/L0/001"}).front().photosDetails->reason; };
    EXPECT_EQ(reasonOf(), PhotoKitBackupSource::chooseLibraryReason);

    const auto package = dir.path() / "Library.photoslibrary";
    source.setPhotosLibrary(package);
    // The package does not exist on disk yet, so this reason differs from the one given when no
    // library has been chosen.
    EXPECT_EQ(reasonOf(), PhotosDatabaseDetailsService::noAccessReason);

    std::filesystem::create_directories(package / "database");
    {
        // The block closes the builder's connection before the source reads the file.
        test::PhotoDatabaseBuilder builder(PhotosDatabaseDetailsService::databaseOf(package), {});
        builder.add({.uuid = "JAN-FIRST", .modified = kJan, .title = "New Year", .keywords = {"fireworks"}});
    }
    // The library is not chosen again, so the service that has just reported no access must look
    // anew and find the database now that it is there.
    const auto records = source.records(Date(kJan), Date(kFeb));
    EXPECT_EQ(records[0].title, "New Year");
    EXPECT_EQ(records[0].keywords, std::vector<std::string>{"fireworks"});
    // The second record is JAN-HIDDEN, which has no row in the database. An item without details
    // is still returned, with the reason in their place.
    EXPECT_EQ(records[1].photosDetails->reason, PhotosDatabaseDetailsReader::notFoundReason);
    // The details were read through a private copy, which stays in the staging folder while its
    // service is in use.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "staging"), {}), 1);

    source.setPhotosLibrary(std::nullopt);
    EXPECT_EQ(reasonOf(), PhotoKitBackupSource::chooseLibraryReason);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "staging"), {}), 0)
        << "the replaced service's copy is discarded";
}

// A comparable record leaves out the details but must still answer whether an item has changed.
// Each pair runs the full query and its lighter twin on the same items.
TEST_F(BackupSourceTest, ComparableRecordsAreTheRecordsWithoutReadingTheDetails) {
    const auto package = dir.path() / "Library.photoslibrary";
    std::filesystem::create_directories(package / "database");
    {
        test::PhotoDatabaseBuilder builder(PhotosDatabaseDetailsService::databaseOf(package), {});
        builder.add({.uuid = "JAN-FIRST", .modified = kJan, .title = "New Year", .keywords = {"fireworks"}});
    }
    source.setPhotosLibrary(package);
    const std::vector<std::pair<std::vector<AssetRecord>, std::vector<AssetRecord>>> pairs{
        {source.records(Date(kJan), Date(kFeb)), source.comparableRecords(Date(kJan), Date(kFeb))},
        {source.undatedRecords(), source.comparableUndatedRecords()},
        {source.scan({"JAN-FIRST/L0/001", "UNDATED/L0/001", "GONE/L0/001"}),
         source.scanComparable({"JAN-FIRST/L0/001", "UNDATED/L0/001", "GONE/L0/001"})}};
    for (const auto& [full, comparable] : pairs) {
        // Fatal on purpose: the loop below indexes both lists with one counter.
        ASSERT_EQ(ids(comparable), ids(full));
        for (size_t i = 0; i < full.size(); ++i) {
            EXPECT_TRUE(full[i].photosDetails);
            EXPECT_FALSE(comparable[i].photosDetails) << comparable[i].id;
            // The full record has a title and keywords that the comparable one lacks, so this
            // comparison must not count details as a change.
            EXPECT_TRUE(BackupChunk::sameSource(full[i], comparable[i])) << comparable[i].id;
            EXPECT_EQ(comparable[i].resources, full[i].resources) << comparable[i].id;
        }
    }
    EXPECT_EQ(pairs[0].first[0].title, "New Year");
    // The title exists only in the details database, so its absence here shows that the database
    // was not consulted.
    EXPECT_EQ(pairs[0].second[0].title, std::nullopt);
    EXPECT_EQ(pairs[2].second.size(), 2u) << "an item gone is left out";

    // An item edited since is seen as changed, as the full scan sees it.
    library.edit([&](FakePhotoLibrary::State& s) { s.items.front().asset.modificationDate = kJan + 60; });
    const AssetRecord edited = source.scanComparable({"JAN-FIRST/L0/001"}).at(0);
    EXPECT_FALSE(BackupChunk::sameSource(pairs[0].first[0], edited));
    // The new full scan carries the new date too, so the two forms agree again.
    EXPECT_TRUE(BackupChunk::sameSource(source.scan({"JAN-FIRST/L0/001"}).at(0), edited));

    library.edit([&](FakePhotoLibrary::State& s) { s.status = photos::AuthorizationStatus::denied; });
    EXPECT_THROW(source.comparableRecords(Date(kJan), Date(kFeb)), NativeStorageError);
    EXPECT_THROW(source.comparableUndatedRecords(), NativeStorageError);
    EXPECT_THROW(source.scanComparable({"JAN-FIRST/L0/001"}), NativeStorageError);
}

TEST_F(BackupSourceTest, AnAlbumMadeAfterTheFirstQueryAppearsOnlyAfterTheCacheIsDropped) {
    // The first call makes the source read the albums, and the second must still answer from that
    // reading although the library now has one.
    const auto albumsOf = [&] { return source.scan({"FEB-FIRST/L0/001"}).front().albums; };
    EXPECT_TRUE(albumsOf().empty());
    library.edit([](FakePhotoLibrary::State& s) {
        s.collections.push_back({{"AL", photos::PhotoCollection::Kind::album, "Winter"}, "", {"FEB-FIRST/L0/001"}});
    });
    EXPECT_TRUE(albumsOf().empty());
    source.invalidateAlbumCache();
    EXPECT_EQ(albumsOf(), std::vector<std::string>{"Winter"});
}

TEST_F(BackupSourceTest, AMonthOfManyItemsComesBackInOrderEachWithItsOwnFilesAndAlbums) {
    // Enough items that a month's records are built on several threads.
    constexpr int count = 400;
    std::set<std::string> wanted;
    for (int n = 0; n < count; ++n) {
        FakePhotoLibrary::Resource file = jpeg("IMG_" + std::to_string(n) + ".JPG");
        // Sizes start at 1 because a hint of 0 is treated as no hint, which would leave the first
        // item without a size.
        file.resource.fileSize = n + 1;
        // One second apart, from kFeb + 10 to kFeb + 409, so all of them fall in February, after
        // FEB-FIRST, and their numbers follow their dates.
        const PhotoAsset item = sourceItem("MANY-" + std::to_string(n), kFeb + 10 + n);
        library.addItem(item, {file});
        wanted.insert(item.localIdentifier);
    }
    library.edit([](FakePhotoLibrary::State& s) {
        photos::PhotoCollection album{"AL", photos::PhotoCollection::Kind::album, "Every seventh"};
        std::vector<std::string> members;
        // Numbers 0, 7, 14 up to 399, which makes 58 members. Neighbouring items differ in
        // membership, so albums handed to the wrong record would show.
        for (int n = 0; n < count; n += 7) members.push_back("MANY-" + std::to_string(n) + "/L0/001");
        s.collections.push_back({album, "", members});
    });
    source.invalidateAlbumCache();

    // FEB-FIRST lies in the same month and would shift every index by one, so it is filtered out
    // here.
    const auto many = [](std::vector<AssetRecord> records) {
        std::erase_if(records, [](const AssetRecord& r) { return !r.id.starts_with("MANY-"); });
        return records;
    };
    const std::vector<std::pair<const char*, std::vector<AssetRecord>>> queries = {
        {"month", many(source.records(Date(kFeb), Date(kMar)))},
        {"comparable month", many(source.comparableRecords(Date(kFeb), Date(kMar)))},
        {"scan", many(source.scan(wanted))},
        {"comparable scan", many(source.scanComparable(wanted))},
    };
    for (const auto& [name, records] : queries) {
        // Fatal, because the loop below indexes up to count.
        ASSERT_EQ(records.size(), static_cast<size_t>(count)) << name;
        // The scans come in the library's order, which is the items' dates' here too.
        for (int n = 0; n < count; ++n) {
            const AssetRecord& r = records[static_cast<size_t>(n)];
            const std::string number = std::to_string(n);
            // The wanted ids are a sorted set, in which MANY-10 comes before MANY-2. Numeric order
            // here shows that the results do not simply follow the set.
            ASSERT_EQ(r.id, "MANY-" + number + "/L0/001") << name;
            ASSERT_EQ(r.creationDate, Date(kFeb + 10 + n)) << name;
            ASSERT_EQ(r.resources.size(), 1u) << name << " " << r.id;
            EXPECT_EQ(r.resources[0].originalFilename, "IMG_" + number + ".JPG") << name;
            EXPECT_EQ(r.resources[0].byteSize, n + 1) << name;
            EXPECT_EQ(r.albums, n % 7 == 0 ? std::vector<std::string>{"Every seventh"} : std::vector<std::string>{})
                << name << " " << r.id;
        }
    }
}

TEST_F(BackupSourceTest, DownloadWritesTheRecordsResourceOrNamesTheItemThatLostIt) {
    const AssetRecord record = source.scan({"JAN-FIRST/L0/001"}).front();
    source.download(record, 0, dir.path() / "a.jpg", {});
    EXPECT_EQ(test::readFile(dir.path() / "a.jpg"), "jpeg");

    // The record still names A.JPG while the item now holds only B.JPG. The item itself remains,
    // but the recorded file cannot be found, and that is reported as a missing item.
    library.edit([](FakePhotoLibrary::State& s) { s.items.front().resources.front().resource.originalFilename = "B.JPG"; });
    try {
        source.download(record, 0, dir.path() / "b.jpg", {});
        ADD_FAILURE() << "no error";
    } catch (const PhotoKitSource::SourceError& e) {
        EXPECT_EQ(e.kind(), PhotoKitSource::SourceError::Kind::assetMissing);
        EXPECT_EQ(std::string(e.what()), "Photo JAN-FIRST/L0/001 is no longer in your library.");
    }
}

TEST_F(BackupSourceTest, EveryResourceCarriesTheLibrarysSizeHintSoSpaceCanBeCheckedBeforeADownload) {
    FakePhotoLibrary::Resource still = jpeg("IMG_7.JPG");
    still.resource.fileSize = 4'200'000;
    FakePhotoLibrary::Resource movie = jpeg("IMG_7.MOV");
    movie.resource.type = 9;
    // Above 4'294'967'295, so a size narrowed to 32 bits anywhere on the way would come back as a
    // different number.
    movie.resource.fileSize = 9'000'000'000; // past 32 bits
    FakePhotoLibrary::Resource unknown = jpeg("IMG_7.AAE");
    unknown.resource.type = 7; // no hint at all
    FakePhotoLibrary::Resource zero = jpeg("IMG_E7.JPG");
    zero.resource.type = 5;
    zero.resource.fileSize = 0; // a hint of nothing is no hint
    library.addItem(sourceItem("SIZED", kJan + 300), {still, movie, unknown, zero});

    // In the order in which the resources were added. The third has no hint and the fourth a hint
    // of 0, and both must read as unknown, so that no space check counts them as known to be
    // empty.
    const std::vector<std::optional<int64_t>> expected = {4'200'000, 9'000'000'000, std::nullopt, std::nullopt};
    const auto hints = [](const AssetRecord& r) {
        std::vector<std::optional<int64_t>> out;
        for (const ResourceFile& f : r.resources) out.push_back(f.byteSize);
        return out;
    };
    EXPECT_EQ(hints(source.scan({"SIZED/L0/001"}).at(0)), expected);
    const auto month = source.records(Date(kJan), Date(kFeb));
    // Found by id and not by index, because the item falls between the fixture's January items.
    const auto sized = std::find_if(month.begin(), month.end(), [](const AssetRecord& r) { return r.id == "SIZED/L0/001"; });
    ASSERT_NE(sized, month.end());
    // The month query must give the same sizes as the scan by id, so it does not matter which of
    // the two a caller takes them from.
    EXPECT_EQ(hints(*sized), expected) << "month query";
}

} // namespace
