#pragma once
// The serial database queue of one catalog: one SQLite connection through
// which every read and write runs, one at a time, in submission order.
//
// Thread-safety: any thread may submit; the submitting thread runs the body
// itself while holding the queue and waits for its turn. A body must not
// submit to the same queue again (it would wait for itself): that is refused
// with `CatalogReentrancyError` instead of deadlocking.
// Ownership: the queue owns its connection for its whole life.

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
        return inTransaction(SQLiteTransaction::Kind::deferred, std::forward<Body>(body));
    }

    /// Runs `body(db)` as one write transaction (BEGIN IMMEDIATE): it commits
    /// when the body returns and rolls back when it throws.
    template <class Body>
    auto write(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        Hold hold(*this);
        ++writes_;
        return inTransaction(SQLiteTransaction::Kind::immediate, std::forward<Body>(body));
    }

    /// As `write`, then runs `afterCommit(result)` once the commit succeeded,
    /// still on the queue (for state that must follow only committed data).
    template <class Body, class AfterCommit>
    void writeThen(Body&& body, AfterCommit&& afterCommit) {
        Hold hold(*this);
        ++writes_;
        afterCommit(inTransaction(SQLiteTransaction::Kind::immediate, std::forward<Body>(body)));
    }

    /// How many write transactions this queue has begun; read it only from a
    /// body running on the queue.
    uint64_t writesBegun() const { return writes_; }

    /// Runs `body(db)` on the queue without opening a transaction (schema
    /// set-up that manages its own transactions).
    template <class Body>
    auto withConnection(Body&& body) -> std::invoke_result_t<Body, SQLiteDatabase&> {
        Hold hold(*this);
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

    class Hold {
    public:
        explicit Hold(DatabaseQueue& queue) : queue_(queue) {
            if (queue_.owner_.load(std::memory_order_acquire) == std::this_thread::get_id())
                throw CatalogReentrancyError();
            queue_.mutex_.lock();
            queue_.owner_.store(std::this_thread::get_id(), std::memory_order_release);
        }
        ~Hold() {
            queue_.owner_.store(std::thread::id(), std::memory_order_release);
            queue_.mutex_.unlock();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        DatabaseQueue& queue_;
    };

    std::unique_ptr<SQLiteDatabase> db_;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    uint64_t writes_ = 0;  // guarded by mutex_
};

} // namespace pelorin
