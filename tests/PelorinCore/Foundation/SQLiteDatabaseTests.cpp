#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace pelorin;

TEST(SQLiteDatabase, BindsAndReadsEveryColumnKind) {
    SQLiteDatabase db(":memory:");
    db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
    const std::vector<uint8_t> bytes{0, 1, 2, 255};
    auto insert = db.prepare("INSERT INTO t VALUES (?,?,?,?,?)");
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
    EXPECT_EQ(select.optionalText(4), std::nullopt);
    EXPECT_FALSE(select.step());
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
    EXPECT_THROW(
        {
            SQLiteTransaction tx(db);
            db.execute("INSERT INTO t VALUES (3)");
            db.execute("INSERT INTO nowhere VALUES (4)");
        },
        SQLiteError);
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
    EXPECT_THROW(SQLiteDatabase(dir.path() / "absent.sqlite", readOnly), SQLiteError);
}
