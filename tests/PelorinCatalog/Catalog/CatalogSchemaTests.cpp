/*
 * Checks the shape and handling of a catalog's database file: creation with private modes, the
 * ordered list of migrations, reopening, page size, search index, statistics tables, memory
 * mapping and use from many threads. Several tests open a Catalog on a file in a temporary folder,
 * let it go, change the file or open it again and see what the next Catalog accepts. A schema
 * object or migration name that doesn't belong must make the constructor throw CatalogSchemaError.
 * The helpers go through the catalog's own connection, while tests that alter a closed file open a
 * plain SQLiteDatabase.
 */
#include "CatalogTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "Platform/Time/WallClock.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace pelorin {
namespace {

using test::schemaOf;

using test::makeAsset;

std::vector<std::string> schemaOf(Catalog& catalog) {
    return catalog.db().read([](SQLiteDatabase& db) { return schemaOf(db); });
}

int64_t count(Catalog& catalog, const std::string& sql) {
    return catalog.db().read([&](SQLiteDatabase& db) {
        auto s = db.prepare(sql);
        s.step();
        return s.int64(0);
    });
}

std::vector<std::string> migrationNames() {
    std::vector<std::string> names;
    for (const auto& m : Catalog::migrator()) names.push_back(m.name);
    return names;
}

// Files record the names of the migrations they have been through, and a name the code doesn't
// know makes a file unopenable. Renaming or dropping an entry would therefore shut out existing
// catalogs.
TEST(CatalogSchema, MigrationsInOrder) {
    EXPECT_EQ(migrationNames(),
              (std::vector<std::string>{"v1", "v2-chunks", "v3-archive-identity", "v4-storage-registry",
                                        "v5-indexed-search", "v6-replica-index", "v7-export-path-reservations",
                                        "v8-backup-plans", "v9-cleanup-ledger", "v10-keyword-folding",
                                        "v11-standard-search-tokenizer"}));
}

TEST(CatalogSchema, FreshFileIsCreatedPrivateWithFoldersAndFullyMigrated) {
    test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "hub.sqlite";
    Catalog catalog(test::systemFiles(), path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    catalog.addDevice("phone", "Phone", {1, 2, 3}, ScriptedWallClock());
    // The log beside the file holds the same secrets and carries its mode.
    ASSERT_EQ(::stat((path.string() + "-wal").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    catalog.db().read([](SQLiteDatabase& db) {
        EXPECT_EQ(Catalog::appliedMigrations(db), migrationNames());
        auto mode = db.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.text(0), "wal");
    });
    // A catalog without a path starts from nothing in memory and must end at the same schema as
    // the file.
    Catalog memory;
    EXPECT_EQ(schemaOf(catalog), schemaOf(memory));
    const auto schema = schemaOf(memory);
    // Each name ends in a space so that it matches whole names: without it, table asset would also
    // be satisfied by table assetTag.
    for (const char* name : {"table asset ", "table assetTag ", "table exportJob ", "table event ", "table device ",
                             "table meta ", "table backupChunk ", "table archiveIdentity ", "table storageLocation ",
                             "table assetSearch ", "table resourceReplica ", "table exportPath ",
                             "table exportPathNext ", "table backupPlan ", "table cleanupRun ", "table cleanupLedger ",
                             "index asset_visible_timeline ", "index asset_on_creationDate ", "index asset_on_sha256 ",
                             "index asset_on_eventID ", "index asset_on_placeName ", "index assetTag_by_name ",
                             "index exportJob_on_state ", "index storageLocation_on_sourceID ",
                             "index resourceReplica_lookup ", "index cleanupLedger_on_assetID ",
                             "index cleanupLedger_on_state ", "trigger asset_search_update ",
                             "trigger asset_search_delete "}) {
        EXPECT_TRUE(std::any_of(schema.begin(), schema.end(), [&](const std::string& row) { return row.starts_with(name); }))
            << name;
    }
}

TEST(CatalogSchema, ReopeningChangesNothing) {
    test::TempDir dir;
    const auto path = dir.path() / "catalog.sqlite";
    std::vector<std::string> first;
    {
        Catalog catalog(test::systemFiles(), path);
        catalog.upsert({makeAsset("A", 100)});
        first = schemaOf(catalog);
    }
    Catalog again(test::systemFiles(), path);
    Catalog third(test::systemFiles(), path);  // a second handle on the same file
    EXPECT_EQ(schemaOf(again), first);
    EXPECT_EQ(count(again, "SELECT COUNT(*) FROM schemaMigration"), 11);
    EXPECT_TRUE(third.asset("A"));
}

// Catalogs made before pages grew to 16 KiB keep their 4 KiB pages (a file's
// page size is fixed once it holds pages) and work as before.
TEST(CatalogSchema, ANewFileTakesLargePagesAndAnOlderOneKeepsItsOwn) {
    // 0 stands for a file that doesn't exist yet, 4096 for one made with small pages.
    for (const int64_t existing : {int64_t{0}, int64_t{4096}}) {
        SCOPED_TRACE(existing);
        test::TempDir dir;
        const auto path = dir.path() / "catalog.sqlite";
        if (existing) {
            SQLiteDatabase older(path);
            // The page size has to be set first: switching to WAL writes the first page, and from
            // then on the size is fixed.
            older.execute("PRAGMA page_size = " + std::to_string(existing));
            older.execute("PRAGMA journal_mode = WAL");
        }
        {
            Catalog catalog(test::systemFiles(), path);
            catalog.upsert({makeAsset("A", 100)});
            EXPECT_EQ(count(catalog, "PRAGMA page_size"), existing ? existing : 16384);
        }
        Catalog again(test::systemFiles(), path);
        EXPECT_TRUE(again.asset("A"));
        EXPECT_EQ(count(again, "PRAGMA page_size"), existing ? existing : 16384);
    }
}

TEST(CatalogSchema, SearchTriggersFollowRecordChangesOnly) {
    Catalog catalog;
    auto a = makeAsset("A", 100);
    a.title = "Harbour";
    catalog.upsert({a});
    // Joins on rowid, which ties a search row to its asset. An asset without a search row gives an
    // empty list, not an error.
    auto terms = [&] {
        return catalog.db().read([](SQLiteDatabase& db) {
            auto s = db.prepare("SELECT s.terms FROM assetSearch s JOIN asset a ON a.rowid = s.rowid WHERE a.id='A'");
            std::vector<std::string> rows;
            while (s.step()) rows.push_back(s.text(0));
            return rows;
        });
    };
    // The index holds the words folded as queries are.
    ASSERT_EQ(terms().size(), 1u);
    EXPECT_NE(terms()[0].find("harbour"), std::string::npos);
    // placeName is also a column of its own, but the search text comes from record, so writing the
    // column alone changes nothing in the index.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE asset SET placeName='Elsewhere' WHERE id='A'"); });
    EXPECT_NE(terms()[0].find("harbour"), std::string::npos);
    EXPECT_EQ(terms()[0].find("elsewhere"), std::string::npos);
    a.title = "Lighthouse";
    catalog.upsert({a});
    ASSERT_EQ(terms().size(), 1u);
    EXPECT_NE(terms()[0].find("lighthouse"), std::string::npos);
    // A record rewritten by another program leaves no stale words behind.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("UPDATE asset SET record=record WHERE id='A'"); });
    // Setting record to itself is enough: the update fires the trigger even when the value stays
    // the same, and the search row is dropped, not rebuilt.
    EXPECT_TRUE(terms().empty());
    catalog.upsert({a});
    catalog.db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM asset WHERE id='A'"); });
    EXPECT_EQ(count(catalog, "SELECT COUNT(*) FROM assetSearch"), 0);
}

// Three routes to the search row must agree: the one upsert writes, the one indexForSearch
// rebuilds from the stored row, and searchTerms applied to the text that SQL extracts. searchText
// is a shortcut that builds that text from the record in memory and gives nullopt for the cases
// marked as not repeatable.
TEST(CatalogSchema, SearchRowBuiltFromTheRecordIsTheOneItsStoredJsonGives) {
    // What SQL reads from the stored record, field by field, as any tool
    // rebuilding the search table would.
    const std::string fromJson =
        "SELECT COALESCE(json_extract(record, '$.title'), '') || ' ' || COALESCE(json_extract(record, '$.caption'), '')"
        " || ' ' || COALESCE(json_extract(record, '$.aiCaption'), '') || ' ' ||"
        " COALESCE(json_extract(record, '$.placeName'), '') || ' ' || COALESCE(json_extract(record, '$.ocrText'), '')"
        " || ' ' || COALESCE(json_extract(record, '$.albums'), '') || ' ' ||"
        " COALESCE(json_extract(record, '$.keywords'), '') || ' ' || COALESCE(json_extract(record, '$.people'), '')"
        " || ' ' || COALESCE(json_extract(record, '$.labels'), '') FROM asset WHERE id='A'";
    struct Case {
        const char* name;
        std::function<void(AssetRecord&)> fill;
        bool builtFromRecord;  // false: a value the record's own reading does not repeat
    };
    const std::vector<Case> cases{
        {"nothing to search", [](AssetRecord&) {}, true},
        {"empty texts", [](AssetRecord& a) { a.title = ""; a.caption = ""; a.albums = {""}; }, true},
        {"every field",
         [](AssetRecord& a) {
             a.title = "Harbour at dusk";
             a.caption = "Boats, nets & gulls";
             a.aiCaption = "A pier";
             a.placeName = "Saint-Malo";
             a.ocrText = "QUAI 1e-05 a/b";
             // json_extract gives a list as JSON text, so brackets, quotes and commas belong to
             // the expected text: this one reads ["Trip","Summer 2023"].
             a.albums = {"Trip", "Summer 2023"};
             a.keywords = {"sea"};
             a.people = {"Anne-Marie", "O'Brien"};
             a.labels = {"boat", "water", "sky"};
         },
         true},
        {"folded letters and other scripts",
         [](AssetRecord& a) {
             a.title = "Café ÜBER straße";
             a.albums = {"東京タワー", "ΟΔΥΣΣΕΥΣ"};
             // The literals are split because a hex escape takes in every hex digit that follows:
             // unsplit, the a, c, c and e of accent would join \x81.
             a.people = {"\xCC\x81" "accent first", "e\xCC\x81t\xC3\xA9"};
             a.labels = {"emoji \xF0\x9F\x98\x80 smile", "del\x7F" "char"};
         },
         true},
        {"escaped characters in texts",
         [](AssetRecord& a) {
             // JSON stores the quotes escaped, and searchText gives up on such text; the written
             // row still has to match the stored JSON.
             a.title = "Say \"cheese\"";
             a.caption = "line\nbreak\ttab\\slash";
         },
         false},
        {"escaped characters in lists",
         [](AssetRecord& a) {
             a.keywords = {"new\nline", "quote\"d"};
             a.labels = {"back\\slash", std::string("nul\0x", 5)};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog catalog;
        AssetRecord a = makeAsset("A", 100);
        c.fill(a);
        catalog.upsert({a});
        const auto read = [&](const std::string& sql) {
            return catalog.db().read([&](SQLiteDatabase& db) {
                auto s = db.prepare(sql);
                EXPECT_TRUE(s.step());
                return s.text(0);
            });
        };
        const std::string terms = "SELECT s.terms FROM assetSearch s JOIN asset a ON a.rowid = s.rowid WHERE a.id='A'";
        const std::string written = read(terms);
        const std::optional<std::string> built = Catalog::searchText(a);
        EXPECT_EQ(built.has_value(), c.builtFromRecord);
        if (built) {
            // An absent field becomes an empty string but its space stays, so the nine fields are
            // joined by eight separators, and searchText has to produce them too.
            EXPECT_EQ(*built, read(fromJson));
        }
        // The row read back through SQL, as it was always written, is the same row.
        catalog.db().write([](SQLiteDatabase& db) { Catalog::indexForSearch(db, std::string("A")); });
        EXPECT_EQ(read(terms), written);
        EXPECT_EQ(written, Catalog::searchTerms(read(fromJson)));
    }
}

TEST(CatalogSchema, TagsCascadeAndNeedTheirAsset) {
    Catalog catalog;
    auto a = makeAsset("A", 100);
    a.albums = {"Trip"};
    catalog.upsert({a});
    EXPECT_EQ(count(catalog, "SELECT COUNT(*) FROM assetTag"), 1);
    // Only the asset row is deleted here, so the tag's removal must come from the schema itself.
    catalog.db().write([](SQLiteDatabase& db) { db.execute("DELETE FROM asset WHERE id='A'"); });
    EXPECT_EQ(count(catalog, "SELECT COUNT(*) FROM assetTag"), 0);
    EXPECT_THROW(catalog.db().write([](SQLiteDatabase& db) {
        db.execute("INSERT INTO assetTag VALUES ('nobody', 'album', 'Trip')");
    }),
                 SQLiteError);
}

TEST(CatalogSchema, FileWithForeignSchemaIsRefused) {
    struct Case {
        const char* what;
        const char* sql;
    };
    const Case cases[] = {
        {"extra trigger", "CREATE TRIGGER evil AFTER INSERT ON meta BEGIN DELETE FROM asset; END"},
        {"extra view", "CREATE VIEW v AS SELECT * FROM asset"},
        {"unknown migration", "INSERT INTO schemaMigration (name) VALUES ('v10-from-the-future')"},
        {"changed table", "ALTER TABLE device ADD COLUMN note TEXT"},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto path = dir.path() / "archive.sqlite";
        { Catalog catalog(test::systemFiles(), path); }
        {
            // Opened as a plain database, because a Catalog would run its own checks and setup;
            // the block closes it before the catalog opens the file again.
            SQLiteDatabase raw(path, SQLiteDatabase::Options{.untrustedFile = false});
            raw.execute(c.sql);
        }
        // v10-from-the-future is refused though the known list has a v10 as well: the whole name
        // counts, not the number.
        EXPECT_THROW((Catalog(test::systemFiles(), path)), CatalogSchemaError) << c.what;
    }
}

/// Renames a plain table into a statistics table with the given statement, as
/// a SQLite built with other statistics options leaves an analysed file.
void forgeStatisticsTable(SQLiteDatabase& raw, const std::string& name, const std::string& sql) {
    raw.execute("CREATE TABLE forged(tbl,idx,neq,nlt,ndlt,sample)");
    // SQLite reserves names that start with sqlite_, so CREATE TABLE can't make one. The row in
    // the schema table is rewritten instead, which needs writable_schema.
    raw.execute("PRAGMA writable_schema = ON");
    auto s = raw.prepare("UPDATE sqlite_master SET name=?, tbl_name=?, sql=? WHERE name='forged'");
    // name fills both name and tbl_name, which agree for a table. The sql text is what a later
    // opening reads as the shape, whatever columns forged had.
    s.bindAll(name, name, sql);
    s.run();
    raw.execute("PRAGMA writable_schema = OFF");
}

TEST(CatalogSchema, StatisticsTablesOfAnAnalysedFileAreSQLitesOwn) {
    struct Case {
        const char* what;
        std::function<void(SQLiteDatabase&)> change;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"analysed", [](SQLiteDatabase& raw) { raw.execute("ANALYZE"); }, true},
        {"analysed with samples",
         [](SQLiteDatabase& raw) {
             raw.execute("ANALYZE");
             forgeStatisticsTable(raw, "sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)");
         },
         true},
        {"statistics table of another shape",
         [](SQLiteDatabase& raw) {
             // Four columns where SQLite's own table has tbl, idx and stat. ANALYZE isn't run
             // here, so the name is still free.
             forgeStatisticsTable(raw, "sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat,extra)");
         },
         false},
        {"statistics of an unknown kind",
         [](SQLiteDatabase& raw) {
             // The columns are the same as in the accepted sqlite_stat4 case, so it is the name
             // that gets the file refused.
             forgeStatisticsTable(raw, "sqlite_stat3", "CREATE TABLE sqlite_stat3(tbl,idx,neq,nlt,ndlt,sample)");
         },
         false},
        {"analysed, and a foreign view",
         [](SQLiteDatabase& raw) {
             raw.execute("ANALYZE");
             raw.execute("CREATE VIEW v AS SELECT * FROM asset");
         },
         false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto path = dir.path() / "archive.sqlite";
        {
            Catalog catalog(test::systemFiles(), path);
            // ANALYZE records nothing for empty tables, so there have to be rows to analyse.
            for (int i = 0; i < 20; ++i) catalog.upsert({makeAsset("A" + std::to_string(i), 100.0 * i)});
        }
        {
            SQLiteDatabase raw(path, SQLiteDatabase::Options{.untrustedFile = false});
            c.change(raw);
        }
        if (c.opens) {
            // Held by pointer because ASSERT_NO_THROW runs its statement in a block of its own,
            // where a local catalog would end at once.
            std::unique_ptr<Catalog> catalog;
            ASSERT_NO_THROW(catalog = std::make_unique<Catalog>(test::systemFiles(), path)) << c.what;
            EXPECT_EQ(catalog->count(), 20) << c.what;
            // Runs a real query with the statistics in place, which must still return the 5 rows
            // asked for out of 20.
            EXPECT_EQ(catalog->page({}, std::nullopt, 5).items.size(), 5u) << c.what;
        } else {
            EXPECT_THROW((Catalog(test::systemFiles(), path)), CatalogSchemaError) << c.what;
        }
    }
}

TEST(CatalogSchema, StepReenteringItsCatalogIsRefused) {
    Catalog catalog;
    // The inner setMeta throws through the outer write, so the row inserted just before it is
    // undone.
    EXPECT_THROW(catalog.db().write([&](SQLiteDatabase& db) {
        db.execute("INSERT INTO meta VALUES ('x', 'inner')");
        catalog.setMeta("x", "y");
    }),
                 CatalogReentrancyError);
    // A lookup refuses a re-entry too, rather than report it as absent.
    catalog.db().read([&](SQLiteDatabase&) { EXPECT_THROW((void)catalog.meta("x"), CatalogReentrancyError); });
    // The failed write rolled back and the queue is usable again.
    EXPECT_FALSE(catalog.meta("x"));
    catalog.setMeta("x", "y");
    EXPECT_EQ(catalog.meta("x"), "y");
}

TEST(CatalogSchema, SymbolicLinkToACatalogIsNotFollowed) {
    test::TempDir dir;
    { Catalog real(test::systemFiles(), dir.path() / "real.sqlite"); }
    std::filesystem::create_symlink(dir.path() / "real.sqlite", dir.path() / "link.sqlite");
    // The target is a catalog that opens under its own name, so it's the link itself that is
    // refused.
    EXPECT_ANY_THROW((Catalog(test::systemFiles(), dir.path() / "link.sqlite")));
}

} // namespace
} // namespace pelorin

namespace pelorin {
namespace {

// A drive's catalog is read through calls only: a drive pulled out under a
// map would end the program with a signal instead of an error. A catalog on
// this machine (the hub's) is mapped.
TEST(CatalogSchema, OnlyACatalogOnThisMachineIsReadThroughAMap) {
    test::TempDir dir;
    // Looks for the file in Linux's list of this process's mappings, where a line ends in the
    // path. Matching the end keeps out hub.sqlite-shm, which SQLite maps in WAL mode.
    const auto mapped = [](const std::filesystem::path& file) {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.ends_with(" " + file.string())) return true;
        return false;
    };
    for (const Catalog::Placement placement : {Catalog::Placement::removable, Catalog::Placement::local}) {
        const bool local = placement == Catalog::Placement::local;
        SCOPED_TRACE(local ? "local" : "removable");
        const std::filesystem::path file = dir.path() / (local ? "hub.sqlite" : "archive.sqlite");
        Catalog catalog(test::systemFiles(), file, placement);
        catalog.setMeta("key", "value");
        EXPECT_EQ(catalog.meta("key"), "value");
        // The list shows resolved paths, so a temporary folder reached through a link has to be
        // resolved too.
        EXPECT_EQ(mapped(std::filesystem::canonical(file)), local);
    }
}

TEST(CatalogQueue, OperationsFromManyThreadsRunOneAtATime) {
    test::TempDir dir;
    auto catalog = std::make_shared<Catalog>(test::systemFiles(), dir.path() / "hub.sqlite");
    std::vector<std::thread> threads;
    const ScriptedWallClock clock;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The catalog is shared by value, failures and clock by reference; both outlive the
        // threads because they're joined before the test ends.
        threads.emplace_back([catalog, t, &failures, &clock] {
            // An exception that leaves a thread function ends the whole program, so it's counted
            // and checked after the join.
            try {
                for (int i = 0; i < 25; ++i) {
                    catalog->upsert({test::makeAsset("t" + std::to_string(t) + "-" + std::to_string(i), t * 100.0 + i)});
                    catalog->touchDevice("none", clock);
                    if (catalog->page({}, std::nullopt, 10).items.empty()) ++failures;
                }
            } catch (...) {
                ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // 4 threads times 25 distinct ids make 100; a smaller number would mean lost writes.
    EXPECT_EQ(catalog->allAssets(true).size(), 100u);
}

} // namespace
} // namespace pelorin
