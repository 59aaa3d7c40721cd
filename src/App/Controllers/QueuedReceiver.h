#pragma once
// The way work done on another thread reaches an object of the main thread:
// each call is queued as an event of its own to the receiver and runs there,
// one at a time, in the order posted. Once the receiver has detached (first
// thing in its destructor) posts are dropped, and calls already queued die
// with the receiver's pending events, so a late report never touches a
// destroyed object.
//
// Shared through a shared_ptr by the receiver and everything that posts to
// it. `post` may be called from any thread; `detach` only on the receiver's
// thread.

#include <QMetaObject>
#include <QObject>

#include <functional>
#include <mutex>

namespace pelorin {

class QueuedReceiver {
public:
    /// `receiver` must not be null and must call `detach` before it dies.
    explicit QueuedReceiver(QObject* receiver) : receiver_(receiver) {}

    /// Queues `call` for the receiver's thread; nothing once detached.
    void post(std::function<void()> call) {
        std::lock_guard lock(mutex_);
        // Posting under the lock: `detach` cannot complete, and so the
        // receiver cannot die, while the event is being queued.
        if (receiver_) QMetaObject::invokeMethod(receiver_, std::move(call), Qt::QueuedConnection);
    }

    void detach() {
        std::lock_guard lock(mutex_);
        receiver_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* receiver_; // guarded by mutex_
};

} // namespace pelorin
