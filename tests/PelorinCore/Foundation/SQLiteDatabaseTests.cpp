/*
 * Runs the SQLite wrapper against real databases: in memory where one connection is enough, in a
 * temporary directory where a file is reopened, shared or written by threads. A statement is
 * prepared, bound at positions counted from 1, stepped or run, and read by columns counted from 0;
 * it is reset before it is bound again. Errors from SQLite are expected as SQLiteError, and a
 * transaction object that goes away without a commit must leave no rows behind.
 */
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

using namespace pelorin;

TEST(SQLiteDatabase, BindsAndReadsEveryColumnKind) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    const std::vector<uint8_t> bytes{0, 1, 2, 255};
    auto insert = db.prepare("INSERT INTO t VALUES (?,?,?,?,?)");
    // bindAll fills the parameters from position 1, so its three values take 1 to 3 and the blob
    // and the empty optional follow at 4 and 5. The integer is -(2^53 + 1), which a double cannot
    // hold, so a detour through floating point would change it.
    insert.bindAll(int64_t{-9007199254740993}, 2.5, std::string("x'); DROP TABLE t; --"))
        .bindBlob(4, bytes)
        .bind(5, std::optional<std::string>());
    insert.run();
    auto select = db.prepare("SELECT i, r, s, b, n FROM t");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.int64(0), -9007199254740993);
    EXPECT_EQ(select.real(1), 2.5);
    EXPECT_EQ(select.text(2), "x'); DROP TABLE t; --");
    EXPECT_EQ(select.blob(3), bytes);
    EXPECT_TRUE(select.isNull(4));
    // An empty optional was bound as NULL and comes back as an empty optional, not as an empty
    // string.
    EXPECT_EQ(select.optionalText(4), std::nullopt);
    EXPECT_FALSE(select.step());
}

TEST(SQLiteDatabase, AValueReadWholeIsTheColumnsBytesAndAnythingElseThrows) {
    SQLiteDatabase db(":memory:");
    // Column v has no declared type, so 42 stays an integer; a TEXT column would store it as '42'
    // and row 4 would then read as text.
    db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
    // Longer than a page, so the value lies in a chain of overflow pages.
    std::string longText(300'000, '\0');
    for (size_t i = 0; i < longText.size(); ++i) longText[i] = static_cast<char>('a' + i % 26);
    const std::vector<uint8_t> bytes{0, 1, 2, 255};
    auto insert = db.prepare("INSERT INTO t(id, v) VALUES (?, ?)");
    insert.bindAll(int64_t{1}, longText).run();
    // SQLite refuses new bindings on a statement that was stepped and not yet reset.
    insert.reset();
    insert.bind(1, int64_t{2}).bindBlob(2, bytes).run();
    db.execute("INSERT INTO t(id, v) VALUES (3, ''), (4, 42), (5, NULL)");

    EXPECT_EQ(db.readValue("t", "v", 1), longText);
    // The length is given because the value starts with a zero byte, at which a plain C string
    // would end.
    EXPECT_EQ(db.readValue("t", "v", 2), std::string("\0\1\2\xff", 4));
    EXPECT_EQ(db.readValue("t", "v", 3), "");
    // Row 4 holds an integer, row 5 NULL, and row 6 does not exist. The empty text of row 3 is a
    // value and does not throw.
    for (const int64_t row : {4, 5, 6}) EXPECT_THROW(db.readValue("t", "v", row), SQLiteError) << row;
    EXPECT_THROW(db.readValue("t", "missing", 1), SQLiteError);
    EXPECT_THROW(db.readValue("missing", "v", 1), SQLiteError);
}

TEST(SQLiteDatabase, TransactionRollsBackUnlessCommitted) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(v INTEGER)");
    {
        SQLiteTransaction tx(db);
        db.execute("INSERT INTO t VALUES (1)");
    }
    {
        SQLiteTransaction tx(db);
        db.execute("INSERT INTO t VALUES (2)");
        tx.commit();
    }
    // The insert into the missing table throws while tx is alive, so unwinding rolls back row 3 as
    // well.
    EXPECT_THROW(
        {
            SQLiteTransaction tx(db);
            db.execute("INSERT INTO t VALUES (3)");
            db.execute("INSERT INTO nowhere VALUES (4)");
        },
        SQLiteError);
    // All surviving values are joined into one text: had 1 or 3 stayed, it would hold a comma.
    auto count = db.prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.text(0), "2");
    EXPECT_FALSE(db.inTransaction());
}

TEST(SQLiteDatabase, UntrustedFilesCannotRewriteTheirSchema) {
    test::TempDir dir;
    const auto path = dir.path() / "outside.sqlite";
    {
        SQLiteDatabase db(path);
        db.execute("CREATE TABLE t(v INTEGER)");
    }
    SQLiteDatabase db(path);
    // Defensive mode refuses writable_schema, the classic way a crafted file
    // corrupts itself or its reader.
    db.execute("PRAGMA writable_schema = ON");
    EXPECT_THROW(db.execute("UPDATE sqlite_schema SET sql = 'CREATE TABLE t(x)' WHERE name = 't'"), SQLiteError);
    SQLiteDatabase::Options readOnly;
    readOnly.readOnly = true;
    SQLiteDatabase reader(path, readOnly);
    EXPECT_THROW(reader.execute("INSERT INTO t VALUES (1)"), SQLiteError);
    // Opening read-only does not create a missing file, so this throws.
    EXPECT_THROW(SQLiteDatabase(dir.path() / "absent.sqlite", readOnly), SQLiteError);
}

TEST(SQLiteDatabase, AStatementPreparedAgainStartsAfreshWhateverTheLastOneLeft) {
    test::TempDir dir;
    const auto path = dir.path() / "kept.sqlite";
    SQLiteDatabase db(path);
    // WAL mode gives the checkpoint below something to do.
    db.execute("PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2), (3)");
    const char* select = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    {
        auto first = db.prepare(select);
        first.bind(1, 2);
        ASSERT_TRUE(first.step());
        EXPECT_EQ(first.int64(0), 2);
        // Two of one text at once run independently.
        auto second = db.prepare(select);
        second.bind(1, 3);
        ASSERT_TRUE(second.step());
        EXPECT_EQ(second.int64(0), 3);
        EXPECT_FALSE(second.step());
        ASSERT_TRUE(first.step());
        EXPECT_EQ(first.int64(0), 3);
        // `first` goes away mid-way through its rows.
    }
    // Its read is not held open: another connection can write and checkpoint in full.
    {
        SQLiteDatabase other(path);
        other.execute("INSERT INTO t VALUES (4)");
        auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_TRUE(checkpoint.step());
        EXPECT_EQ(checkpoint.int64(0), 0) << "the checkpoint was blocked";
    }
    {
        // No binding is left over: an unbound parameter is NULL, which matches nothing.
        auto again = db.prepare(select);
        EXPECT_FALSE(again.step());
        again.reset();
        again.bind(1, 4);
        ASSERT_TRUE(again.step());
        EXPECT_EQ(again.int64(0), 4);
    }
    // A kept statement follows a changed schema, and a table it read can be dropped.
    db.execute("DROP TABLE t; CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('5')");
    auto changed = db.prepare(select);
    // The column is TEXT now, so SQLite compares the bound 0 as text, and '5' >= '0' holds.
    changed.bind(1, 0);
    ASSERT_TRUE(changed.step());
    EXPECT_EQ(changed.text(0), "5");
}

TEST(SQLiteDatabase, ConnectionsOnSeveralThreadsAllocateWithoutOneCountAllOfThemUpdate) {
    // A process-wide tally of SQLite's memory takes one lock around every
    // allocation of every connection: the catalog's writers and the photo
    // database's readers then queue behind each other on separate files.
    test::TempDir dir;
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            SQLiteDatabase db(dir.path() / ("own-" + std::to_string(t) + ".sqlite"));
            db.execute("CREATE TABLE t(v TEXT)");
            SQLiteTransaction transaction(db, SQLiteTransaction::Kind::immediate);
            auto insert = db.prepare("INSERT INTO t VALUES (?)");
            for (int i = 0; i < 200; ++i) {
                insert.reset();
                insert.bind(1, std::string(static_cast<size_t>(100 + i), 'x'));
                insert.run();
            }
            transaction.commit();
        });
    // Destroying a jthread joins it, so the writers have finished before the counters are read.
    threads.clear();
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(v TEXT); INSERT INTO t VALUES ('kept')");
    // Starting at -1 shows that the zeros below were written by the call.
    sqlite3_int64 allocations = -1, highest = -1;
    ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MALLOC_COUNT, &allocations, &highest, 0), SQLITE_OK);
    // The open connection holds memory, so zero means that counting is off, not that nothing was
    // allocated.
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(highest, 0);
    EXPECT_EQ(sqlite3_memory_used(), 0);
}
