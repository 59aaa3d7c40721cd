// A process killed in the middle of a migration or a write must leave a file
// that opens and migrates: every migration and every operation is one
// transaction, so SQLite's journal undoes whatever the kill interrupted.

#include "CatalogTestSupport.h"
#include "ChildProcessSupport.h"
#include "ChunkTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/DatabaseQueue.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <random>
#include <set>
#include <sqlite3.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace pelorin {
namespace {

using test::killWhenReady;
using test::makeAsset;

constexpr int batchSize = 50;

/// Runs `work` in a child process and kills it with SIGKILL `delay` after it
/// started.
void killDuring(const std::function<void()>& work, std::chrono::milliseconds delay) {
    const test::ChildEnd end = test::killAfter(
        [&](const std::function<void()>& began) {
            began();
            work();
        },
        delay);
    ASSERT_TRUE(end.started);
}

void expectIntactAndMigrated(const std::filesystem::path& path) {
    Catalog catalog(test::systemFiles(), path);
    catalog.db().read([](SQLiteDatabase& db) {
        EXPECT_EQ(Catalog::appliedMigrations(db).size(), Catalog::migrator().size());
        auto check = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
        auto counts = db.prepare("SELECT (SELECT COUNT(*) FROM asset), (SELECT COUNT(*) FROM assetSearch)");
        counts.step();
        EXPECT_EQ(counts.int64(0), counts.int64(1)) << "search rows out of step with items";
        EXPECT_EQ(counts.int64(0) % batchSize, 0) << "a partial batch survived";
    });
}

/// An older file with enough items that the later migrations' backfills take
/// a while.
void buildOlderCatalog(const std::filesystem::path& path) {
    SQLiteDatabase db(path, SQLiteDatabase::Options{.untrustedFile = false});
    Catalog::migrate(db, 4);
    SQLiteTransaction t(db);
    auto insert = db.prepare("INSERT INTO asset (id, kind, creationDate, record) VALUES (?, 'photo', ?, ?)");
    for (int i = 0; i < 4000; ++i) {
        auto r = makeAsset("item-" + std::to_string(i), 1000.0 + i);
        r.title = "Title " + std::to_string(i);
        insert.reset();
        insert.bindAll(r.id, "2024-01-01 00:00:00.000", JSONEncoder::pelorin().encode(r));
        insert.run();
    }
    t.commit();
}

/// A copy of the older file at `path`. Encoding its items costs seconds in
/// the sanitizer build, so each process builds it once and copies it.
void writeOlderCatalog(const std::filesystem::path& path) {
    static test::TempDir folder;
    static const std::filesystem::path built = [] {
        const auto file = folder.path() / "older.sqlite";
        buildOlderCatalog(file);
        return file;
    }();
    std::filesystem::copy_file(built, path);
}

size_t appliedLevel(const std::filesystem::path& path) {
    SQLiteDatabase raw(path, SQLiteDatabase::Options{.untrustedFile = false});
    return Catalog::appliedMigrations(raw).size();
}

/// Progress callback of the child: once the open migration transaction has
/// changed a row, it reports and waits for the kill.
struct InsideMigration {
    sqlite3* db = nullptr;
    int ready = -1;
    int changesBefore = 0;
};

int reportInsideMigration(void* context) {
    auto* inside = static_cast<InsideMigration*>(context);
    if (!sqlite3_get_autocommit(inside->db) && sqlite3_total_changes(inside->db) > inside->changesBefore) {
        const char ready = 'r';
        if (::write(inside->ready, &ready, 1) == 1)
            while (true) ::pause();
    }
    return 0;
}

TEST(CatalogCrash, KilledInsideEachMigrationLeavesACatalogThatOpensAndMigrates) {
    std::set<size_t> levelsAtKill;
    for (size_t level = 4; level < Catalog::migrator().size(); ++level) {
        test::TempDir dir;
        const auto path = dir.path() / "catalog.sqlite";
        writeOlderCatalog(path);
        // The child opens the file as the catalog does and is killed while
        // the migration after `level` has written but not committed.
        const bool killedInside = killWhenReady([&](int ready) {
            SQLiteDatabase db(path, SQLiteDatabase::Options{.busyTimeoutMs = 5000, .noFollow = true});
            db.execute("PRAGMA journal_mode = WAL");
            db.setTrustedSchema(true);
            Catalog::migrate(db, level);
            InsideMigration inside{db.handle(), ready, sqlite3_total_changes(db.handle())};
            sqlite3_progress_handler(db.handle(), 1, reportInsideMigration, &inside);
            Catalog::migrate(db, level + 1);
        });
        ASSERT_TRUE(killedInside) << "migration " << Catalog::migrator()[level].name << " ended unkilled";
        const size_t found = appliedLevel(path);
        EXPECT_EQ(found, level) << "killed inside " << Catalog::migrator()[level].name;
        levelsAtKill.insert(found);
        expectIntactAndMigrated(path);
    }
    // Every interrupted migration left no trace: each kill found the file at
    // the level before the migration it interrupted.
    std::set<size_t> everyLevel;
    for (size_t level = 4; level < Catalog::migrator().size(); ++level) everyLevel.insert(level);
    EXPECT_EQ(levelsAtKill, everyLevel);
}

TEST(CatalogCrash, KilledAnywhereWhileOpeningLeavesACatalogThatOpensAndMigrates) {
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        test::TempDir dir;
        const auto path = dir.path() / "catalog.sqlite";
        writeOlderCatalog(path);
        // Spread over the whole opening, so kills land in different steps.
        killDuring([&] { Catalog catalog(test::systemFiles(), path); }, std::chrono::milliseconds(round * 350 + random() % 150));
        expectIntactAndMigrated(path);
    }
}

TEST(CatalogCrash, KilledDuringWritesLeavesWholeBatchesOnly) {
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        test::TempDir dir;
        const auto path = dir.path() / "catalog.sqlite";
        { Catalog create(test::systemFiles(), path); }
        killDuring(
            [&] {
                Catalog catalog(test::systemFiles(), path);
                for (int batch = 0;; ++batch) {
                    std::vector<AssetRecord> records;
                    for (int i = 0; i < batchSize; ++i) {
                        auto r = makeAsset("b" + std::to_string(batch) + "-" + std::to_string(i), batch * 100.0 + i);
                        r.albums = {"Album " + std::to_string(i % 7)};
                        records.push_back(std::move(r));
                    }
                    catalog.upsert(records);
                }
            },
            std::chrono::milliseconds(50 + random() % 400));
        expectIntactAndMigrated(path);
    }
}

TEST(CatalogCrash, KilledDuringReceiptSavesLeavesARevisionToResumeFrom) {
    // Receipts go to the journal and are folded into the manifest now and
    // then; a kill at any point must leave exactly one stored revision of the
    // sequence, from which the next receipt (the one whose copy may already
    // be published) is accepted. The same holds for receipts saved a few at a
    // time in one transaction, as a run groups them.
    const test::ChunkFixture f;
    const auto receiptFor = [&](int64_t step) { return f.verified(static_cast<size_t>(step % 3), step); };
    std::mt19937 random(12);
    for (int round = 0; round < 8; ++round) {
        const bool grouped = round % 2 == 1;
        SCOPED_TRACE(grouped ? "grouped saves" : "one save per receipt");
        test::TempDir dir;
        const auto path = dir.path() / "archive.sqlite";
        const BackupChunk planned = f.planned();
        // Most of the way to the first fold, so that kills land on both sides of it.
        constexpr int64_t prepared = 58;
        {
            Catalog catalog(test::systemFiles(), path);
            auto c = planned;
            catalog.saveChunk(c);
            c.begin();
            catalog.saveChunk(c);
            for (int64_t step = 0; step < prepared; ++step) {
                c.recordVerified(receiptFor(step));
                catalog.saveChunk(c);
            }
        }
        killDuring(
            [&] {
                Catalog catalog(test::systemFiles(), path);
                auto c = *catalog.chunk(planned.id());
                for (int64_t step = prepared;;) {
                    std::optional<DatabaseQueue::Group> group;
                    if (grouped) group.emplace(catalog.db());
                    for (int inGroup = 0; inGroup < 3; ++inGroup, ++step) {
                        c.recordVerified(receiptFor(step));
                        catalog.saveChunk(c);
                    }
                }
            },
            std::chrono::milliseconds(50 + random() % 600));
        Catalog catalog(test::systemFiles(), path);
        const auto stored = catalog.chunk(planned.id());
        ASSERT_TRUE(stored);
        auto expected = planned;
        expected.begin();
        for (int64_t step = 0; step + 1 < stored->revision(); ++step) expected.recordVerified(receiptFor(step));
        EXPECT_TRUE(*stored == expected) << "revision " << stored->revision();

        auto resumed = *stored;
        resumed.recordVerified(receiptFor(resumed.revision() - 1));
        EXPECT_NO_THROW(catalog.saveChunk(resumed));
        EXPECT_TRUE(*catalog.chunk(planned.id()) == resumed);
    }
}

} // namespace
} // namespace pelorin
