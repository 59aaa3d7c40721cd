/*
 * Copies small databases made on the spot and checks what the staging folder holds after success,
 * refusal, cancelling and corruption. A source is written by fill, the fixture's capture copies it
 * from a fixed path, and rowsIn and quickCheck open the result as an ordinary database. The rule
 * throughout is all or nothing: either a complete copy stands alone under its final name, or the
 * folder holds nothing new. The last test runs the copy against a second thread that keeps
 * committing.
 */
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"

#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>

using namespace pelorin;
using test::namesIn;

namespace {

// The ten-second wait lets a connection outlast another's lock instead of failing at once, which
// matters where two threads share a database.
SQLiteDatabase::Options writer() {
    SQLiteDatabase::Options o;
    o.untrustedFile = false;
    o.busyTimeoutMs = 10'000;
    return o;
}

/// A database of `rows` rows of 200 bytes each (about 20 rows a page).
void fill(const std::filesystem::path& file, int rows, const char* journal = "DELETE") {
    SQLiteDatabase db(file, writer());
    // Must come before the transaction, because SQLite cannot switch into or out of WAL inside
    // one.
    db.execute(std::string("PRAGMA journal_mode=") + journal);
    db.execute("CREATE TABLE T (id INTEGER PRIMARY KEY, payload TEXT)");
    // One transaction for all rows; otherwise each insert would be a commit of its own, far too
    // slow for 20'000 of them.
    SQLiteTransaction tx(db);
    auto insert = db.prepare("INSERT INTO T (payload) VALUES (printf('%.200c', 'x'))");
    for (int i = 0; i < rows; ++i) {
        insert.run();
        insert.reset();
    }
    tx.commit();
}

int64_t rowsIn(const std::filesystem::path& file) {
    SQLiteDatabase db(file, writer());
    auto count = db.prepare("SELECT count(*) FROM T");
    count.step();
    return count.int64(0);
}

std::string quickCheck(const std::filesystem::path& file) {
    SQLiteDatabase db(file, writer());
    auto check = db.prepare("PRAGMA quick_check");
    check.step();
    return check.text(0);
}

class SnapshotTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Both paths are built from dir, which must therefore stay declared above them. The staging
    // folder is left unmade, so that tests can see whether a capture creates it.
    std::filesystem::path source = dir.path() / "library" / "Photos.sqlite";
    std::filesystem::path staging = dir.path() / "staging";
    void SetUp() override { std::filesystem::create_directories(source.parent_path()); }
    void capture(const std::filesystem::path& destination, std::stop_token stop = {},
                 const PhotoDatabaseSnapshot::Progress& progress = {}) {
        PhotoDatabaseSnapshot::capture(test::systemFiles(), test::systemIdentifiers(), source, destination, stop,
                                       progress);
    }
};

TEST_F(SnapshotTest, ACopyIsCompletePrivateAndAloneInItsFolder) {
    fill(source, 3000);
    const auto destination = staging / "deeper" / "copy.sqlite";
    capture(destination);
    EXPECT_EQ(rowsIn(destination), 3000);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Exactly one name: neither a partial file nor a journal may remain beside the copy.
    EXPECT_EQ(namesIn(destination.parent_path()), std::vector<std::string>{"copy.sqlite"});

    const auto empty = dir.path() / "empty.sqlite";
    // A database without a single table is still a valid source, and must not be taken for a
    // damaged one.
    SQLiteDatabase(empty, writer());
    EXPECT_NO_THROW(PhotoDatabaseSnapshot::check(empty));
    PhotoDatabaseSnapshot::capture(test::systemFiles(), test::systemIdentifiers(), empty, staging / "empty-copy.sqlite");
    EXPECT_EQ(quickCheck(staging / "empty-copy.sqlite"), "ok");
}

TEST_F(SnapshotTest, ACopyIsPublishedWhereTheFileSystemRefusesTheNoReplaceFlag) {
    fill(source, 100);
    test::FaultInjectingFileSystem files(test::systemFiles());
    // Makes the rename that refuses to overwrite unavailable, so publishing has to take another
    // way and still leave only the final name behind.
    files.refuseNoReplace(true);
    const auto destination = staging / "Photos.sqlite";
    PhotoDatabaseSnapshot::capture(files, test::systemIdentifiers(), source, destination, {}, {});
    EXPECT_EQ(rowsIn(destination), 100);
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{"Photos.sqlite"});
}

TEST_F(SnapshotTest, AnExistingDestinationIsRefusedBeforeAnythingIsTouched) {
    fill(source, 10);
    std::filesystem::create_directories(staging);
    const auto destination = staging / "copy.sqlite";
    // Not a database at all, so any write to the destination would show in the text read back
    // below.
    std::ofstream(destination) << "mine";
    try {
        capture(destination);
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EEXIST);
    }
    EXPECT_EQ(test::readFile(destination), "mine");
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{"copy.sqlite"});
}

TEST_F(SnapshotTest, AMissingSourceFailsBeforeTheFolderIsMade) {
    // SetUp made the library folder but no Photos.sqlite in it. The source has to be opened before
    // the staging folder is created, or the last check would find that folder.
    EXPECT_THROW(PhotoDatabaseSnapshot::check(source), SQLiteError);
    EXPECT_THROW(capture(staging / "copy.sqlite"), SQLiteError);
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(SnapshotTest, CancellingDuringTheCopyLeavesNoPartialFileAndNoCopy) {
    // About 1000 pages, enough for the copy to take more than two steps. A source copied in one
    // step would leave nothing to cancel.
    fill(source, 20'000);
    std::filesystem::create_directories(staging);
    std::stop_source stop;
    int steps = 0;
    EXPECT_THROW(capture(staging / "copy.sqlite", stop.get_token(),
                         [&](int, int) {
                             if (++steps == 2) stop.request_stop();
                         }),
                 CancellationError);
    // The stop was requested during the second report, so a third would mean that another step ran
    // after it.
    EXPECT_EQ(steps, 2);
    EXPECT_TRUE(namesIn(staging).empty());
}

TEST_F(SnapshotTest, ACopyThatFailsItsQuickCheckIsNotPublished) {
    fill(source, 5000);
    {
        // Scribble over a page in the middle of the table: the header and
        // schema still read, the b-tree does not.
        std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
        // Byte 81'920, the start of the 21st page at 4096 bytes a page. 5000 rows fill about 250
        // pages, so this lies well inside the table.
        f.seekp(4096 * 20);
        const std::string garbage(4096, '\xA5');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    std::filesystem::create_directories(staging);
    try {
        capture(staging / "copy.sqlite");
        ADD_FAILURE() << "no error";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), SQLITE_CORRUPT);
    }
    EXPECT_TRUE(namesIn(staging).empty());
}

TEST_F(SnapshotTest, ACopyTakenWhileAnotherThreadKeepsWritingEndsAndPassesItsCheck) {
    // The photo library keeps its database in WAL mode, where a writer never
    // waits for a reader; every step of the copy sees a new commit, so the
    // online backup would start over for ever. A writer that appends grows the
    // page count at each restart; one that rewrites rows in place leaves the
    // remaining count where it was, a restart all the same.
    struct Case {
        const char* name;
        const char* statement;
    };
    const Case cases[] = {
        {"appending", "INSERT INTO T (payload) VALUES ('new')"},
        {"rewriting in place", "UPDATE T SET payload = printf('%.200c', char(65 + abs(random()) % 26)) WHERE id = 1"},
    };
    for (const Case& c : cases) {
        // Removing the whole folder also takes the last round's WAL files, which would not belong
        // to the new database.
        std::filesystem::remove_all(dir.path() / "library");
        std::filesystem::remove_all(staging);
        std::filesystem::create_directories(source.parent_path());
        fill(source, 20'000, "WAL");
        std::atomic<bool> done{false};
        std::atomic<int> commits{0};
        std::thread writerThread([&] {
            // The thread needs a connection of its own: a commit made through another connection
            // is what forces a running backup to start over.
            SQLiteDatabase db(source, writer());
            auto write = db.prepare(c.statement);
            while (!done) {
                write.run();
                write.reset();
                ++commits;
            }
        });
        const auto destination = staging / "copy.sqlite";
        int steps = 0;
        int restarts = 0;
        // Higher than any real page count, so the first report is never taken for a restart.
        int lastRemaining = INT32_MAX;
        std::stop_source giveUp;
        EXPECT_NO_THROW(capture(destination, giveUp.get_token(), [&](int remaining, int) {
            // Within one pass the remaining count falls at every step, so a count that rises or
            // stays the same means the copy began again. Reports of 900, 800, 950 hold one
            // restart, at 950.
            if (remaining >= lastRemaining) ++restarts;
            lastRemaining = remaining;
            // Let the writer commit at least once before the next step.
            const int seen = commits;
            while (commits == seen) std::this_thread::yield();
            // Turns a copy that would never end into a failure: the stop raises an error that the
            // surrounding check reports.
            if (++steps == 500) giveUp.request_stop();
        })) << c.name;
        // An error from the capture has been caught by then, so control gets here and the thread
        // is joined. Destroying a thread that is still joinable would end the whole test program.
        done = true;
        writerThread.join();
        // Without a restart the writer did not disturb the copy, and the round would have shown
        // nothing.
        EXPECT_GT(restarts, 0) << c.name;
        EXPECT_LT(steps, 500) << c.name;
        EXPECT_EQ(quickCheck(destination), "ok") << c.name;
        // Appending may add rows to the copy, while rewriting leaves exactly 20'000.
        EXPECT_GE(rowsIn(destination), 20'000) << c.name;
    }
}

} // namespace
