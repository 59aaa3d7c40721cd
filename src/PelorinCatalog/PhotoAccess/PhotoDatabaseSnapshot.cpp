/*
 * Copies an SQLite database that another program may still be writing into a new file, or just
 * proves that it can be read. A capture tests the destination and the source before it creates
 * anything, then fills a partial file through `copyPages`, has `quickCheck` read the result and
 * moves it into place. `copyPages` works in small steps first and falls back to a single step
 * inside a read transaction. An exception on the way removes the partial file and is passed on.
 */
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"

#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <sqlite3.h>

namespace pelorin {

namespace {

SQLiteDatabase::Options sourceOptions() {
    SQLiteDatabase::Options o;
    o.readOnly = true;
    o.create = false;
    o.untrustedFile = true;
    o.busyTimeoutMs = PhotoDatabaseSnapshot::busyTimeoutMs;
    o.foreignKeys = false;
    return o;
}

// SQLite opens a file lazily, so a bad or locked database may show no error until it is read.
// Counting the schema rows forces that first read.
void probe(SQLiteDatabase& db) {
    auto count = db.prepare("SELECT count(*) FROM sqlite_master");
    count.step();
}

/// Finishes the backup exactly once; a failing finish is reported by `finish`.
class Backup {
public:
    Backup(SQLiteDatabase& to, SQLiteDatabase& from) : to_(to) {
        backup_ = sqlite3_backup_init(to.handle(), "main", from.handle(), "main");
        // SQLite records a failed init on the destination connection, so the error code is taken
        // from `to`, not from the source.
        if (!backup_) to.throwLastError(sqlite3_errcode(to.handle()));
    }
    ~Backup() {
        // Reached with a live handle only when an exception skipped `finish`; the result is
        // dropped because a destructor must not throw here.
        if (backup_) sqlite3_backup_finish(backup_);
    }
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    /// True when pages remain.
    bool step(int pages) {
        const int rc = sqlite3_backup_step(backup_, pages);
        // SQLITE_OK means this step worked and pages remain. Busy and locked results are not
        // retried here; they throw like other errors.
        if (rc == SQLITE_OK) return true;
        if (rc == SQLITE_DONE) return false;
        throw SQLiteError(rc, sqlite3_errstr(rc));
    }
    int remaining() const { return sqlite3_backup_remaining(backup_); }
    int total() const { return sqlite3_backup_pagecount(backup_); }
    void finish() {
        sqlite3_backup* b = backup_;
        // Cleared before the call, so that a throw from `finish` cannot make the destructor finish
        // the same handle again.
        backup_ = nullptr;
        if (const int rc = sqlite3_backup_finish(b); rc != SQLITE_OK) to_.throwLastError(rc);
    }

private:
    SQLiteDatabase& to_;
    sqlite3_backup* backup_ = nullptr;
};

void copyPages(SQLiteDatabase& to, SQLiteDatabase& from, const std::stop_token& stop,
               const PhotoDatabaseSnapshot::Progress& progress) {
    {
        Backup backup(to, from);
        int restarts = 0;
        // Empty until the first step, which has nothing to compare with. For 1000 pages the steps
        // leave 744, then 488; if a write makes the next one leave 744 again, 744 >= 488 counts
        // one restart.
        std::optional<int> lastRemaining;
        bool more = true;
        while (more && restarts < PhotoDatabaseSnapshot::maxRestarts) {
            more = backup.step(PhotoDatabaseSnapshot::pagesPerStep);
            if (!more) break;
            // The backup starts over when another connection wrote to the
            // source: a step that leaves no fewer pages than the one before
            // copied the first pages again (whether the source grew or was
            // rewritten in place).
            if (lastRemaining && backup.remaining() >= *lastRemaining) ++restarts;
            lastRemaining = backup.remaining();
            if (progress) progress(backup.remaining(), backup.total());
            throwIfCancelled(stop);
        }
        if (!more) {
            backup.finish();
            return;
        }
        // Ending an incomplete backup rolls back what it wrote to the destination, which frees
        // that connection for the second backup below.
        backup.finish();
    }
    // A source written faster than it can be stepped through: one read
    // transaction holds its state while the rest is copied in a single step.
    from.execute("BEGIN");
    try {
        // A plain BEGIN takes no lock in SQLite; this first read is what pins the state of the
        // source.
        probe(from);
        Backup backup(to, from);
        // -1 asks for all remaining pages at once, so neither progress nor cancellation is looked
        // at while it runs.
        while (backup.step(-1)) {
        }
        backup.finish();
    } catch (...) {
        // A failing rollback is swallowed so that the caller sees the error that stopped the copy.
        try {
            from.execute("ROLLBACK");
        } catch (const SQLiteError&) {
        }
        throw;
    }
    from.execute("COMMIT");
}

void quickCheck(SQLiteDatabase& db) {
    auto check = db.prepare("PRAGMA quick_check");
    if (!check.step() || check.optionalText(0) != "ok")
        throw SQLiteError(SQLITE_CORRUPT, "The copy of the database failed its integrity check.");
}

} // namespace

void PhotoDatabaseSnapshot::check(const std::filesystem::path& source) {
    SQLiteDatabase db(source, sourceOptions());
    probe(db);
}

void PhotoDatabaseSnapshot::capture(FileSystem& files, IdentifierSource& identifiers,
                                    const std::filesystem::path& source, const std::filesystem::path& destination,
                                    std::stop_token stop, const Progress& progress) {
    const std::filesystem::path parent = destination.parent_path();
    const std::string name = destination.filename().string();
    if (const auto folder = openFolderIfPresent(files, parent); folder && files.statAt(folder->get(), name))
        throw FileSystemError("copy the database to", destination.string(), EEXIST);

    SQLiteDatabase from(source, sourceOptions());
    probe(from);

    const FileDescriptor folder = openOrMakeFolder(files, parent, 0755);
    const std::string partial = TemporaryNames::forDownload(identifiers);
    files.createExclusive(folder.get(), partial, 0600).close();
    try {
        {
            SQLiteDatabase::Options o;
            o.create = false;
            o.foreignKeys = false;
            SQLiteDatabase to(parent / partial, o);
            copyPages(to, from, stop, progress);
            quickCheck(to);
        }
        // Last point at which a stop request counts, and the one that covers the single-step copy;
        // once the move has begun the capture runs to its end.
        throwIfCancelled(stop);
        moveWithoutReplacing(files, folder.get(), partial, name);
    } catch (...) {
        // The rollback journal of an interrupted copy can lie beside the partial file. Each
        // removal has its own try, so a missing file neither keeps the other from being removed
        // nor hides the original error.
        for (const std::string& leftover : {partial, partial + "-journal"}) {
            try {
                files.removeFile(folder.get(), leftover);
            } catch (const FileSystemError&) {
            }
        }
        throw;
    }
}

} // namespace pelorin
