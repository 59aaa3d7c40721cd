/*
 * Builds catalog files at chosen migration levels, opens them through Catalog and checks that the
 * upgraded file has the schema of a new one and still answers queries. Catalog::migrate stops at a
 * given level, helpers insert rows with their JSON records, and the Catalog constructor then
 * applies the migrations that remain. Raw connections sit in their own braces so that they are
 * closed before the next open of the same file. The fixture writer and the first upgrade test
 * depend on each other: the counts, titles and paths expected by the second come from rows the
 * first inserts. Further tests run the sqlite3 program on upgraded files and plant rows that make
 * a migration fail.
 */
#include "ChunkTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include "CatalogTestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

namespace pelorin {
namespace {

using test::schemaOf;

using test::ChunkFixture;
using test::makeAsset;

const char* const fixtureName = "catalog/v4-with-rows.sqlite";

/// Rows written the way the first four migrations' code wrote them: asset
/// rows without search, replica or path rows.
void insertAssetV1(SQLiteDatabase& db, const AssetRecord& r) {
    // The columns are named because later levels may hold a different set; the full item travels
    // in the last one as JSON, which is what later backfills have to work from.
    auto s = db.prepare("INSERT INTO asset (id, kind, creationDate, isFavorite, isHidden, sha256, eventID, placeName, "
                        "bytes, record) VALUES (?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, r.id);
    s.bind(2, rawValue(r.kind));
    // A dated item gets this one fixed text whatever its real date is, while the JSON record keeps
    // the real date. Tests that use this helper must not expect date order from the column.
    s.bind(3, r.creationDate ? std::optional<std::string>("2024-01-01 00:00:00.000") : std::nullopt);
    s.bind(4, r.isFavorite);
    s.bind(5, r.isHidden);
    s.bindNull(6);
    s.bind(7, r.eventID);
    s.bind(8, r.placeName);
    s.bind(9, r.totalBytes());
    s.bind(10, JSONEncoder::pelorin().encode(r));
    s.run();
    // Albums are the one kind of tag written here, so people or keywords set on a record would
    // exist in its JSON but not as tag rows.
    for (const auto& album : r.albums) {
        auto t = db.prepare("INSERT INTO assetTag VALUES (?, 'album', ?)");
        t.bindAll(r.id, album);
        t.run();
    }
}

void insertChunkV2(SQLiteDatabase& db, const BackupChunk& c) {
    // The id column must hold the exact uuidString() spelling of the record's id; a differently
    // spelled id makes a later migration throw, as the last failure case below shows.
    auto s = db.prepare("INSERT INTO backupChunk (id, record) VALUES (?, ?)");
    s.bindAll(c.id().uuidString(), JSONEncoder::pelorin().encode(c));
    s.run();
}

/// Writes the checked-in fixture: a catalog at "v4-storage-registry" with
/// items, tags, a complete and a running chunk, an identity, a device and meta.
/// Run with PELORIN_UPDATE_GOLDENS=1 to rebuild it.
TEST(CatalogMigration, WriteFixtureWhenAsked) {
    const char* update = std::getenv("PELORIN_UPDATE_GOLDENS");
    // Only the exact value "1" counts. GTEST_SKIP returns from the test, so an ordinary run never
    // reaches the code that deletes and rewrites the file.
    if (!update || std::string(update) != "1") GTEST_SKIP() << "fixture is checked in";
    const auto path = test::dataDir() / fixtureName;
    std::filesystem::create_directories(path.parent_path());
    // Starting from no file matters: an old fixture would already be at level 4, and the inserts
    // below would meet their own ids.
    std::filesystem::remove(path);
    SQLiteDatabase db(path, SQLiteDatabase::Options{.untrustedFile = false});
    // With a rollback journal the committed data is all in the one database file. In WAL mode part
    // of it could stay in a side file, which neither the check-in nor the copy_file below would
    // carry along.
    db.execute("PRAGMA journal_mode = DELETE");
    Catalog::migrate(db, 4);

    ChunkFixture f;
    // Goes through the whole life cycle: begun, each fixture asset verified, then completed. The
    // running chunk below stops after one verified asset, so the v6 backfill meets both states.
    auto complete = f.planned();
    complete.begin();
    for (size_t i = 0; i < f.assets.size(); ++i) complete.recordVerified(f.verified(i));
    complete.complete("metadata/snapshot.json", Date(2000));
    auto running = f.planned();
    running.begin();
    running.recordVerified(f.verified(1));

    SQLiteTransaction t(db);
    for (AssetRecord r : f.assets) {
        // The shared word gives one query that hits these items, and the id in the album name
        // gives a filter that hits exactly one.
        r.title = "Fjord " + r.id;
        r.albums = {"Summer " + r.id};
        insertAssetV1(db, r);
    }
    // Raises the row count to four while staying out of listings. This is why the upgrade test
    // expects 4 search rows but 3 hits for "fjord".
    auto hidden = makeAsset("Hidden", 400);
    hidden.title = "Fjord hidden";
    hidden.isHidden = true;
    hidden.resources[0].relativePath = "PHOTOS/a.JPG";  // same path key as A's
    insertAssetV1(db, hidden);
    insertChunkV2(db, complete);
    insertChunkV2(db, running);
    auto identity = db.prepare("INSERT INTO archiveIdentity (id, record) VALUES (1, ?)");
    identity.bind(1, JSONEncoder::pelorin().encode(ArchiveIdentity{f.source, f.destination}));
    identity.run();
    db.execute("INSERT INTO meta VALUES ('lastBackup', '2024-05-01')");
    db.execute("INSERT INTO device VALUES ('phone', 'Phone', x'0102', '2024-01-01 00:00:00.000', NULL)");
    t.commit();
}

TEST(CatalogMigration, OlderFileEndsWithTheFreshSchemaAndItsBackfills) {
    const auto fixture = test::dataDir() / fixtureName;
    ASSERT_TRUE(std::filesystem::exists(fixture));
    {
        // Read-only, and without creating a missing file, so checking the starting level cannot
        // alter the checked-in fixture.
        SQLiteDatabase raw(fixture, SQLiteDatabase::Options{.readOnly = true, .create = false});
        EXPECT_EQ(Catalog::appliedMigrations(raw),
                  (std::vector<std::string>{"v1", "v2-chunks", "v3-archive-identity", "v4-storage-registry"}));
    }
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    // Opening a Catalog upgrades the file in place, so the work is done on a copy.
    std::filesystem::copy_file(fixture, path);
    Catalog catalog(test::systemFiles(), path);
    // Serves as the reference: a catalog made from nothing must end with the same schema as one
    // that came up from level 4.
    Catalog fresh;
    const auto migrated = catalog.db().read([](SQLiteDatabase& db) { return schemaOf(db); });
    EXPECT_EQ(migrated, fresh.db().read([](SQLiteDatabase& db) { return schemaOf(db); }));
    catalog.db().read([](SQLiteDatabase& db) {
        EXPECT_EQ(Catalog::appliedMigrations(db).size(), Catalog::migrator().size());
        // v5: one search row per item, under the item's rowid.
        auto search = db.prepare("SELECT COUNT(*), SUM(s.rowid = a.rowid) FROM asset a JOIN assetSearch s ON "
                                 "s.rowid = a.rowid");
        search.step();
        EXPECT_EQ(search.int64(0), 4);
        EXPECT_EQ(search.int64(1), 4);
        // The join above found 4 matching pairs; equal totals here add that neither table has a
        // row without a partner.
        auto all = db.prepare("SELECT (SELECT COUNT(*) FROM assetSearch), (SELECT COUNT(*) FROM asset)");
        all.step();
        EXPECT_EQ(all.int64(0), all.int64(1));
        // v7: every stored path, one row per path key, without an owner.
        auto paths = db.prepare("SELECT path FROM exportPath WHERE ownerKey IS NULL ORDER BY pathKey");
        std::vector<std::string> found;
        while (paths.step()) found.push_back(paths.text(0));
        // The hidden item's "PHOTOS/a.JPG" has the same key as "photos/A.jpg" and therefore adds
        // no fifth row. The edit sorts first because '-' comes before '.' in ASCII.
        EXPECT_EQ(found, (std::vector<std::string>{"photos/A-edit.jpg", "photos/A.jpg", "photos/B.jpg",
                                                    "photos/C.jpg"}));
    });
    // v6: the complete chunk's copies are indexed, the running chunk has none.
    const auto chunks = catalog.chunks();
    // Must stop the test on failure, since chunks[0] is read below.
    ASSERT_EQ(chunks.size(), 2u);
    for (const auto& c : chunks) test::expectReplicasInStep(catalog, c.id());
    EXPECT_EQ(catalog.replicas("A", chunks[0].sourceLibraryID(), 500).size(), 2u);

    // The older rows are usable through every operation.
    EXPECT_EQ(catalog.keywordPage("fjord", std::nullopt, 10).items.size(), 3u);
    EXPECT_EQ(catalog.page(Catalog::Filter{.album = "Summer B"}, std::nullopt, 10).items.size(), 1u);
    EXPECT_EQ(catalog.meta("lastBackup"), "2024-05-01");
    EXPECT_EQ(catalog.deviceKey("phone"), (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(catalog.archiveIdentity());
}

// A catalog whose search index was built before the index folded text the way
// queries do: opening it rebuilds the index, so its items are found by their
// own words.
TEST(CatalogMigration, SearchIndexIsRebuiltWithTheQueryFolding) {
    test::TempDir dir;
    const auto path = dir.path() / "archive.sqlite";
    // The first literal is in two pieces because a hex escape takes as many hex digits as follow:
    // written as one, the final "e" would become part of \x9F.
    const std::pair<const char*, const char*> titled[] = {
        {"street", "Stra\xC3\x9F" "e"},
        {"fish", "\xEF\xAC\x81sh"},
        {"greeting", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},
    };
    {
        SQLiteDatabase db(path, SQLiteDatabase::Options{.untrustedFile = false});
        // Stops one level before the index that folds with the program's own tokenizer, which the
        // next test reaches with 10.
        Catalog::migrate(db, 9);
        for (const auto& [id, title] : titled) {
            auto r = makeAsset(id, 100);
            r.title = title;
            // This insert writes no search row itself, so the hits below rely on what the
            // migrations build from the asset rows when the catalog opens.
            insertAssetV1(db, r);
        }
    }
    Catalog catalog(test::systemFiles(), path);
    for (const auto& [id, title] : titled) {
        const auto page = catalog.keywordPage(title, std::nullopt, 10);
        ASSERT_EQ(page.items.size(), 1u) << id;
        EXPECT_EQ(page.items[0].id, id);
    }
    // Spelled with plain letters, these queries match only if index and query fold alike: sharp s
    // to "ss" and the ligature to "fi".
    EXPECT_EQ(catalog.keywordPage("strasse", std::nullopt, 10).items.size(), 1u);
    EXPECT_EQ(catalog.keywordPage("fish", std::nullopt, 10).items.size(), 1u);
}

/// Runs the stock `sqlite3` program on `file` with `sql`, stopping at the
/// first error; what it printed on either stream, and whether it succeeded.
std::pair<bool, std::string> stockSqlite(const std::filesystem::path& file, const std::string& sql) {
    // Lies beside the database, so it disappears with the caller's temporary directory; O_TRUNC
    // below clears the output of an earlier call.
    const std::filesystem::path output = file.parent_path() / "sqlite3-output.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        // Descriptors made by dup2 do not inherit close-on-exec, so the new program keeps its two
        // streams while the original descriptor closes. If sqlite3 cannot be started, execlp
        // returns and the child leaves with 127, which the parent reports as a failure; _exit
        // keeps it from running the test program's exit handlers.
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execlp("sqlite3", "sqlite3", "-bail", file.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has a meaning only after a normal exit, so WIFEXITED is asked first. The file
    // is read after waitpid, when the child has finished writing.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, test::readFile(output)};
}

// A drive's catalog outlives this program: any SQLite, such as the stock
// `sqlite3` a user restores with, reads and writes every table of it, also
// after an upgrade from a file whose search index used our own tokenizer. The
// index still finds an item by its own words, folded as queries are.
TEST(CatalogMigration, AStockSQLiteReadsAndWritesEveryTableWhateverVersionTheFileCameFrom) {
    const std::pair<const char*, const char*> titled[] = {
        {"street", "Stra\xC3\x9F" "e"},
        {"fish", "\xEF\xAC\x81sh"},
        {"greeting", "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"},
    };
    struct Case {
        const char* name;
        size_t migrationsBefore;  // the file as an older program left it; 0 for a new file
    };
    // Level 10 is a file whose index needs the program's own tokenizer, level 9 one from before
    // it, and 0 leaves the file for the Catalog constructor to create.
    for (const Case& c : {Case{"new", 0}, Case{"folded by our own tokenizer", 10}, Case{"before folding", 9}}) {
        test::TempDir dir;
        const auto path = dir.path() / "archive.sqlite";
        if (c.migrationsBefore > 0) {
            SQLiteDatabase db(path, SQLiteDatabase::Options{.untrustedFile = false});
            Catalog::migrate(db, c.migrationsBefore);
            for (const auto& [id, title] : titled) {
                auto r = makeAsset(id, 100);
                r.title = title;
                insertAssetV1(db, r);
            }
        }
        std::vector<std::string> tables;
        {
            Catalog catalog(test::systemFiles(), path);
            // A new file has no old rows to carry over, so the items go in through upsert; the old
            // files got theirs as raw rows above.
            if (c.migrationsBefore == 0) {
                for (const auto& [id, title] : titled) {
                    auto r = makeAsset(id, 100);
                    r.title = title;
                    catalog.upsert({r});
                }
            }
            // "stra" checks that prefix matching also survives the upgrade; the other three are
            // whole words.
            for (const auto& [query, id] : {std::pair{"strasse", "street"}, std::pair{"fish", "fish"},
                                            std::pair{titled[2].second, "greeting"}, std::pair{"stra", "street"}}) {
                const auto page = catalog.keywordPage(query, std::nullopt, 10);
                ASSERT_EQ(page.items.size(), 1u) << c.name << ": " << query;
                EXPECT_EQ(page.items[0].id, id) << c.name;
            }
            tables = catalog.db().read([](SQLiteDatabase& db) {
                std::vector<std::string> names;
                // Leaves out SQLite's own tables and the shadow tables that FTS5 keeps behind
                // assetSearch. In LIKE, '_' stands for one character that must be present, so the
                // name "assetSearch" itself is still listed.
                auto s = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                    "AND name NOT LIKE 'assetSearch_%' ORDER BY name");
                while (s.step()) names.push_back(s.text(0));
                return names;
            });
        }
        // Without this check the loop below would pass even if the search table, the one a foreign
        // tokenizer would make unusable, had dropped out of the list.
        ASSERT_TRUE(std::find(tables.begin(), tables.end(), "assetSearch") != tables.end());
        for (const std::string& table : tables) {
            // The DELETE proves that the table can be written, and the ROLLBACK keeps its rows for
            // the following checks. With -bail a failing statement ends the program with an error
            // code, which shows up in ok.
            const auto [ok, output] = stockSqlite(path, "BEGIN; SELECT count(*) FROM \"" + table + "\"; DELETE FROM \"" +
                                                            table + "\"; ROLLBACK;");
            EXPECT_TRUE(ok) << c.name << ", " << table << ": " << output;
        }
        const auto [ok, output] = stockSqlite(
            path, "UPDATE asset SET record=json_set(record, '$.title', 'Harbour') WHERE id='fish';"
                  "INSERT INTO assetSearch(rowid, terms) VALUES (424242, 'lighthouse');"
                  "SELECT rowid FROM assetSearch WHERE assetSearch MATCH 'lighthouse';");
        EXPECT_TRUE(ok) << c.name << ": " << output;
        // Exact equality also catches warnings, because both output streams land in the same file.
        EXPECT_EQ(output, "424242\n") << c.name;
        // The catalog opens again after another program wrote to it.
        Catalog again(test::systemFiles(), path);
        // The item is read back from the record that json_set rewrote, with the extra search row
        // 424242 still in the file.
        EXPECT_TRUE(again.asset("fish")) << c.name;
    }
}

TEST(CatalogMigration, AMigrationFailingOnARowRollsBackAndRunsAgainAtTheNextOpen) {
    ChunkFixture f;
    const BackupChunk chunk = f.completed(false);
    const std::string id = chunk.id().uuidString();
    const std::string goodChunk = JSONEncoder::pelorin().encode(chunk);
    const std::string goodItem = JSONEncoder::pelorin().encode(makeAsset("item", 100));
    // Each case runs in this order: plant puts a bad row into a level 4 file, opening fails and
    // leaves levelAfterFailure migrations applied, then repair mends the row so that opening
    // succeeds.
    struct Case {
        const char* what;
        std::function<void(SQLiteDatabase&)> plant;
        size_t levelAfterFailure;  // the migrations before the one that fails
        std::function<void(SQLiteDatabase&)> repair;
    };
    // SQLite numbers its parameters from 1, hence i + 1.
    const auto run = [](SQLiteDatabase& db, const std::string& sql, const std::vector<std::string>& args) {
        auto s = db.prepare(sql);
        for (size_t i = 0; i < args.size(); ++i) s.bind(static_cast<int>(i) + 1, args[i]);
        s.run();
    };
    const std::vector<Case> cases = {
        {"an item record that does not decode",
         [&](SQLiteDatabase& db) {
             // Valid JSON that lacks the other fields. Migrations v5 and v6 get past this row and
             // v7 is the one that fails, so 6 remain applied; the chunk cases already fail in v6
             // and leave 5.
             run(db, "INSERT INTO asset (id, kind, record) VALUES ('item', 'photo', ?)", {R"({"id": "item"})"});
         },
         6, [&](SQLiteDatabase& db) { run(db, "UPDATE asset SET record=? WHERE id='item'", {goodItem}); }},
        {"a chunk record that does not decode",
         [&](SQLiteDatabase& db) { run(db, "INSERT INTO backupChunk (id, record) VALUES (?, '{}')", {id}); }, 5,
         [&](SQLiteDatabase& db) { run(db, "UPDATE backupChunk SET record=?", {goodChunk}); }},
        {"a chunk row whose id is not in canonical form",
         [&](SQLiteDatabase& db) {
             // pathKey is used here only to respell the id, so the record is good and the mismatch
             // with the column alone causes the error.
             run(db, "INSERT INTO backupChunk (id, record) VALUES (?, ?)", {Catalog::pathKey(id), goodChunk});
         },
         5, [&](SQLiteDatabase& db) { run(db, "UPDATE backupChunk SET id=?", {id}); }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto path = dir.path() / "archive.sqlite";
        {
            SQLiteDatabase db(path, SQLiteDatabase::Options{.untrustedFile = false});
            Catalog::migrate(db, 4);
            c.plant(db);
        }
        std::vector<std::string> expected;
        {
            // Holds the schema a file should have at exactly this level, for comparison with what
            // the failed upgrade leaves.
            SQLiteDatabase scratch(":memory:");
            scratch.setTrustedSchema(true);
            Catalog::migrate(scratch, c.levelAfterFailure);
            expected = schemaOf(scratch);
        }
        // The second attempt starts from what the first one left. Failing again with the same
        // error, level and schema shows that nothing half-applied stayed behind.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_THROW((Catalog(test::systemFiles(), path)), DecodingError) << c.what;
            SQLiteDatabase raw(path, SQLiteDatabase::Options{.untrustedFile = false});
            // The file began at level 4, so 5 or 6 here means that the migrations before the
            // failing one were kept and only the failing one was rolled back.
            EXPECT_EQ(Catalog::appliedMigrations(raw).size(), c.levelAfterFailure) << c.what;
            EXPECT_EQ(schemaOf(raw), expected) << c.what << ": the failed migration left something behind";
        }
        {
            // A plain SQLiteDatabase does not run migrations, which makes it possible to inspect
            // and mend a file that Catalog refuses to open.
            SQLiteDatabase raw(path, SQLiteDatabase::Options{.untrustedFile = false});
            c.repair(raw);
        }
        Catalog catalog(test::systemFiles(), path);
        catalog.db().read([&](SQLiteDatabase& db) {
            EXPECT_EQ(Catalog::appliedMigrations(db).size(), Catalog::migrator().size()) << c.what;
        });
        // The item case stores no chunk and passes through here without a check; the two chunk
        // cases confirm that the repaired row was indexed.
        for (const auto& stored : catalog.chunks()) test::expectReplicasInStep(catalog, stored.id());
    }
}

} // namespace
} // namespace pelorin
