// The fixture library written as an older single-folder backup: the files in
// the library copy's day folders, the catalog that proves them, one paired
// phone with a fresh key, and a folder that is never written twice.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/TimeZone.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// Every file beneath `folder` (relative paths), folders left out.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

class FixtureLegacyBackupTest : public ::testing::Test {
protected:
    test::TempDir dir;
    ScriptedWallClock clock;
    fs::path root = dir.path() / "Old Backup";

    /// Fourteen dated photos (so that ids 7 and 8 sort after 011) and one
    /// undated photo.
    FixturePhotoSource& library() {
        if (!source_)
            source_.emplace(test::systemFiles(), test::systemIdentifiers(), test::libraryID, dir.path() / "fixture", 14,
                            1, 0);
        return *source_;
    }

    Catalog olderCatalog() { return Catalog(test::systemFiles(), root / ".pelorin/catalog.sqlite"); }

    /// The older catalog's item rows in id order.
    std::vector<AssetRecord> rowsByID() {
        std::vector<AssetRecord> rows = olderCatalog().allAssets(true);
        std::sort(rows.begin(), rows.end(), [](const AssetRecord& a, const AssetRecord& b) { return a.id < b.id; });
        return rows;
    }

private:
    std::optional<FixturePhotoSource> source_;
};

TEST_F(FixtureLegacyBackupTest, WritesTheFirstDatedPhotosAsVerifiedExportsWithOnePairedPhone) {
    library().writeLegacyBackup(root, 10, clock);

    Catalog catalog = olderCatalog();
    const std::vector<AssetRecord> rows = rowsByID();
    std::vector<std::string> ids;
    for (const AssetRecord& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"FIXTURE-000/L0/001", "FIXTURE-001/L0/001", "FIXTURE-002/L0/001",
                                             "FIXTURE-003/L0/001", "FIXTURE-004/L0/001", "FIXTURE-005/L0/001",
                                             "FIXTURE-006/L0/001", "FIXTURE-009/L0/001", "FIXTURE-010/L0/001",
                                             "FIXTURE-011/L0/001"}));
    EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::verified, 10}}));

    // Each row is the fixture's record with its first resource completed by
    // the file actually written, in its day folder of the item's own zone.
    const auto chicago = TimeZone::named("America/Chicago");
    std::vector<std::string> expectedFiles{".pelorin/catalog.sqlite"};
    for (const AssetRecord& row : rows) {
        AssetRecord expected;
        for (const AssetRecord& record : library().allRecords())
            if (record.id == row.id) expected = record;
        ASSERT_EQ(row.resources.size(), 1u) << row.id;
        const ResourceFile& file = row.resources[0];
        ASSERT_TRUE(file.relativePath) << row.id;
        EXPECT_TRUE(file.relativePath->starts_with("Library/" + LibraryLayout::dayFolder(row.creationDate, chicago) +
                                                   "/"))
            << *file.relativePath;
        const std::string bytes = test::readFile(root / *file.relativePath);
        EXPECT_EQ(file.byteSize, static_cast<int64_t>(bytes.size()));
        EXPECT_EQ(file.sha256, crypto::sha256Hex(bytes));
        EXPECT_EQ(file.embeddedMetadata, MetadataValue::object({{"fixture", MetadataValue::boolean(true)}}));
        expected.resources[0].relativePath = file.relativePath;
        expected.resources[0].byteSize = file.byteSize;
        expected.resources[0].sha256 = file.sha256;
        expected.resources[0].embeddedMetadata = file.embeddedMetadata;
        EXPECT_EQ(row, expected);
        expectedFiles.push_back(*file.relativePath);
    }
    const AssetRecord& first = rows.front();
    EXPECT_EQ(first.resources[0].relativePath, "Library/2021/2021-01-03/IMG_0001.JPG");
    EXPECT_EQ(first.resources[0].sha256,
              crypto::sha256Hex(test::readFile(dir.path() / "fixture" / "asset-000.jpg")));
    std::sort(expectedFiles.begin(), expectedFiles.end());
    std::vector<std::string> written = filesBelow(root);
    std::erase_if(written, [](const std::string& name) { return name.starts_with(".pelorin/catalog.sqlite-"); });
    EXPECT_EQ(written, expectedFiles);

    const std::vector<Catalog::Device> devices = catalog.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].id, "fixture-old-phone");
    EXPECT_EQ(devices[0].name, "Fixture iPhone (old pairing)");
    EXPECT_EQ(devices[0].key.size(), 32u);
    EXPECT_EQ(devices[0].pairedAt, Date::now(clock));
    EXPECT_EQ(devices[0].lastSeenAt, std::nullopt);
}

// A shipped constant key would be one secret shared by every backup ever
// written; each call draws its own.
TEST_F(FixtureLegacyBackupTest, EveryBackupGetsItsOwnPhoneKeyFromTheIdentifierSource) {
    FixturePhotoSource empty(test::systemFiles(), test::systemIdentifiers(), test::libraryID, dir.path() / "none", 0, 0,
                             0);
    empty.writeLegacyBackup(dir.path() / "first", 0, clock);
    empty.writeLegacyBackup(dir.path() / "second", 0, clock);
    const auto keyOf = [&](const char* name) {
        return Catalog(test::systemFiles(), dir.path() / name / ".pelorin/catalog.sqlite").devices().at(0).key;
    };
    EXPECT_EQ(keyOf("first").size(), 32u);
    EXPECT_NE(keyOf("first"), keyOf("second"));

    // Drawn from the source the library was given, not from anywhere else.
    ScriptedIdentifierSource scripted(41);
    FixturePhotoSource known(test::systemFiles(), scripted, test::libraryID, dir.path() / "known", 0, 0, 0);
    known.writeLegacyBackup(dir.path() / "third", 0, clock);
    std::vector<uint8_t> expected;
    ScriptedIdentifierSource replay(41);
    for (int i = 0; i < 2; ++i) {
        const IdentifierBytes bytes = replay.newIdentifier();
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(keyOf("third"), expected);
}

TEST_F(FixtureLegacyBackupTest, LimitZeroWritesAnEmptyCatalogWithThePhone) {
    library().writeLegacyBackup(root, 0, clock);
    Catalog catalog = olderCatalog();
    EXPECT_EQ(catalog.count(), 0);
    EXPECT_TRUE(catalog.jobCounts().empty());
    EXPECT_EQ(catalog.devices().size(), 1u);
    EXPECT_FALSE(fs::exists(root / "Library"));
}

TEST_F(FixtureLegacyBackupTest, LivePhotosAreLeftOutAndEditedPhotosKeepOnlyTheirOriginalFile) {
    library().makeLivePhoto("FIXTURE-000/L0/001");
    library().makeEdited("FIXTURE-001/L0/001", true, true);
    library().writeLegacyBackup(root, 2, clock);

    const std::vector<AssetRecord> rows = rowsByID();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, "FIXTURE-001/L0/001");
    EXPECT_EQ(rows[1].id, "FIXTURE-002/L0/001");
    ASSERT_EQ(rows[0].resources.size(), 3u);
    EXPECT_TRUE(rows[0].resources[0].relativePath);
    EXPECT_FALSE(rows[0].resources[1].relativePath);
    EXPECT_FALSE(rows[0].resources[2].relativePath);
    EXPECT_EQ(filesBelow(root / "Library").size(), 2u);
}

// The catalog is what marks a folder as written: a second call never adds to
// it, also after a call that failed half way.
TEST_F(FixtureLegacyBackupTest, AFolderWithACatalogIsNeverWrittenAgain) {
    library().writeLegacyBackup(root, 2, clock);
    const std::vector<std::string> before = filesBelow(root);
    library().writeLegacyBackup(root, 10, clock);
    EXPECT_EQ(olderCatalog().count(), 2);
    EXPECT_EQ(filesBelow(root), before);

    // A file already at the first photo's place fails the call; the catalog
    // it made stays, without rows, and the next call leaves it so.
    const fs::path other = dir.path() / "Other";
    fs::create_directories(other / "Library/2021/2021-01-03");
    std::ofstream(other / "Library/2021/2021-01-03/IMG_0001.JPG") << "not ours";
    try {
        library().writeLegacyBackup(other, 3, clock);
        ADD_FAILURE() << "an existing file was overwritten";
    } catch (const FileWriteError& e) {
        EXPECT_EQ(e.errorNumber(), EEXIST);
    }
    EXPECT_EQ(test::readFile(other / "Library/2021/2021-01-03/IMG_0001.JPG"), "not ours");
    library().writeLegacyBackup(other, 3, clock);
    Catalog catalog(test::systemFiles(), other / ".pelorin/catalog.sqlite");
    EXPECT_EQ(catalog.count(), 0);
    EXPECT_TRUE(catalog.devices().empty());
}

} // namespace
} // namespace pelorin
