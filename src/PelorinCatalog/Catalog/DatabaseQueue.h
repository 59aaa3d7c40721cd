#pragma once
// The serial database queue of one catalog: one SQLite connection through
// which every read and write runs, one at a time, in submission order.
//
// Thread-safety: any thread may submit; the submitting thread runs the body
// itself while holding the queue and waits for its turn. A body must not
// submit to the same queue again (it would wait for itself): that is refused
// with `CatalogReentrancyError` instead of deadlocking.
// Ownership: the queue owns its connection for its whole life.
//
// A `Group` lets one thread run many writes as one transaction: it holds the
// queue for its life, so that thread's reads and writes run in turn inside
// one open transaction (each write on a savepoint of its own, undone alone
// when it throws), and the whole is committed once. Other threads wait.
// The group's first write needs no savepoint: nothing before it is kept, so
// when it throws the transaction is rolled back and begun afresh. That spares
// a large first write (a month's records) SQLite's cost of a savepoint, whose
// journal each of the write's statements walks in full when it ends.

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace pelorin {

/// A step running on a catalog's queue tried to use the same catalog again.
class CatalogReentrancyError : public Error {
public:
    CatalogReentrancyError() : Error("A catalog operation was started from inside another operation on the same catalog.") {}
};

class DatabaseQueue {
public:
    explicit DatabaseQueue(std::unique_ptr<SQLiteDatabase> connection) : db_(std::move(connection)) {}
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    /// Runs `body(db)` as one read: one consistent view of the file.
    template <class Body>
    auto read(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        Hold hold(*this);
        if (hold.grouped()) return body(*db_);
        return inTransaction(SQLiteTransaction::Kind::deferred, std::forward<Body>(body));
    }

    /// Runs `body(db)` as one write transaction (BEGIN IMMEDIATE): it commits
    /// when the body returns and rolls back when it throws.
    template <class Body>
    auto write(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        Hold hold(*this);
        ++writes_;
        if (hold.grouped()) return inGroup(std::forward<Body>(body));
        return inTransaction(SQLiteTransaction::Kind::immediate, std::forward<Body>(body));
    }

    /// As `write`, then runs `afterCommit(result)` once the commit succeeded,
    /// still on the queue (for state that must follow only committed data).
    /// In a group, "committed" is the write's savepoint: a group whose commit
    /// fails counts as one more write (see `writesBegun`).
    template <class Body, class AfterCommit>
    void writeThen(Body&& body, AfterCommit&& afterCommit) {
        Hold hold(*this);
        ++writes_;
        if (hold.grouped()) afterCommit(inGroup(std::forward<Body>(body)));
        else afterCommit(inTransaction(SQLiteTransaction::Kind::immediate, std::forward<Body>(body)));
    }

    /// How many write transactions this queue has begun (a group's writes
    /// each count, and a group that failed to commit counts once more, so
    /// state kept after a write can tell whether anything happened since);
    /// read it only from a body running on the queue.
    uint64_t writesBegun() const { return writes_; }

    /// One write transaction around the calling thread's operations on the
    /// queue while it lives. Made and ended on one thread, never inside a
    /// body on this queue, never nested (`CatalogReentrancyError`).
    class Group {
    public:
        /// Waits for the queue and begins the transaction (BEGIN IMMEDIATE).
        explicit Group(DatabaseQueue& queue);
        /// Commits what is left uncommitted; a failure here rolls back and
        /// is swallowed (call `commit` to see it).
        ~Group();
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;
        /// Commits every write of the group and releases the queue; throws
        /// SQLiteError after rolling them all back. Harmless when repeated.
        void commit();

    private:
        void end(bool keep);
        DatabaseQueue& queue_;
        bool open_ = true;
    };

    /// Runs `body(db)` on the queue without opening a transaction (schema
    /// set-up that manages its own transactions).
    template <class Body>
    auto withConnection(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        Hold hold(*this);
        if (hold.grouped()) groupWrote_ = true;
        return body(*db_);
    }

private:
    // Caller holds the queue. Commits when the body returns, rolls back when it throws.
    template <class Body>
    auto inTransaction(SQLiteTransaction::Kind kind, Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        SQLiteTransaction transaction(*db_, kind);
        if constexpr (std::is_void_v<std::invoke_result_t<Body, SQLiteDatabase&>>) {
            body(*db_);
            transaction.commit();
        } else {
            auto result = body(*db_);
            transaction.commit();
            return result;
        }
    }

    // Caller holds the queue inside a group. Keeps the body's writes when it
    // returns, undoes only them when it throws.
    template <class Body>
    auto inGroup(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        if (groupWrote_) return inSavepoint(std::forward<Body>(body));
        groupWrote_ = true;
        try {
            return body(*db_);
        } catch (...) {
            // Nothing was written before this body: the group goes on from an
            // empty transaction, as a savepoint rolled back would leave it.
            try {
                db_->execute("ROLLBACK");
            } catch (...) {
                // Already rolled back by the connection itself.
            }
            try {
                db_->execute("BEGIN IMMEDIATE");
                groupWrote_ = false;
            } catch (...) {
                // The group's commit reports that it has no transaction.
            }
            throw;
        }
    }

    template <class Body>
    auto inSavepoint(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        db_->execute("SAVEPOINT queued");
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Body, SQLiteDatabase&>>) {
                body(*db_);
                db_->execute("RELEASE queued");
            } else {
                auto result = body(*db_);
                db_->execute("RELEASE queued");
                return result;
            }
        } catch (...) {
            try {
                db_->execute("ROLLBACK TO queued; RELEASE queued");
            } catch (...) {
                // A connection that lost the transaction (a full drive, say)
                // has nothing left to undo; the group's commit reports it.
            }
            throw;
        }
    }

    /// The queue for one operation: taken, or, inside the calling thread's
    /// group, already held (then operations may not nest either).
    class Hold {
    public:
        explicit Hold(DatabaseQueue& queue) : queue_(queue) {
            if (queue_.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) {
                if (!queue_.grouped_ || queue_.inBody_) throw CatalogReentrancyError();
                grouped_ = true;
                queue_.inBody_ = true;
                return;
            }
            queue_.mutex_.lock();
            queue_.owner_.store(std::this_thread::get_id(), std::memory_order_release);
        }
        ~Hold() {
            if (grouped_) {
                queue_.inBody_ = false;
                return;
            }
            queue_.owner_.store(std::thread::id(), std::memory_order_release);
            queue_.mutex_.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        bool grouped() const { return grouped_; }

    private:
        DatabaseQueue& queue_;
        bool grouped_ = false;
    };

    std::unique_ptr<SQLiteDatabase> db_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    uint64_t writes_ = 0;  // guarded by mutex_
    bool grouped_ = false; // guarded by mutex_: a group holds the queue
    bool inBody_ = false;  // guarded by mutex_: a grouped operation is running
    bool groupWrote_ = false; // guarded by mutex_: the open group has begun a write
};

inline DatabaseQueue::Group::Group(DatabaseQueue& queue) : queue_(queue) {
    if (queue_.owner_.load(std::memory_order_acquire) == std::this_thread::get_id()) throw CatalogReentrancyError();
    queue_.mutex_.lock();
    queue_.owner_.store(std::this_thread::get_id(), std::memory_order_release);
    try {
        queue_.db_->execute("BEGIN IMMEDIATE");
    } catch (...) {
        queue_.owner_.store(std::thread::id(), std::memory_order_release);
        queue_.mutex_.unlock();
        throw;
    }
    queue_.grouped_ = true;
    queue_.groupWrote_ = false;
}

inline DatabaseQueue::Group::~Group() {
    try {
        commit();
    } catch (...) {
        // Rolled back; the caller that wanted to know called `commit`.
    }
}

inline void DatabaseQueue::Group::commit() {
    if (!open_) return;
    try {
        queue_.db_->execute("COMMIT");
    } catch (...) {
        end(false);
        throw;
    }
    end(true);
}

inline void DatabaseQueue::Group::end(bool kept) {
    if (!kept) {
        try {
            queue_.db_->execute("ROLLBACK");
        } catch (...) {
            // Already rolled back by the connection itself.
        }
        ++queue_.writes_;  // state kept after the group's writes no longer matches the file
    }
    open_ = false;
    queue_.grouped_ = false;
    queue_.owner_.store(std::thread::id(), std::memory_order_release);
    queue_.mutex_.unlock();
}

} // namespace pelorin
