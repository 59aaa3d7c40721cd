// The destination registry of a catalog: registering proves the folder and
// never re-points a row; forgetting removes everything of the destination in
// one write and only the items no other destination holds.

#include "ArchiveTestSupport.h"
#include "ChunkTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Kind = ArchiveIdentityError::Kind;

// Runs a query for a single number and returns the first column of the first row, or 0 when there
// is no row. An empty argument means that nothing is bound, so it suits queries without a
// placeholder.
int64_t rowsOf(Catalog& catalog, const std::string& sql, const std::string& argument = {}) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        if (!argument.empty()) s.bind(1, argument);
        return s.step() ? s.int64(0) : int64_t(0);
    });
}

// Keeps the two steps of registering apart: claim() prepares a folder on a fake volume and yields
// its root, and the cases then offer that root to the catalog, as it is or after the folder has
// changed.
class StorageRegistryTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    UUID library = test::randomUUID();
    Catalog catalog;

    // Leaves the catalog alone; a root made here is unknown to it until registerStorage is called.
    ArchiveRoot claim(const fs::path& folder, const UUID& destination) {
        fs::create_directories(folder);
        return ArchiveRoot::registerFolder(folder, {library, destination}, access);
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& l : catalog.storageLocations(library)) out.push_back(l.name);
        return out;
    }
};

TEST_F(StorageRegistryTest, RegisteringAgainKeepsOneRowWithTheNewNameAndBookmark) {
    const fs::path folder = volumes.mountPoint("A") / "Photos";
    const ArchiveRoot root = claim(folder, test::randomUUID());
    catalog.registerStorage(root, "First", access);
    ArchiveRoot again = root;
    // Identity and folder stay the same and only the bookmark is made anew, so the second
    // registration must update the row and not add one.
    again.bookmark = folders.create(folder);
    catalog.registerStorage(again, "Second", access);

    const auto listed = catalog.storageLocations(library);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], (StorageLocation{"Second", again}));
    // Both key columns hold the upper-case text form.
    EXPECT_EQ(catalog.db().read([&](SQLiteDatabase& db) {
        // Reads the columns directly, since storageLocations would only show the decoded record.
        auto s = db.prepare("SELECT id || ' ' || sourceID FROM storageLocation");
        s.step();
        return s.text(0);
    }),
              root.identity.destinationID.uuidString() + " " + library.uuidString());
}

TEST_F(StorageRegistryTest, RefusalsLeaveTheRegistryAsItWas) {
    const fs::path folder = volumes.mountPoint("A") / "Photos";
    const UUID destination = test::randomUUID();
    const ArchiveRoot root = claim(folder, destination);
    catalog.registerStorage(root, "Drive", access);

    using Refusal = std::variant<Kind, MetadataSourceError::Kind>;
    // The expected value is a variant over both error enums. Variants are equal only if they hold
    // the same alternative, so a kind of one exception never matches a kind of the other, even
    // with equal numbers.
    struct Case {
        const char* label;
        std::function<ArchiveRoot()> prepare;  // returns the root to register; undone by `restore`
        std::string name;
        Refusal expected;
        std::function<void()> restore;
    };
    const fs::path copy = volumes.mountPoint("B") / "Copy";
    // Each case starts from the one registered drive. The copied drive gets a valid root of its
    // own with the same identity, yet registering it must fail and not move the existing row to
    // the new folder.
    const Case cases[] = {
        {"blank name", [&] { return root; }, " \t\n", Kind::invalidIdentity, [] {}},
        {"folder replaced at the same path",
         [&] {
             // The old folder is moved aside and a new one with a copy of its marker file takes
             // its path. Path and marker both look right, so the refusal shows that they do not
             // suffice to prove the folder.
             fs::rename(folder, volumes.mountPoint("A") / "Old");
             fs::create_directories(folder);
             fs::copy_file(volumes.mountPoint("A") / "Old" / ArchiveRoot::markerName, folder / ArchiveRoot::markerName);
             return root;
         },
         "Drive", Kind::rootChanged,
         [&] {
             // The replacement has to go first, because a folder cannot be renamed onto one that
             // is not empty.
             fs::remove_all(folder);
             fs::rename(volumes.mountPoint("A") / "Old", folder);
         }},
        {"a copied drive carrying the same identifier", [&] { return claim(copy, destination); }, "Copy",
         Kind::mismatch, [&] { fs::remove_all(copy); }},
        {"catalog pinned to another photo library",
         [&] {
             // The pin names a random library, so it contradicts the one in the root; restoring
             // removes the entry again.
             catalog.setMeta(MetadataLibrarySource::metaKey,
                             JSONEncoder::pelorin().encode(MetadataLibrarySource{test::randomUUID(), {1}, {}, {}, {}}));
             return root;
         },
         "Drive", MetadataSourceError::Kind::conflict,
         [&] { catalog.setMeta(MetadataLibrarySource::metaKey, std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const ArchiveRoot attempt = c.prepare();
        // Stays empty when registration succeeds, and then differs from every expected refusal.
        std::optional<Refusal> got;
        try {
            catalog.registerStorage(attempt, c.name, access);
        } catch (const ArchiveIdentityError& e) {
            got = e.kind();
        } catch (const MetadataSourceError& e) {
            got = e.kind();
        }
        EXPECT_EQ(got, std::optional<Refusal>(c.expected));
        // Checked before the restore step, while the cause of the refusal is still in place.
        EXPECT_EQ(catalog.storageLocations(library), (std::vector<StorageLocation>{{"Drive", root}}));
        c.restore();
    }
    catalog.registerStorage(root, "Drive again", access);  // the undo left a registrable folder
    EXPECT_EQ(names(), std::vector<std::string>{"Drive again"});
}

// Item B is held by both destinations, A and C by one only, so forgetting the larger destination
// must tell shared items from those that nobody else holds.
class ForgetStorageTest : public ::testing::Test {
protected:
    UUID library = test::randomUUID();
    UUID only = test::randomUUID();   // holds A, B and C
    UUID other = test::randomUUID();  // holds B
    Catalog catalog;

    void SetUp() override {
        for (const auto& [destination, members] :
             {std::pair{only, std::vector<std::string>{"A", "B", "C"}}, std::pair{other, std::vector<std::string>{"B"}}}) {
            test::ChunkFixture f;
            f.source = library;
            f.destination = destination;
            std::vector<AssetRecord> kept;
            for (const auto& a : f.assets)
                if (std::find(members.begin(), members.end(), a.id) != members.end()) kept.push_back(a);
            // Narrowed before the chunk is planned, so the chunk covers only this destination's
            // members and the indexes passed to verified() below run over the same short list.
            f.assets = kept;
            BackupChunk c = f.planned();
            // The chunk goes through its whole course before the import: begun, a verified receipt
            // for each item, then completed.
            c.begin();
            for (size_t i = 0; i < f.assets.size(); ++i) c.recordVerified(f.verified(i));
            c.complete("metadata/snapshot.json", Date(2000));
            catalog.importChunk(c);
            addRow("storageLocation", destination, true);
            addRow("backupPlan", destination, false);
        }
        // A fresh fixture is needed because the ones above were cut down. Each item gets one album
        // and one export job, so the tables that hang on an item have rows whose removal can be
        // counted.
        test::ChunkFixture f;
        std::vector<AssetRecord> items = f.assets;
        for (auto& item : items) item.albums = {"Holiday"};
        catalog.upsert(items);
        catalog.enqueue({"A", "B", "C"});
    }

    /// A registry row or plan row of `destination`, the record reduced to
    /// what forgetting reads.
    void addRow(const std::string& table, const UUID& destination, bool registry) {
        catalog.db().write([&](SQLiteDatabase& db) {
            if (registry) {
                ArchiveRoot root;
                root.identity = {library, destination};
                // A registry row has the destination as its key. A plan row has a random key and
                // names the destination only inside its JSON, which is why the counts for plans go
                // through json_extract.
                db.prepare("INSERT INTO storageLocation (id, sourceID, record) VALUES (?, ?, ?)")
                    .bindAll(destination.uuidString(), library.uuidString(),
                             JSONEncoder::pelorin().encode(StorageLocation{"D", root}))
                    .run();
            } else {
                db.prepare("INSERT INTO " + table + " (id, record) VALUES (?, json_object('destinationID', ?))")
                    .bindAll(test::randomUUID().uuidString(), destination.uuidString())
                    .run();
            }
        });
    }
    int64_t rowsFor(const std::string& table, const std::string& column, const UUID& destination) {
        // Table and column become part of the SQL text, so the column may also be an expression
        // such as a json_extract call; only the identifier is bound as a value.
        return rowsOf(catalog, "SELECT COUNT(*) FROM " + table + " WHERE " + column + "=?", destination.uuidString());
    }
    std::vector<std::string> items() {
        std::vector<std::string> ids;
        for (const auto& a : catalog.allAssets(true)) ids.push_back(a.id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
};

TEST_F(ForgetStorageTest, ForgettingRemovesTheDestinationAndTheItemsOnlyItHeld) {
    // The result counts the items removed: A and C. B stays because the other destination still
    // holds it.
    EXPECT_EQ(catalog.forgetStorage(only, library), 2);

    EXPECT_EQ(items(), std::vector<std::string>{"B"});
    EXPECT_EQ(rowsOf(catalog, "SELECT COUNT(*) FROM assetTag"), 1);
    EXPECT_EQ(rowsOf(catalog, "SELECT COUNT(*) FROM exportJob"), 1);
    EXPECT_EQ(rowsOf(catalog, "SELECT COUNT(*) FROM assetSearch"), 1);
    for (const auto& [destination, left] : {std::pair{only, 0}, std::pair{other, 1}}) {
        EXPECT_EQ(rowsFor("storageLocation", "id", destination), left);
        // Only the presence of rows is compared, as the number of replicas depends on how many
        // resources B has.
        EXPECT_EQ(rowsFor("resourceReplica", "destinationID", destination) > 0, left > 0);
        EXPECT_EQ(rowsFor("backupChunk", "json_extract(record, '$.destinationID')", destination), left);
        EXPECT_EQ(rowsFor("backupPlan", "json_extract(record, '$.destinationID')", destination), left);
    }
    // Forgetting again is no error and finds nothing more to remove.
    EXPECT_EQ(catalog.forgetStorage(only, library), 0);
}

TEST_F(ForgetStorageTest, ARowOfAnotherLibraryStaysButWhatTheDestinationHeldGoes) {
    // The library guards the registry row alone: with a foreign one that row stays, while the
    // chunk, its replicas and the same two items still go.
    EXPECT_EQ(catalog.forgetStorage(only, test::randomUUID()), 2);
    EXPECT_EQ(rowsFor("storageLocation", "id", only), 1);
    EXPECT_EQ(rowsFor("resourceReplica", "destinationID", only), 0);
    EXPECT_EQ(rowsFor("backupChunk", "json_extract(record, '$.destinationID')", only), 0);
}

TEST_F(ForgetStorageTest, AFailurePartWayLeavesEverythingInPlace) {
    // Fails on the last candidate item, after the rows of the destination and
    // of item A are already gone within the transaction.
    catalog.db().write([](SQLiteDatabase& db) {
        // ABORT undoes only the failing statement and leaves the transaction open, so the earlier
        // deletions come back only if the surrounding write rolls back. A TEMP trigger is seen
        // only by the connection that made it, so this relies on forgetStorage using the same one.
        db.execute("CREATE TEMP TRIGGER refuse AFTER DELETE ON exportJob WHEN old.assetID = 'C' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    EXPECT_THROW(catalog.forgetStorage(only, library), SQLiteError);
    // From here on the counts are those SetUp left: three items and jobs, and for this destination
    // four replicas and one row each in the registry, chunk and plan tables.
    EXPECT_EQ(items(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(rowsOf(catalog, "SELECT COUNT(*) FROM exportJob"), 3);
    EXPECT_EQ(rowsFor("storageLocation", "id", only), 1);
    EXPECT_EQ(rowsFor("resourceReplica", "destinationID", only), 4);
    EXPECT_EQ(rowsFor("backupChunk", "json_extract(record, '$.destinationID')", only), 1);
    EXPECT_EQ(rowsFor("backupPlan", "json_extract(record, '$.destinationID')", only), 1);
}

} // namespace
} // namespace pelorin
