#pragma once
// The way work done on another thread reaches an object of the main thread:
// each call is queued to the receiver and runs on its thread, one at a time,
// in the order posted. Once the receiver has detached (first thing in its
// destructor) posts are dropped, and calls still queued are destroyed
// unrun, so a late report never touches a destroyed object.
//
// The hand-over never goes through Qt from a worker: a call is put in a
// queue under our own mutex and an eventfd wakes the receiver's thread,
// whose socket notifier drains the queue. A poster thus never reads the
// receiver while it is still being built, and every call is seen whole by
// the thread that runs it.
//
// Shared through a shared_ptr (make it with std::make_shared) by the
// receiver and everything that posts to it. Construct and `detach` on the
// receiver's thread, which needs a Qt event dispatcher; `post` from any
// thread.

#include <QObject>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

namespace pelorin {

class QueuedReceiver : public std::enable_shared_from_this<QueuedReceiver> {
public:
    /// `receiver` must not be null and must call `detach` before it dies.
    explicit QueuedReceiver(QObject* receiver);
    ~QueuedReceiver();
    QueuedReceiver(const QueuedReceiver&) = delete;
    QueuedReceiver& operator=(const QueuedReceiver&) = delete;

    /// Queues `call` for the receiver's thread; nothing once detached.
    void post(std::function<void()> call);

    /// Drops what is queued and every later post.
    void detach();

private:
    /// Runs the queued calls in order until none is left or the receiver
    /// detached (a call may destroy the receiver).
    void drain();

    int wakeUp_ = -1;  // the eventfd; fixed after construction
    std::unique_ptr<QSocketNotifier> notifier_;  // receiver's thread only
    bool draining_ = false;                      // receiver's thread only
    std::mutex mutex_;
    std::deque<std::function<void()>> queued_;  // guarded by mutex_
    bool detached_ = false;                     // guarded by mutex_
};

} // namespace pelorin
