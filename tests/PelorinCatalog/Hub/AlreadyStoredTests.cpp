// Which items a destination already holds, answered from a real hub: complete
// chunks are imported as a backup imports them, and replica rows that only a
// half-written or damaged hub could hold are written by hand.

#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using StoredChunkState = BackupChunk::State;

/// A photo as the library reports it: an original and `extra` further
/// resources (an edit, then alternates), each with the path, size and digest
/// a verified copy carries.
AssetRecord hubPhoto(const std::string& id, size_t extra = 0) {
    AssetRecord r = test::makeAsset(id, 1000);
    for (size_t i = 0; i < extra; ++i) {
        ResourceFile f = r.resources.front();
        f.role = i == 0 ? ResourceRole::edited : ResourceRole::alternate;
        f.originalFilename = id + "-" + std::to_string(i + 1) + ".jpg";
        f.relativePath = "photos/" + f.originalFilename;
        r.resources.push_back(f);
    }
    return r;
}

/// The record the executor keeps once every copy of `item` is verified.
AssetRecord hubVerifiedCopy(AssetRecord item) {
    item.photoKitMetadata = MetadataValue::object({});
    for (ResourceFile& f : item.resources) f.embeddedMetadata = MetadataValue::string("embedded");
    return item;
}

class AlreadyStoredTest : public ::testing::Test {
protected:
    test::TempDir temp;
    FolderBookmarks folders;
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    StorageHub hub{temp.path() / "Library Hub", access};
    // `other` sorts before `drive`, so its rows come first in an unfiltered read.
    const UUID other = *UUID::parse("10000000-0000-4000-8000-000000000001");
    const UUID drive = *UUID::parse("F0000000-0000-4000-8000-000000000001");

    /// A chunk of `items` on `destination` taken to `state` (complete, running,
    /// paused or failed): a complete one is imported into the hub (which
    /// writes its replica rows), any other is stored as the runner stores a
    /// chunk in progress (no rows).
    BackupChunk backUp(const UUID& destination, const std::vector<AssetRecord>& items,
                       StoredChunkState state = StoredChunkState::complete) {
        BackupChunk chunk(hub.sourceLibraryID(), destination, "Month", BackupSelection::all(), items, Date(1000),
                          test::identifiers);
        if (state == StoredChunkState::complete) {
            chunk.begin();
            for (const AssetRecord& item : items) chunk.recordVerified(hubVerifiedCopy(item));
            chunk.complete("metadata/snapshot.json", Date(2000));
            hub.importIntoHub(chunk);
            return chunk;
        }
        // Revision by revision, as the runner stores them.
        hub.catalog().saveChunk(chunk);
        chunk.begin();
        hub.catalog().saveChunk(chunk);
        if (state == StoredChunkState::paused) chunk.pause();
        if (state == StoredChunkState::failed) chunk.fail();
        if (state != StoredChunkState::running) hub.catalog().saveChunk(chunk);
        return chunk;
    }

    /// Replica rows for positions of `item` in `chunk`, whatever the chunk is.
    void addRows(const UUID& chunkID, const UUID& destination, const AssetRecord& item,
                 const std::vector<int64_t>& positions) {
        hub.catalog().db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("INSERT INTO resourceReplica VALUES (?,?,?,?,?,?)");
            for (const int64_t position : positions) {
                const ResourceReplica replica{hub.sourceLibraryID(), destination, chunkID, 1, item.id, position,
                                              item.resources.at(static_cast<size_t>(position)), false};
                s.reset();
                s.bindAll(hub.sourceLibraryID().uuidString(), item.id, destination.uuidString(),
                          chunkID.uuidString(), position, JSONEncoder::pelorin().encode(replica));
                s.run();
            }
        });
    }

    void removeRow(const UUID& chunkID, const std::string& assetID, int64_t position) {
        hub.catalog().db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("DELETE FROM resourceReplica WHERE chunkID=? AND assetID=? AND resourceIndex=?");
            s.bindAll(chunkID.uuidString(), assetID, position);
            s.run();
        });
    }
};

TEST_F(AlreadyStoredTest, AnItemCountsOnlyWhenOneCompleteChunkOfTheDriveHoldsItAsItIsNow) {
    struct Case {
        std::string name;
        bool stored;
        /// Backs the item up in some way; returns the item as the library reports it now.
        std::function<AssetRecord(const std::string& id)> arrange;
    };
    const std::vector<Case> cases{
        {"unchanged in a complete chunk", true,
         [&](const std::string& id) {
             backUp(drive, {hubPhoto(id, 1)});
             return hubPhoto(id, 1);
         }},
        {"an older version in one chunk, the current one in another", true,
         [&](const std::string& id) {
             backUp(drive, {hubPhoto(id)});
             backUp(drive, {hubPhoto(id, 1)});
             return hubPhoto(id, 1);
         }},
        {"edited since: an edited resource was added", false,
         [&](const std::string& id) {
             backUp(drive, {hubPhoto(id)});
             return hubPhoto(id, 1);
         }},
        {"an edit reverted since: one resource fewer", false,
         [&](const std::string& id) {
             backUp(drive, {hubPhoto(id, 1)});
             return hubPhoto(id);
         }},
        {"modified since", false,
         [&](const std::string& id) {
             backUp(drive, {hubPhoto(id)});
             AssetRecord now = hubPhoto(id);
             now.modificationDate = Date(5000);
             return now;
         }},
        {"copied only in a running chunk", false,
         [&](const std::string& id) {
             addRows(backUp(drive, {hubPhoto(id)}, StoredChunkState::running).id(), drive, hubPhoto(id), {0});
             return hubPhoto(id);
         }},
        {"copied only in a paused chunk", false,
         [&](const std::string& id) {
             addRows(backUp(drive, {hubPhoto(id)}, StoredChunkState::paused).id(), drive, hubPhoto(id), {0});
             return hubPhoto(id);
         }},
        {"copied only in a failed chunk", false,
         [&](const std::string& id) {
             addRows(backUp(drive, {hubPhoto(id)}, StoredChunkState::failed).id(), drive, hubPhoto(id), {0});
             return hubPhoto(id);
         }},
        {"rows of a chunk the hub does not hold", false,
         [&](const std::string& id) {
             addRows(test::randomUUID(), drive, hubPhoto(id), {0});
             return hubPhoto(id);
         }},
        {"stored on another destination only", false,
         [&](const std::string& id) {
             backUp(other, {hubPhoto(id)});
             return hubPhoto(id);
         }},
        {"three resources with rows for the first two only", false,
         [&](const std::string& id) {
             removeRow(backUp(drive, {hubPhoto(id, 2)}).id(), id, 2);
             return hubPhoto(id, 2);
         }},
        {"copies spread over two chunks, neither holding all", false,
         [&](const std::string& id) {
             removeRow(backUp(drive, {hubPhoto(id, 1)}).id(), id, 1);
             removeRow(backUp(drive, {hubPhoto(id, 1)}).id(), id, 0);
             return hubPhoto(id, 1);
         }},
    };

    std::vector<AssetRecord> current;
    std::set<std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "item-" + std::to_string(i);
        current.push_back(cases[i].arrange(id));
        if (cases[i].stored) expected.insert(id);
        const std::set<std::string> alone = hub.storedOnDestination({current.back()}, drive);
        EXPECT_EQ(alone.contains(id), cases[i].stored) << cases[i].name;
    }
    // One call over all of them, an id given twice, answers the same.
    current.push_back(current.front());
    EXPECT_EQ(hub.storedOnDestination(current, drive), expected);
}

TEST_F(AlreadyStoredTest, TextsNeedingEscapesAreReadBackFromTheStoredManifest) {
    // The manifest is read without a JSON library: an id and a file name with
    // quotes, a backslash, control characters and accents must come back as
    // they were, and the name still compares under canonical equivalence.
    const std::string id = "item \"quoted\" \\ caf\u00e9 \x01 tab\t \U0001F600";
    AssetRecord item = hubPhoto(id);
    item.resources.front().originalFilename = "Caf\u00e9 \"1\"\\.jpg";
    item.resources.front().relativePath = "photos/item.jpg";  // a backslash is no path
    backUp(drive, {hubPhoto("a"), item, hubPhoto("z")});
    EXPECT_EQ(hub.storedOnDestination({item}, drive), std::set<std::string>{id});

    AssetRecord decomposed = item;
    decomposed.resources.front().originalFilename = "Cafe\u0301 \"1\"\\.jpg";
    EXPECT_EQ(hub.storedOnDestination({decomposed}, drive), std::set<std::string>{id});
    AssetRecord renamed = item;
    renamed.resources.front().originalFilename = "Cafe \"1\"\\.jpg";
    EXPECT_EQ(hub.storedOnDestination({renamed}, drive), std::set<std::string>{});
}

TEST_F(AlreadyStoredTest, AMonthOfMoreItemsThanOneQueryAsksAboutIsAnsweredForEachItem) {
    // The items' rows are read in batches of ids: every batch, the last one
    // short, must answer for its own items only.
    std::vector<AssetRecord> items;
    for (int i = 0; i < 1203; ++i) items.push_back(hubPhoto("month-" + std::to_string(10000 + i)));
    const UUID chunkID = backUp(drive, items).id();
    std::set<std::string> expected;
    for (const AssetRecord& item : items) expected.insert(item.id);
    for (const int missing : {0, 499, 500, 1202}) {
        removeRow(chunkID, items[static_cast<size_t>(missing)].id, 0);
        expected.erase(items[static_cast<size_t>(missing)].id);
    }
    std::vector<AssetRecord> asked = items;
    asked.push_back(items[700]);  // asked twice
    asked.push_back(hubPhoto("never-backed-up"));
    EXPECT_EQ(hub.storedOnDestination(asked, drive), expected);
}

TEST_F(AlreadyStoredTest, CopiesInMoreThanFiveHundredRowsOfAnotherDriveDoNotHideTheCopyOnThisOne) {
    const AssetRecord live = hubPhoto("live", 1);  // two resources: two rows per chunk
    for (int i = 0; i < 251; ++i) backUp(other, {live});
    backUp(drive, {live});
    // The unfiltered read stops inside the other drive's rows.
    for (const ResourceReplica& row : hub.catalog().replicas("live", hub.sourceLibraryID(), 500))
        ASSERT_EQ(row.destinationID, other);

    EXPECT_EQ(hub.storedOnDestination({live}, drive), std::set<std::string>{"live"});
    EXPECT_EQ(hub.storedOnDestination({live}, other), std::set<std::string>{"live"});
}

TEST_F(AlreadyStoredTest, NoRecordsReadNothingAndAReadErrorIsThrown) {
    backUp(drive, {hubPhoto("a")});
    hub.catalog().db().write([](SQLiteDatabase& db) { db.execute("DROP TABLE resourceReplica"); });
    EXPECT_EQ(hub.storedOnDestination({}, drive), std::set<std::string>{});
    EXPECT_THROW(hub.storedOnDestination({hubPhoto("a")}, drive), SQLiteError);
}

TEST_F(AlreadyStoredTest, AManifestDamagedWhereTheTestReadsItFailsAsReadingTheChunkFails) {
    // Each damage is applied to the stored manifest of a complete chunk that
    // holds the asked item; the test must fail exactly as a whole read does,
    // never answer from what it could still read.
    const std::vector<std::pair<std::string, std::string>> damages{
        {"not JSON", "'{\"state\":'"},
        {"not a text", "42"},
        {"an unknown state", "json_set(record,'$.state','done')"},
        {"the state not a text", "json_set(record,'$.state',4)"},
        {"members not a list", "json_set(record,'$.members',json_object('a',1))"},
        {"a member id not a text", "json_set(record,'$.members[0].id',7)"},
        {"two members with one id", "json_set(record,'$.members[0].id',json_extract(record,'$.members[1].id'))"},
        {"no members", "json_set(record,'$.members',json_array())"},
        {"the asked member's resources not a list", "json_set(record,'$.members[1].resources','x')"},
        {"the asked member's kind unknown", "json_set(record,'$.members[1].kind','hologram')"},
        {"the asked member's creation date not a date", "json_set(record,'$.members[1].creationDate','soon')"},
        {"the asked member's resource role unknown", "json_set(record,'$.members[1].resources[0].role','cover')"},
    };
    for (const auto& [name, damaged] : damages) {
        const std::string a = "a-" + name;
        const std::string b = "b-" + name;
        const UUID chunkID = backUp(drive, {hubPhoto(a), hubPhoto(b)}).id();
        // Members are stored sorted by id, so b is the second.
        hub.catalog().db().write([&](SQLiteDatabase& db) {
            auto s = db.prepare("UPDATE backupChunk SET record=" + damaged + " WHERE id=?");
            s.bind(1, chunkID.uuidString());
            s.run();
        });
        std::string expected;
        try {
            hub.catalog().chunk(chunkID);
            ADD_FAILURE() << name << ": the whole read accepts the manifest";
        } catch (const std::exception& e) {
            expected = e.what();
        }
        try {
            hub.storedOnDestination({hubPhoto(b)}, drive);
            ADD_FAILURE() << name << ": answered from a damaged manifest";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected) << name;
        }
    }
}

/// A library whose answers a test sets, logging what it is asked.
class SlotQuerySource final : public NativeBackupSource {
public:
    std::vector<AssetRecord> dated;
    std::vector<AssetRecord> undated;
    std::vector<std::string> asked;
    bool unavailable = false;

    struct Unavailable : std::runtime_error {
        Unavailable() : std::runtime_error("library unavailable") {}
    };

    UUID sourceLibraryID() const override { return test::libraryID; }
    void validate() override {}
    std::vector<AssetRecord> scan(const std::set<std::string>&) override { return {}; }
    void download(const AssetRecord&, std::int64_t, const fs::path&, std::stop_token) override {}
    std::string displayName() const override { return "Slot library"; }
    std::optional<ClosedDateRange> captureDateBounds() override { return std::nullopt; }
    std::vector<AssetRecord> records(Date from, Date until) override {
        asked.push_back("records " + std::to_string(static_cast<int64_t>(from.secondsSince1970)) + " " +
                        std::to_string(static_cast<int64_t>(until.secondsSince1970)));
        if (unavailable) throw Unavailable();
        return dated;
    }
    std::vector<AssetRecord> undatedRecords() override {
        asked.push_back("undated");
        if (unavailable) throw Unavailable();
        return undated;
    }
    std::vector<AssetRecord> comparableRecords(Date from, Date until) override {
        auto answer = records(from, until);
        asked.back() = "comparable " + asked.back();
        return answer;
    }
    std::vector<AssetRecord> comparableUndatedRecords() override {
        auto answer = undatedRecords();
        asked.back() = "comparable " + asked.back();
        return answer;
    }
};

std::vector<std::string> slotIDs(const std::vector<AssetRecord>& records) {
    std::vector<std::string> ids;
    for (const AssetRecord& r : records) ids.push_back(r.id);
    return ids;
}

TEST(SlotRecordsTest, EachSlotAsksTheSourceOnceAndKeepsOnlyItsOwnItemsInTheSourceOrder) {
    const Calendar utc = Calendar::gregorianUTC();
    constexpr double kMarch2024 = 1'709'251'200;  // 2024-03-01T00:00:00Z
    constexpr double kApril2024 = 1'711'929'600;
    const BackupSelection march = BackupSelection::days(Date(kMarch2024), Date(kApril2024 - 1), utc, false);

    struct Case {
        std::string name;
        BackupPlan::Slot slot;
        std::vector<std::string> kept;
        std::vector<std::string> asked;
    };
    const std::string marchQuery = "records 1709251200 1711929600";
    const std::vector<Case> cases{
        {"a month slot", BackupPlan::Slot("2024-03", "March 2024", march, 0), {"late", "first", "last"}, {marchQuery}},
        {"the undated slot, even with dates", BackupPlan::Slot("undated", "Undated", march, 0), {"u2", "u1"},
         {"undated"}},
        {"a dated slot without bounds", BackupPlan::Slot("2024-03", "March 2024", BackupSelection::all(), 0), {}, {}},
    };
    for (const Case& c : cases) {
        SlotQuerySource source;
        // In a deliberately unsorted order, with items the source should not
        // have given: on the end boundary, before the start, undated.
        source.dated = {test::makeAsset("late", kApril2024 - 1), test::makeAsset("end", kApril2024),
                        test::makeAsset("first", kMarch2024), test::makeAsset("before", kMarch2024 - 1),
                        test::makeAsset("no date", std::nullopt), test::makeAsset("last", kMarch2024 + 86'400)};
        source.undated = {test::makeAsset("u2", std::nullopt), test::makeAsset("dated", kMarch2024),
                          test::makeAsset("u1", std::nullopt)};
        EXPECT_EQ(slotIDs(StorageHub::slotRecords(c.slot, source)), c.kept) << c.name;
        EXPECT_EQ(source.asked, c.asked) << c.name;
        // Records only compared are asked for as such, and kept alike.
        source.asked.clear();
        std::vector<std::string> comparable;
        for (const std::string& query : c.asked) comparable.push_back("comparable " + query);
        EXPECT_EQ(slotIDs(StorageHub::slotRecords(c.slot, source, StorageHub::RecordUse::comparison)), c.kept)
            << c.name;
        EXPECT_EQ(source.asked, comparable) << c.name;
    }
}

TEST(SlotRecordsTest, AnErrorOfTheSourcePassesOnUnchanged) {
    SlotQuerySource source;
    source.unavailable = true;
    const BackupSelection day = BackupSelection::days(Date(0), Date(0), Calendar::gregorianUTC(), false);
    EXPECT_THROW(StorageHub::slotRecords(BackupPlan::Slot("1970-01", "January 1970", day, 0), source),
                 SlotQuerySource::Unavailable);
    EXPECT_THROW(StorageHub::slotRecords(BackupPlan::Slot("undated", "Undated", day, 0), source),
                 SlotQuerySource::Unavailable);
}

} // namespace
} // namespace pelorin
