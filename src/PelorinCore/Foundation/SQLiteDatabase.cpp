/*
 * Wraps a SQLite connection, its statements and its transactions in objects that release them on
 * destruction and turn failed result codes into exceptions. A statement is taken from the
 * connection's idle cache by its SQL text, or else compiled, and is offered back to that cache
 * when destroyed, so statements must end before their database does. An interrupt caused by the
 * stop token surfaces as a CancellationError, other failures as SQLiteError. Connections are
 * opened without SQLite's own mutex, so a connection and its statements must not be used by two
 * threads at once.
 */
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include "PelorinCore/Foundation/BufferedWalVfs.h"

#include <cerrno>
#include <sqlite3.h>

namespace pelorin {

bool SQLiteError::isBusy() const {
    // Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY.
    const int primary = code_ & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

/// Settings of the whole library, which SQLite accepts only before it starts.
bool configureLibrary() {
    // Its running tally of all memory takes one lock around every allocation
    // of every connection, so the catalogs' writers and the photo database's
    // readers, each on a file of its own, queued behind one another. Nothing
    // reads the tally.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
}

/// Before `main`, ahead of any first use; the constructor asks again for a
/// connection opened while other statics are made.
[[maybe_unused]] const bool libraryConfigured = configureLibrary();

} // namespace

SQLiteDatabase::SQLiteDatabase(const std::filesystem::path& path, const Options& options) {
    [[maybe_unused]] static const bool configured = configureLibrary();
    // An empty path means a database in memory here, where SQLite itself would make a temporary
    // file.
    const bool memory = path.empty() || path == ":memory:";
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // SQLite accepts the create flag together with read-write access, not with read-only.
    if (options.create && !options.readOnly) flags |= SQLITE_OPEN_CREATE;
    if (memory) flags |= SQLITE_OPEN_MEMORY;
    if (options.noFollow && !memory) flags |= SQLITE_OPEN_NOFOLLOW;
    // A file's log writes are gathered (see BufferedWalVfs.h).
    const int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &db_, flags, memory ? nullptr : bufferedWalVfs());
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the close. SQLite gives a
        // handle even for most failed opens; without one, the text comes from the code alone.
        const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int cause = db_ ? sqlite3_system_errno(db_) : 0;
        // SQLite refuses a longer path itself, before any system call.
        if ((rc & 0xFF) == SQLITE_CANTOPEN && !memory &&
            path.string().size() >= static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname))
            cause = ENAMETOOLONG;
        // Closed by hand, because the destructor does not run for a constructor that throws.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SQLiteError(rc, message + " (" + path.string() + ")", cause);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Refuses SQL that writes to the file's internals directly, keeps the schema from calling
    // functions not marked as innocuous, and turns extension loading off.
    if (options.untrustedFile) {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    }
    if (options.busyTimeoutMs > 0) sqlite3_busy_timeout(db_, options.busyTimeoutMs);
    // Foreign key enforcement is a setting of the connection, not of the file, so each one opened
    // has to ask for it.
    if (options.foreignKeys) execute("PRAGMA foreign_keys = ON");
}

SQLiteDatabase::~SQLiteDatabase() {
    // Finalized before the close: with statements left over, `sqlite3_close_v2` would keep the
    // connection alive behind the scenes.
    for (auto& [sql, statements] : idle_)
        for (sqlite3_stmt* statement : statements) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

namespace {
/// Idle statements kept per text, and in all.
constexpr std::size_t kIdlePerText = 2;
constexpr std::size_t kIdleInAll = 96;
} // namespace

// Removes the statement from the cache, so two live SQLiteStatement objects with the same text do
// not share one. It comes back reset and without bindings, as the destructor of its last user left
// it.
sqlite3_stmt* SQLiteDatabase::takeIdle(const std::string& sql) noexcept {
    const auto found = idle_.find(sql);
    if (found == idle_.end() || found->second.empty()) return nullptr;
    sqlite3_stmt* statement = found->second.back();
    found->second.pop_back();
    --idleCount_;
    return statement;
}

// Takes ownership whatever happens: the statement is cached or finalized. With two of the same
// text already idle, a third is finalized. It must not throw, since a destructor calls it.
void SQLiteDatabase::keepIdle(const std::string& sql, sqlite3_stmt* statement) noexcept {
    try {
        if (idleCount_ < kIdleInAll) {
            std::vector<sqlite3_stmt*>& kept = idle_[sql];
            if (kept.size() < kIdlePerText) {
                kept.push_back(statement);
                // Counted after the push succeeded, so the count matches the cache even when
                // memory runs out.
                ++idleCount_;
                return;
            }
        }
    } catch (...) {
        // No memory to keep it: it is finalized below.
    }
    sqlite3_finalize(statement);
}

// Reads through SQLite's blob interface, by rowid and without preparing SQL. The value must be
// text or a blob; NULL or a number makes the open fail.
std::string SQLiteDatabase::readValue(const std::string& table, const std::string& column, int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    if (const int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob); rc != SQLITE_OK) {
        sqlite3_blob_close(blob);
        throwLastError(rc);
    }
    // Closes the handle on return and also when the allocation or the read below throws.
    struct Close {
        sqlite3_blob* blob;
        ~Close() { sqlite3_blob_close(blob); }
    } close{blob};
    std::string value(static_cast<size_t>(sqlite3_blob_bytes(blob)), '\0');
    if (const int rc = sqlite3_blob_read(blob, value.data(), static_cast<int>(value.size()), 0); rc != SQLITE_OK)
        throwLastError(rc);
    return value;
}

void SQLiteDatabase::throwLastError(int code) const {
    // An interrupt without a requested stop stays a SQLiteError. Call this straight after the
    // failing call, because the message and the system error are those of the connection's latest
    // failure.
    if ((code & 0xFF) == SQLITE_INTERRUPT && stop_ && stop_->stop_requested()) throw CancellationError();
    throw SQLiteError(code, sqlite3_errmsg(db_), sqlite3_system_errno(db_));
}

void SQLiteDatabase::cancelWhen(std::stop_token stop) {
    // Checked every few thousand virtual-machine steps: often enough to stop
    // within milliseconds, rarely enough to cost nothing measurable.
    constexpr int kStepsBetweenChecks = 4096;
    // SQLite keeps the bare pointer, so the token lives on the heap for as long as the connection
    // may ask it. A nonzero answer from the handler ends the running statement with
    // SQLITE_INTERRUPT.
    stop_ = std::make_unique<std::stop_token>(std::move(stop));
    sqlite3_progress_handler(
        db_, kStepsBetweenChecks,
        [](void* token) { return static_cast<const std::stop_token*>(token)->stop_requested() ? 1 : 0; },
        stop_.get());
}

void SQLiteDatabase::execute(std::string_view sql) {
    // `sqlite3_exec` needs a terminating null, which a string_view may lack. The text may hold
    // several statements; rows they return are dropped.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const std::string error = message ? message : sqlite3_errstr(rc);
        // SQLite allocated the message, so SQLite's own function must free it, after the copy
        // above.
        sqlite3_free(message);
        if ((rc & 0xFF) == SQLITE_INTERRUPT && stop_ && stop_->stop_requested()) throw CancellationError();
        throw SQLiteError(rc, error);
    }
}

SQLiteStatement SQLiteDatabase::prepare(std::string_view sql) { return SQLiteStatement(*this, sql); }

int64_t SQLiteDatabase::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
int SQLiteDatabase::changes() const { return sqlite3_changes(db_); }
// Autocommit is off from BEGIN until COMMIT or ROLLBACK.
bool SQLiteDatabase::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void SQLiteDatabase::setTrustedSchema(bool trusted) {
    int applied = -1;
    const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, trusted ? 1 : 0, &applied);
    if (rc != SQLITE_OK) throwLastError(rc);
}

SQLiteStatement::SQLiteStatement(SQLiteDatabase& db, std::string_view sql) : db_(&db), sql_(sql) {
    stmt_ = db.takeIdle(sql_);
    if (stmt_) return;
    // The flag tells SQLite that the statement will be kept for long and reused. Just the first
    // statement in the text is compiled.
    const int rc = sqlite3_prepare_v3(db.handle(), sql_.data(), static_cast<int>(sql_.size()),
                                      SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        db.throwLastError(rc);
    }
}

SQLiteStatement::~SQLiteStatement() {
    // A moved-from statement has nothing to give back.
    if (!stmt_) return;
    // Reset first: a statement left mid-way would hold its read open.
    sqlite3_reset(stmt_);
    // A reset keeps the bound values, and the next user of the cached statement would inherit
    // them.
    sqlite3_clear_bindings(stmt_);
    db_->keepIdle(sql_, stmt_);
}

SQLiteStatement::SQLiteStatement(SQLiteStatement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
    // Otherwise both destructors would hand the same statement to the cache.
    other.stmt_ = nullptr;
}

namespace {
void check(SQLiteDatabase& db, int rc) {
    if (rc != SQLITE_OK) db.throwLastError(rc);
}
} // namespace

// Parameters count from 1. SQLite refuses to bind while a statement is part-way through its rows,
// so call `reset` before binding again.
SQLiteStatement& SQLiteStatement::bind(int index, int64_t value) {
    check(*db_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}
SQLiteStatement& SQLiteStatement::bind(int index, double value) {
    check(*db_, sqlite3_bind_double(stmt_, index, value));
    return *this;
}
SQLiteStatement& SQLiteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may end
    // right after it.
    check(*db_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
SQLiteStatement& SQLiteStatement::bindBlob(int index, std::span<const uint8_t> bytes) {
    // An empty span may have a null pointer, which SQLite would bind as NULL; the address of this
    // byte makes it a blob of length 0.
    static const uint8_t empty = 0;
    check(*db_, sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                    SQLITE_TRANSIENT));
    return *this;
}
SQLiteStatement& SQLiteStatement::bindNull(int index) {
    check(*db_, sqlite3_bind_null(stmt_, index));
    return *this;
}

// True means a row is ready for the column readers, false that the statement has finished.
bool SQLiteStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    db_->throwLastError(rc);
}

void SQLiteStatement::run() {
    // Steps to the end and drops any rows, so a statement that returns some still completes.
    while (step()) {
    }
}

void SQLiteStatement::reset() {
    // The result is not checked, as it repeats the failure of the last step, which `step` already
    // threw.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Columns count from 0, unlike parameters. The numeric readers convert as SQLite does, so NULL
// reads as 0; ask `isNull` to tell them apart.
int SQLiteStatement::columnCount() const { return sqlite3_column_count(stmt_); }
bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
int64_t SQLiteStatement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double SQLiteStatement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string SQLiteStatement::text(int column) const { return std::string(textView(column)); }

std::string_view SQLiteStatement::textView(int column) const {
    // The text is fetched before its length, because fetching may convert the value to UTF-8 and
    // change the byte count. The view points into SQLite's memory and ends with the next step,
    // reset or conversion of the column; NULL gives an empty view.
    const auto* p = sqlite3_column_text(stmt_, column);
    const int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::size_t SQLiteStatement::byteLength(int column) const {
    return static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
}

std::optional<std::string> SQLiteStatement::optionalText(int column) const {
    // Asked before the text is read, since SQLite leaves the column type undefined after a
    // conversion.
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::vector<uint8_t> SQLiteStatement::blob(int column) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int n = sqlite3_column_bytes(stmt_, column);
    // SQLite returns a null pointer for a blob of length 0 as well as for NULL, so both give an
    // empty vector.
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

SQLiteTransaction::SQLiteTransaction(SQLiteDatabase& db, Kind kind) : db_(db) {
    // IMMEDIATE takes the write lock now, so a busy database shows up here and not at the first
    // write; DEFERRED takes locks on first use. If BEGIN throws, no object exists and no ROLLBACK
    // follows.
    db_.execute(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

SQLiteTransaction::~SQLiteTransaction() {
    if (open_) {
        try {
            db_.execute("ROLLBACK");
        } catch (...) {
            // The connection already rolled back (for example after SQLITE_FULL);
            // nothing is left to undo.
        }
    }
}

void SQLiteTransaction::commit() {
    db_.execute("COMMIT");
    // Reached when COMMIT succeeded. After a failed one the transaction still counts as open, so
    // the destructor rolls it back.
    open_ = false;
}

} // namespace pelorin
