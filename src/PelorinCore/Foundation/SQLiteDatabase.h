#pragma once
// A thin RAII layer over one SQLite connection: open with explicit safety
// settings, prepared statements with positional arguments only, and
// transactions that roll back unless committed.
//
// Thread-safety: a `SQLiteDatabase` and its statements belong to one thread at
// a time; callers serialise access (the catalog does so through its queue).
// Statements must not outlive their database.
//
// Compiling a statement costs more than running most of ours, so a finished
// statement goes back to its database, reset and with its bindings cleared,
// and the next `prepare` of the same text takes it up again (a few per text,
// a bounded number in all).

#include "PelorinCore/Foundation/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace pelorin {

/// An error reported by SQLite, with its extended result code.
class SQLiteError : public Error {
public:
    SQLiteError(int code, const std::string& message, int systemErrno = 0)
        : Error(message), code_(code), systemErrno_(systemErrno) {}
    int code() const { return code_; }
    /// The errno of the system call that failed beneath SQLite (EROFS,
    /// EACCES...), or ENAMETOOLONG for a path longer than SQLite opens; 0
    /// when none is known.
    int systemErrno() const { return systemErrno_; }
    /// True for SQLITE_BUSY and SQLITE_LOCKED (and their extended codes).
    bool isBusy() const;

private:
    int code_;
    int systemErrno_;
};

class SQLiteStatement;

class SQLiteDatabase {
public:
    struct Options {
        bool readOnly = false;
        bool create = true;
        /// Defensive mode and trusted_schema=OFF: for files that may come from
        /// outside (a drive, a copied photo database), so a crafted schema
        /// cannot run functions or corrupt the file through writable_schema.
        bool untrustedFile = true;
        /// Milliseconds to wait on a locked file; 0 fails at once.
        int busyTimeoutMs = 0;
        bool foreignKeys = true;
        /// Refuse to open the file through a symbolic link (SQLITE_OPEN_NOFOLLOW).
        bool noFollow = false;
    };

    /// Opens a file (":memory:" or an empty path gives a private in-memory database).
    /// Throws SQLiteError.
    SQLiteDatabase(const std::filesystem::path& path, const Options& options);
    explicit SQLiteDatabase(const std::filesystem::path& path) : SQLiteDatabase(path, Options{}) {}
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    /// Runs one or more statements without arguments (schema, pragmas).
    void execute(std::string_view sql);
    SQLiteStatement prepare(std::string_view sql);

    int64_t lastInsertRowID() const;
    int changes() const;
    bool inTransaction() const;
    /// Switches trusted_schema for this connection. Only for a file whose
    /// schema the caller has proven to be its own.
    void setTrustedSchema(bool trusted);
    sqlite3* handle() const { return db_; }

    /// The stored bytes of `column` in row `rowid` of `table` (of "main"),
    /// read straight from the file's pages into the result, where a column
    /// read would first assemble a long value in a buffer of SQLite's own. A
    /// text comes in the file's encoding. Precondition: a long value is read
    /// inside the transaction (or under the statement) that found `rowid`.
    /// Throws SQLiteError when there is no such row, or the value is neither
    /// a text nor a blob.
    std::string readValue(const std::string& table, const std::string& column, int64_t rowid);

    /// From now on every statement of this connection checks `stop` every
    /// few thousand steps and ends with CancellationError once a stop is
    /// requested, so no query over outside input can hold its thread past a
    /// cancellation. Call before handing the connection to another thread.
    void cancelWhen(std::stop_token stop);

    /// Throws SQLiteError for `code`, or CancellationError when the
    /// statement was interrupted for a requested stop.
    [[noreturn]] void throwLastError(int code) const;

private:
    friend class SQLiteStatement;
    /// An idle compiled statement of exactly `sql`, or null.
    sqlite3_stmt* takeIdle(const std::string& sql) noexcept;
    /// Keeps `statement` (already reset) for the next `prepare` of `sql`,
    /// or finalizes it when enough are kept.
    void keepIdle(const std::string& sql, sqlite3_stmt* statement) noexcept;

    sqlite3* db_ = nullptr;
    std::unique_ptr<std::stop_token> stop_;  // read by SQLite's progress callback
    std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle_;
    std::size_t idleCount_ = 0;
};

/// One prepared statement. Arguments are bound by 1-based position.
class SQLiteStatement {
public:
    SQLiteStatement(SQLiteDatabase& db, std::string_view sql);
    ~SQLiteStatement();
    SQLiteStatement(SQLiteStatement&& other) noexcept;
    SQLiteStatement& operator=(SQLiteStatement&&) = delete;
    SQLiteStatement(const SQLiteStatement&) = delete;

    SQLiteStatement& bind(int index, int64_t value);
    SQLiteStatement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
    SQLiteStatement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
    SQLiteStatement& bind(int index, double value);
    SQLiteStatement& bind(int index, std::string_view text);
    SQLiteStatement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    SQLiteStatement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    SQLiteStatement& bindBlob(int index, std::span<const uint8_t> bytes);
    SQLiteStatement& bindNull(int index);
    template <class T>
    SQLiteStatement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }
    /// Binds every argument in order, starting at 1.
    template <class... Args>
    SQLiteStatement& bindAll(const Args&... args) {
        int index = 1;
        (bind(index++, args), ...);
        return *this;
    }

    /// Advances; true while a row is available. Throws SQLiteError.
    bool step();
    /// Steps to completion, for statements that return no rows.
    void run();
    /// Clears the bindings and rewinds, so the statement can run again.
    void reset();

    int columnCount() const;
    bool isNull(int column) const;
    int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    /// The text of a column without copying it: valid until the statement
    /// steps, resets or ends, and not to be mixed with `blob` on that column.
    std::string_view textView(int column) const;
    /// The length in bytes of a text or blob column, read without copying it.
    std::size_t byteLength(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::vector<uint8_t> blob(int column) const;

private:
    SQLiteDatabase* db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string sql_;  // the text it was prepared from, its key among the idle ones
};

/// A write transaction: BEGIN IMMEDIATE on construction, ROLLBACK on
/// destruction unless `commit()` was called.
class SQLiteTransaction {
public:
    enum class Kind { deferred, immediate };
    explicit SQLiteTransaction(SQLiteDatabase& db, Kind kind = Kind::immediate);
    ~SQLiteTransaction();
    SQLiteTransaction(const SQLiteTransaction&) = delete;
    SQLiteTransaction& operator=(const SQLiteTransaction&) = delete;
    void commit();

private:
    SQLiteDatabase& db_;
    bool open_ = true;
};

} // namespace pelorin
