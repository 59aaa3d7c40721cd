#include "PelorinCore/Foundation/BufferedWalVfs.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include "ChildProcessSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace pelorin {
namespace {

/// The file as a connection through the system's own layer sees it: only
/// bytes that reached the file count.
struct PlainView {
    int64_t rows = -1;
    int64_t bytes = -1;
    std::string integrity;
};
PlainView plainView(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    PlainView view;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*), total(length(v)) FROM t", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
            view.rows = sqlite3_column_int64(s, 0);
            view.bytes = static_cast<int64_t>(sqlite3_column_double(s, 1));
        }
        sqlite3_finalize(s);
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            view.integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return view;
}

SQLiteDatabase::Options plainOptions() {
    SQLiteDatabase::Options options;
    options.untrustedFile = false;
    return options;
}

void openLog(SQLiteDatabase& db, std::string_view synchronous) {
    db.execute("PRAGMA journal_mode = WAL");
    db.execute("PRAGMA synchronous = " + std::string(synchronous));
    db.execute("CREATE TABLE IF NOT EXISTS t(v BLOB)");
}

/// Inserts `rows` rows of `size` random bytes in one transaction.
void insertRows(SQLiteDatabase& db, int rows, int size) {
    SQLiteTransaction tx(db);
    for (int i = 0; i < rows; ++i) db.prepare("INSERT INTO t VALUES (randomblob(?))").bind(1, int64_t{size}).run();
    tx.commit();
}

uint64_t writeCallsSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return 0;
}

// Each commit, small or spilling out of a tiny page cache mid-transaction,
// must be in the file for another connection the moment it is published,
// whether or not the commit syncs the log.
TEST(BufferedWalVfs, EveryCommitIsInTheFileForOtherConnectionsAtEachSyncLevel) {
    for (const char* synchronous : {"FULL", "NORMAL", "OFF"}) {
        SCOPED_TRACE(synchronous);
        test::TempDir dir;
        const auto path = dir.path() / "log.sqlite";
        SQLiteDatabase db(path, plainOptions());
        openLog(db, synchronous);
        db.execute("PRAGMA cache_size = 20"); // spills frames before the commit
        int64_t rows = 0, bytes = 0;
        for (const auto& [count, size] : {std::pair{1, 10}, std::pair{300, 3000}, std::pair{2, 200'000}, std::pair{50, 1}}) {
            insertRows(db, count, size);
            rows += count;
            bytes += int64_t{count} * size;
            const PlainView view = plainView(path);
            EXPECT_EQ(view.rows, rows);
            EXPECT_EQ(view.bytes, bytes);
            EXPECT_EQ(view.integrity, "ok");
        }
        // A rewrite of pages already in the log, and a checkpoint reading it back.
        db.execute("UPDATE t SET v = zeroblob(length(v))");
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)");
        insertRows(db, 1, 5);
        EXPECT_EQ(plainView(path).rows, rows + 1);
    }
}

// The point of the layer: a transaction changing a thousand pages reaches the
// log in tens of writes, not two per page.
TEST(BufferedWalVfs, ATransactionReachesTheLogInFewWrites) {
    test::TempDir dir;
    SQLiteDatabase db(dir.path() / "log.sqlite", plainOptions());
    openLog(db, "FULL");
    // Only the log's writes: a checkpoint writes the database page by page.
    db.execute("PRAGMA wal_autocheckpoint = 0");
    const uint64_t before = writeCallsSoFar();
    insertRows(db, 1000, 3000); // about 1,000 pages
    const uint64_t writes = writeCallsSoFar() - before;
    EXPECT_LT(writes, 100u);
}

// Killed mid-transaction, with part of its frames written and part still
// held, the file keeps every commit before and nothing of the cut one.
TEST(BufferedWalVfs, AKillMidTransactionKeepsEveryCommitAndNothingOfTheCutOne) {
    test::TempDir dir;
    const auto path = dir.path() / "log.sqlite";
    const bool ready = test::killWhenReady([&](int readyFd) {
        SQLiteDatabase db(path, plainOptions());
        openLog(db, "FULL");
        insertRows(db, 10, 1000);
        db.execute("PRAGMA cache_size = 20");
        db.execute("BEGIN IMMEDIATE");
        for (int i = 0; i < 600; ++i) db.prepare("INSERT INTO t VALUES (randomblob(3000))").run();
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(readyFd, &byte, 1);
        ::pause();
    });
    ASSERT_TRUE(ready);
    const PlainView view = plainView(path);
    EXPECT_EQ(view.integrity, "ok");
    EXPECT_EQ(view.rows, 10);
    EXPECT_EQ(view.bytes, 10'000);
}

// A log that cannot grow (here the file size limit; a full disk alike) fails
// the commit that needed the room: the commit is not reported as made, and
// the file keeps what was committed before.
TEST(BufferedWalVfs, ALogWriteThatFailsFailsItsCommit) {
    test::TempDir dir;
    const auto path = dir.path() / "log.sqlite";
    {
        SQLiteDatabase db(path, plainOptions());
        openLog(db, "FULL");
        insertRows(db, 5, 1000);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{256 * 1024, 256 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        int code = 3;
        try {
            SQLiteDatabase db(path, plainOptions());
            insertRows(db, 400, 3000);
            code = 0; // reported as committed
        } catch (const SQLiteError& e) {
            code = (e.code() & 0xFF) == SQLITE_FULL || (e.code() & 0xFF) == SQLITE_IOERR ? 1 : 2;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const PlainView view = plainView(path);
    EXPECT_EQ(view.integrity, "ok");
    EXPECT_EQ(view.rows, 5);
    // And the file takes commits again once there is room.
    SQLiteDatabase db(path, plainOptions());
    insertRows(db, 3, 10);
    EXPECT_EQ(plainView(path).rows, 8);
}

} // namespace
} // namespace pelorin
