// Adopting an older single-folder backup in place: the proved items become
// completed month chunks whose receipts point at the files where they lie,
// nothing of the old backup is copied or changed, items that no longer match
// stay out, paired phones stay behind, and a second adoption continues rather
// than repeats.

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/MonthFormatter.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// What a file is: its inode and the SHA-256 of its bytes.
struct FileState {
    uint64_t inode = 0;
    std::string sha256;
    friend bool operator==(const FileState&, const FileState&) = default;
};

/// Every regular file beneath `folder` by relative path.
std::map<std::string, FileState> filesIn(const fs::path& folder) {
    std::map<std::string, FileState> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        out[fs::relative(entry.path(), folder).string()] =
            FileState{test::inodeOf(entry.path()), crypto::sha256Hex(test::readFile(entry.path()))};
    }
    return out;
}

/// The entries of `files` whose path starts with `prefix`.
std::map<std::string, FileState> startingWith(const std::map<std::string, FileState>& files,
                                              const std::string& prefix) {
    std::map<std::string, FileState> out;
    for (const auto& [path, state] : files)
        if (path.starts_with(prefix)) out.emplace(path, state);
    return out;
}

const std::vector<std::string> kSixIDs{"FIXTURE-000/L0/001", "FIXTURE-001/L0/001", "FIXTURE-002/L0/001",
                                       "FIXTURE-003/L0/001", "FIXTURE-004/L0/001", "FIXTURE-005/L0/001"};

class LegacyImportTest : public ::testing::Test {
protected:
    /// 96 dated photos half a month apart: the first six fill January,
    /// February and March 2021 with two each.
    static void SetUpTestSuite() {
        fixtureFolder_ = new test::TempDir();
        library_ = new FixturePhotoSource(test::systemFiles(), test::systemIdentifiers(), test::libraryID,
                                          fixtureFolder_->path(), 96, 0, 0);
    }
    static void TearDownTestSuite() {
        delete library_;
        delete fixtureFolder_;
    }

    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    FileSystem& files = test::systemFiles();
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    fs::path home = volumes.mountPoint("A") / "home";
    fs::path hubFolder = home / "Pelorin Photos" / "Library Hub";
    fs::path old = volumes.mountPoint("A") / "Drive" / "Old Backup";
    ScriptedWallClock clock;
    Calendar calendar = Calendar::gregorianUTC();

    void SetUp() override { library_->writeLegacyBackup(old, 6, clock); }

    StorageHub& hub() {
        if (!hub_) hub_ = std::make_unique<StorageHub>(hubFolder, access);
        return *hub_;
    }

    /// Changes the older backup's catalog through a handle of its own.
    Catalog olderCatalog() { return Catalog(files, old / ".pelorin/catalog.sqlite"); }

    AssetRecord olderRecord(const std::string& id) { return *olderCatalog().asset(id); }

    LegacyImportReport adopt(std::vector<std::pair<int64_t, int64_t>>* calls = nullptr, std::stop_token stop = {}) {
        return hub().importLegacyBackup(old, "Old Backup", calendar, clock,
                                        [calls](int64_t done, int64_t total) {
                                            if (calls) calls->emplace_back(done, total);
                                        },
                                        stop);
    }

    /// The adopted destination's chunks as its own catalog holds them.
    std::vector<BackupChunk> driveChunks(const UUID& destinationID) {
        return hub().openArchive(destinationID).catalog->chunks();
    }

    std::vector<std::string> stagingEntries() { return test::namesIn(hub().stagingDirectory()); }

    static LegacyImportReport report(const UUID& destination, int64_t legacy, int64_t imported, int64_t chunks,
                                     int64_t unverified, int64_t mismatch, int64_t stored) {
        LegacyImportReport r(destination);
        r.legacyAssets = legacy;
        r.importedAssets = imported;
        r.importedChunks = chunks;
        r.skippedUnverified = unverified;
        r.skippedMismatch = mismatch;
        r.alreadyStored = stored;
        return r;
    }

    std::unique_ptr<StorageHub> hub_;

private:
    static test::TempDir* fixtureFolder_;
    static FixturePhotoSource* library_;
};

test::TempDir* LegacyImportTest::fixtureFolder_ = nullptr;
FixturePhotoSource* LegacyImportTest::library_ = nullptr;

TEST_F(LegacyImportTest, AdoptsThreeMonthsInPlaceWithoutCopyingAByte) {
    const auto before = filesIn(old);
    std::vector<std::pair<int64_t, int64_t>> calls;
    const LegacyImportReport result = adopt(&calls);
    const UUID destination = result.destinationID;

    EXPECT_EQ(result, report(destination, 6, 6, 3, 0, 0, 0));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{2, 6}, {4, 6}, {6, 6}}));
    EXPECT_EQ(hub().legacyImportDestination(old), destination);
    EXPECT_EQ(hub().location(destination).name, "Old Backup");
    EXPECT_TRUE(stagingEntries().empty());

    // The old files keep their inodes and bytes, the older catalog is as it
    // was, and every file added belongs to the destination archive.
    const auto after = filesIn(old);
    EXPECT_EQ(startingWith(after, "Library/"), startingWith(before, "Library/"));
    EXPECT_EQ(after.at(".pelorin/catalog.sqlite"), before.at(".pelorin/catalog.sqlite"));
    for (const auto& [path, state] : after) {
        if (before.contains(path)) continue;
        EXPECT_TRUE(path == ArchiveRoot::markerName || path.starts_with(".pelorin/archive.sqlite") ||
                    path.starts_with("metadata/") || path.starts_with("chunks/"))
            << path;
    }

    // One chunk per month, named by the month, over its whole days.
    const MonthFormatter titles(calendar.timeZone(), MonthFormatter::currentLocale());
    const std::vector<BackupChunk> chunks = driveChunks(destination);
    ASSERT_EQ(chunks.size(), 3u);
    std::map<std::string, std::vector<std::string>> membersByMonth;
    for (const BackupChunk& chunk : chunks) {
        EXPECT_EQ(chunk.state(), BackupChunk::State::complete);
        EXPECT_EQ(chunk.schemaVersion(), 2);
        ASSERT_TRUE(chunk.selection().start());
        const Date start = *chunk.selection().start();
        EXPECT_EQ(chunk.name(), "Imported backup \u00B7 " + titles.title(start));
        EXPECT_EQ(chunk.selection(),
                  BackupSelection::days(start, calendar.addingMonths(1, start)->adding(-1), calendar, false));
        EXPECT_EQ(hub().catalog().chunk(chunk.id()), chunk);
        EXPECT_TRUE(fs::is_regular_file(old / "chunks" / chunk.id().uuidString() /
                                        (std::to_string(chunk.revision()) + ".json")));
        ASSERT_TRUE(chunk.metadataSnapshot());
        const fs::path snapshot = old / chunk.metadataSnapshot()->relativePath();
        EXPECT_TRUE(chunk.metadataSnapshot()->relativePath().starts_with("metadata/" + chunk.id().uuidString() +
                                                                          "/legacy-import-"));
        EXPECT_EQ(chunk.metadataSnapshot()->sha256(), crypto::sha256Hex(test::readFile(snapshot)));
        for (const AssetRecord& member : chunk.members()) membersByMonth[titles.key(start)].push_back(member.id);

        // The hub finds every item in place, in this chunk at its last revision.
        for (const auto& [id, receipt] : chunk.receipts()) {
            const auto replicas = hub().catalog().replicas(id, hub().sourceLibraryID(), 10);
            ASSERT_EQ(replicas.size(), 1u) << id;
            EXPECT_EQ(replicas[0].chunkID, chunk.id());
            EXPECT_EQ(replicas[0].revision, chunk.revision());
            EXPECT_EQ(replicas[0].resource.relativePath, olderRecord(id).resources[0].relativePath);
        }
    }
    EXPECT_EQ(membersByMonth, (std::map<std::string, std::vector<std::string>>{
                                  {"2021-01", {kSixIDs[0], kSixIDs[1]}},
                                  {"2021-02", {kSixIDs[2], kSixIDs[3]}},
                                  {"2021-03", {kSixIDs[4], kSixIDs[5]}}}));

    std::vector<AssetRecord> records;
    for (const std::string& id : kSixIDs) records.push_back(olderRecord(id));
    EXPECT_EQ(hub().storedOnDestination(records, destination).size(), 6u);

    // The older installation's phone pairs again: no device came along.
    EXPECT_EQ(olderCatalog().devices().size(), 1u);
    EXPECT_TRUE(hub().catalog().devices().empty());
}

TEST_F(LegacyImportTest, ASecondAdoptionChangesNothing) {
    const UUID destination = adopt().destinationID;
    const auto drive = filesIn(old);
    const auto hubChunks = hub().catalog().chunks();

    std::vector<std::pair<int64_t, int64_t>> calls;
    EXPECT_EQ(adopt(&calls), report(destination, 6, 0, 0, 0, 0, 6));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{2, 6}, {4, 6}, {6, 6}}));
    EXPECT_EQ(hub().legacyImportDestination(old), destination);
    EXPECT_EQ(hub().catalog().chunks(), hubChunks);
    EXPECT_EQ(driveChunks(destination), hubChunks);
    auto again = filesIn(old);
    // Only the drive's own catalog may have been written (the registration
    // stores its row again).
    std::erase_if(again, [](const auto& entry) { return entry.first.starts_with(".pelorin/archive.sqlite"); });
    auto expected = drive;
    std::erase_if(expected, [](const auto& entry) { return entry.first.starts_with(".pelorin/archive.sqlite"); });
    EXPECT_EQ(again, expected);
}

// Every item is sorted into exactly one outcome. February holds items 002
// and 003; each case spoils some of them before the adoption.
TEST_F(LegacyImportTest, ItemsThatAreNotProvedOrNoLongerMatchStayOut) {
    using Spoil = std::function<void(const std::string& id)>;
    const auto changeRecord = [this](std::function<void(AssetRecord&)> change) -> Spoil {
        return [this, change](const std::string& id) {
            AssetRecord record = olderRecord(id);
            change(record);
            olderCatalog().upsert({record});
        };
    };
    const auto fileOf = [this](const std::string& id) { return old / *olderRecord(id).resources[0].relativePath; };
    struct Case {
        const char* name;
        std::vector<std::string> spoiled;
        Spoil spoil;
        int64_t unverified, mismatch, chunks;
    };
    const Case cases[] = {
        {"file edited after the proof",
         {kSixIDs[2]},
         [&](const std::string& id) {
             std::string bytes = test::readFile(fileOf(id));
             bytes[bytes.size() / 2] ^= 0x5A;
             std::ofstream(fileOf(id), std::ios::binary | std::ios::trunc) << bytes;
         },
         0, 1, 3},
        {"file gone",
         {kSixIDs[2]},
         [&](const std::string& id) { fs::remove(fileOf(id)); },
         0, 1, 3},
        {"digest recorded in upper case",
         {kSixIDs[2]},
         changeRecord([](AssetRecord& r) {
             for (char& c : *r.resources[0].sha256) c = static_cast<char>(std::toupper(c));
         }),
         0, 1, 3},
        {"not an image any more, so its metadata cannot be read",
         {kSixIDs[2]},
         [&](const std::string& id) {
             const std::string text = "no pixels here";
             fs::remove(fileOf(id));
             std::ofstream(fileOf(id), std::ios::binary) << text;
             AssetRecord record = olderRecord(id);
             record.resources[0].byteSize = static_cast<int64_t>(text.size());
             record.resources[0].sha256 = crypto::sha256Hex(text);
             record.resources[0].embeddedMetadata.reset();
             olderCatalog().upsert({record});
         },
         0, 1, 3},
        {"export never verified",
         {kSixIDs[2]},
         [this](const std::string& id) {
             olderCatalog().save(ExportJob{id, ExportState::pending, 0, std::nullopt, std::nullopt});
         },
         1, 0, 3},
        {"no photo-library metadata", {kSixIDs[2]}, changeRecord([](AssetRecord& r) { r.photoKitMetadata.reset(); }),
         1, 0, 3},
        {"no byte size", {kSixIDs[2]}, changeRecord([](AssetRecord& r) { r.resources[0].byteSize.reset(); }), 1, 0, 3},
        {"path leaving the folder",
         {kSixIDs[2]},
         changeRecord([](AssetRecord& r) { r.resources[0].relativePath = "../Elsewhere/IMG_1002.JPG"; }),
         1, 0, 3},
        {"short digest",
         {kSixIDs[2]},
         changeRecord([](AssetRecord& r) { r.resources[0].sha256->pop_back(); }),
         1, 0, 3},
        // A month whose candidates all fail takes no chunk and writes nothing.
        {"whole month edited",
         {kSixIDs[2], kSixIDs[3]},
         [&](const std::string& id) {
             std::ofstream(fileOf(id), std::ios::binary | std::ios::app) << "appended";
         },
         0, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh older backup and hub for every case.
        const std::string tag = std::to_string(&c - cases);
        old = volumes.mountPoint("A") / ("Drive " + tag);
        hubFolder = home / ("Hub " + tag);
        hub_.reset();
        SetUp();
        for (const std::string& id : c.spoiled) c.spoil(id);
        const auto spoiledFiles = startingWith(filesIn(old), "Library/");

        const LegacyImportReport result = adopt();
        const int64_t skipped = c.unverified + c.mismatch;
        EXPECT_EQ(result, report(result.destinationID, 6, 6 - skipped, c.chunks, c.unverified, c.mismatch, 0));
        std::set<std::string> members;
        for (const BackupChunk& chunk : driveChunks(result.destinationID))
            for (const AssetRecord& member : chunk.members()) members.insert(member.id);
        for (const std::string& id : c.spoiled) EXPECT_FALSE(members.contains(id)) << id;
        EXPECT_EQ(static_cast<int64_t>(members.size()), 6 - skipped);
        EXPECT_EQ(startingWith(filesIn(old), "Library/"), spoiledFiles);
        EXPECT_EQ(fs::exists(old / "metadata") ? std::distance(fs::directory_iterator(old / "metadata"), {}) : 0,
                  c.chunks);
    }
}

TEST_F(LegacyImportTest, AReadableImageWithoutEmbeddedMetadataGainsIt) {
    AssetRecord record = olderRecord(kSixIDs[2]);
    record.resources[0].embeddedMetadata.reset();
    olderCatalog().upsert({record});

    const LegacyImportReport result = adopt();
    EXPECT_EQ(result, report(result.destinationID, 6, 6, 3, 0, 0, 0));
    for (const BackupChunk& chunk : driveChunks(result.destinationID)) {
        for (const AssetRecord& member : chunk.members()) {
            if (member.id != kSixIDs[2]) continue;
            const auto& metadata = member.resources[0].embeddedMetadata;
            ASSERT_TRUE(metadata && metadata->objectValue());
            EXPECT_NE(*metadata, MetadataValue::object({{"fixture", MetadataValue::boolean(true)}}));
            EXPECT_EQ(chunk.receipts().at(member.id).resources[0].embeddedMetadata, metadata);
        }
    }
}

TEST_F(LegacyImportTest, UndatedItemsFormTheLastGroup) {
    AssetRecord record = olderRecord(kSixIDs[1]);
    record.creationDate.reset();
    olderCatalog().upsert({record});

    std::vector<std::pair<int64_t, int64_t>> calls;
    const LegacyImportReport result = adopt(&calls);
    EXPECT_EQ(result, report(result.destinationID, 6, 6, 4, 0, 0, 0));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{1, 6}, {3, 6}, {5, 6}, {6, 6}}));
    int undatedChunks = 0;
    for (const BackupChunk& chunk : driveChunks(result.destinationID)) {
        if (chunk.name() != "Imported backup \u00B7 Undated") continue;
        ++undatedChunks;
        EXPECT_EQ(chunk.selection(), BackupSelection::all());
        ASSERT_EQ(chunk.members().size(), 1u);
        EXPECT_EQ(chunk.members()[0].id, kSixIDs[1]);
    }
    EXPECT_EQ(undatedChunks, 1);
}

// The last changes of the older catalog may still sit in its write-ahead log:
// they are read, and neither file is changed.
TEST_F(LegacyImportTest, ChangesStillInTheOlderCatalogsLogAreSeen) {
    Catalog open = olderCatalog();  // held open, so nothing is checkpointed
    open.save(ExportJob{kSixIDs[0], ExportState::failed, 1, std::string("gone"), std::nullopt});
    ASSERT_TRUE(fs::exists(old / ".pelorin/catalog.sqlite-wal"));
    const auto before = startingWith(filesIn(old), ".pelorin/catalog.sqlite");

    const LegacyImportReport result = adopt();
    EXPECT_EQ(result, report(result.destinationID, 6, 5, 3, 1, 0, 0));
    const auto after = startingWith(filesIn(old), ".pelorin/catalog.sqlite");
    EXPECT_EQ(after.at(".pelorin/catalog.sqlite"), before.at(".pelorin/catalog.sqlite"));
    EXPECT_EQ(after.at(".pelorin/catalog.sqlite-wal"), before.at(".pelorin/catalog.sqlite-wal"));
}

TEST_F(LegacyImportTest, ACancelledAdoptionKeepsItsFinishedMonthsAndTheNextOneCompletes) {
    std::stop_source stop;
    int calls = 0;
    EXPECT_THROW(hub().importLegacyBackup(old, "Old Backup", calendar, clock,
                                          [&](int64_t, int64_t) {
                                              if (++calls == 1) stop.request_stop();
                                          },
                                          stop.get_token()),
                 CancellationError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(hub().legacyImportDestination(old), std::nullopt);
    EXPECT_TRUE(stagingEntries().empty());
    const std::vector<StorageLocation> registered = hub().destinations();
    ASSERT_EQ(registered.size(), 1u);
    const UUID destination = registered[0].root.identity.destinationID;
    ASSERT_EQ(driveChunks(destination).size(), 1u);
    EXPECT_EQ(hub().catalog().chunks().size(), 1u);

    EXPECT_EQ(adopt(), report(destination, 6, 4, 2, 0, 0, 2));
    EXPECT_EQ(hub().legacyImportDestination(old), destination);
    EXPECT_EQ(driveChunks(destination).size(), 3u);
}

// February's second item no longer decodes: January is adopted, and the
// refusal says what the adoption had already added to the folder, which
// stays and is found again by the next adoption.
TEST_F(LegacyImportTest, AnAdoptionRefusedAfterItsFirstMonthSaysWhatItAdded) {
    {
        SQLiteDatabase raw(old / ".pelorin/catalog.sqlite", SQLiteDatabase::Options{.untrustedFile = false});
        raw.execute("UPDATE asset SET record = '{\"id\": 3}' WHERE id = '" + kSixIDs[3] + "'");
    }
    const auto before = filesIn(old);
    std::string sentence;
    try {
        adopt();
        ADD_FAILURE() << "a folder with a damaged record was adopted";
    } catch (const RefusedInputError& e) {
        sentence = e.what();
    }
    EXPECT_EQ(sentence, "The older backup in “" + old.string() +
                            "” can't be adopted: its catalog holds damaged or oversized records. Its photos and "
                            "older catalog were not changed; Pelorin Photos had added its identity marker and "
                            "catalog to it, and the backup records of the 1 month adopted so far.");

    const std::vector<StorageLocation> registered = hub().destinations();
    ASSERT_EQ(registered.size(), 1u);
    ASSERT_EQ(driveChunks(registered[0].root.identity.destinationID).size(), 1u);
    const auto after = filesIn(old);
    EXPECT_EQ(startingWith(after, "Library/"), startingWith(before, "Library/"));
    EXPECT_EQ(after.at(".pelorin/catalog.sqlite"), before.at(".pelorin/catalog.sqlite"));
    EXPECT_TRUE(after.contains(ArchiveRoot::markerName));
    EXPECT_EQ(startingWith(after, "chunks/").size(), 1u);
    EXPECT_EQ(startingWith(after, "metadata/").size(), 1u);
    EXPECT_EQ(hub().legacyImportDestination(old), std::nullopt);
}

// Refused at its first month, an adoption has added only what the
// registration writes.
TEST_F(LegacyImportTest, AnAdoptionRefusedAtItsFirstMonthSaysItAddedOnlyItsMarkerAndCatalog) {
    {
        SQLiteDatabase raw(old / ".pelorin/catalog.sqlite", SQLiteDatabase::Options{.untrustedFile = false});
        raw.execute("UPDATE asset SET record = '[' WHERE id = '" + kSixIDs[0] + "'");
    }
    try {
        adopt();
        ADD_FAILURE() << "a folder with a damaged record was adopted";
    } catch (const RefusedInputError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The older backup in “" + old.string() +
                      "” can't be adopted: its catalog holds damaged or oversized records. Its photos and older "
                      "catalog were not changed; Pelorin Photos had added only its identity marker and catalog "
                      "to it.");
    }
    EXPECT_TRUE(fs::exists(old / ArchiveRoot::markerName));
    EXPECT_FALSE(fs::exists(old / "chunks"));
}

TEST_F(LegacyImportTest, AFolderReachedThroughALinkIsRecordedByItsResolvedPath) {
    fs::create_directories(home);
    const fs::path link = home / "Backup Link";
    fs::create_directory_symlink(old, link);
    const UUID destination =
        hub().importLegacyBackup(link, "Old Backup", calendar, clock, nullptr).destinationID;
    EXPECT_EQ(hub().legacyImportDestination(link), destination);
    EXPECT_EQ(hub().legacyImportDestination(old), destination);
    EXPECT_EQ(hub().legacyImportDestination(home), std::nullopt);
}

TEST_F(LegacyImportTest, FoldersThatAreNotOlderBackupsAreRefusedBeforeAnythingIsRegistered) {
    const fs::path plain = volumes.mountPoint("A") / "Plain";
    fs::create_directories(plain);
    EXPECT_FALSE(StorageHub::isLegacyBackup(plain, files));
    try {
        hub().importLegacyBackup(plain, "Plain", calendar, clock, nullptr);
        ADD_FAILURE() << "a plain folder was adopted";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.code(), NativeStorageError::Code::notLegacyBackup);
    }

    // Only the name counts as the mark; the copy then fails to open.
    const fs::path fake = volumes.mountPoint("A") / "Fake";
    fs::create_directories(fake / ".pelorin");
    std::ofstream(fake / ".pelorin/catalog.sqlite") << "not a database";
    EXPECT_TRUE(StorageHub::isLegacyBackup(fake, files));
    EXPECT_ANY_THROW(hub().importLegacyBackup(fake, "Fake", calendar, clock, nullptr));

    EXPECT_TRUE(hub().destinations().empty());
    EXPECT_TRUE(stagingEntries().empty());
    EXPECT_FALSE(fs::exists(plain / ArchiveRoot::markerName));
    EXPECT_FALSE(fs::exists(fake / ArchiveRoot::markerName));
    EXPECT_EQ(test::readFile(fake / ".pelorin/catalog.sqlite"), "not a database");
}

} // namespace
} // namespace pelorin
