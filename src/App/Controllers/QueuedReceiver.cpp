/*
 * Carries calls from any thread to one thread through a mutex-guarded deque, with an eventfd as
 * its doorbell: `post` appends and rings, the notifier answers by running `drain`, and `detach`
 * shuts both down under the same mutex.
 */
#include "App/Controllers/QueuedReceiver.h"

#include <QSocketNotifier>
#include <QThread>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace pelorin {

QueuedReceiver::QueuedReceiver(QObject* receiver) {
    Q_ASSERT(receiver != nullptr && receiver->thread() == QThread::currentThread());
    wakeUp_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeUp_ < 0) throw std::runtime_error("Could not make the event descriptor of a queued receiver.");
    notifier_ = std::make_unique<QSocketNotifier>(wakeUp_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
}

QueuedReceiver::~QueuedReceiver() {
    // `detach` ran on the receiver's thread and let the notifier go there.
    if (notifier_) notifier_.release()->deleteLater();
    ::close(wakeUp_);
}

void QueuedReceiver::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        queued_.push_back(std::move(call));
    }
    const std::uint64_t one = 1;
    // Rings after the push, so a woken `drain` finds the call; three posts before a read add up to
    // 3, and one drain serves them.
    while (::write(wakeUp_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void QueuedReceiver::detach() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        detached_ = true;
        // Swapped out so that the calls' captures are destroyed after the lock is released.
        dropped.swap(queued_);
    }
    if (!notifier_) return;
    notifier_->setEnabled(false);
    // A call run by `drain` may be what destroys the receiver: the notifier is
    // then inside its own signal and goes once that has returned.
    if (draining_)
        notifier_.release()->deleteLater();
    else
        notifier_.reset();
}

void QueuedReceiver::drain() {
    const std::shared_ptr<QueuedReceiver> keep = shared_from_this();
    std::uint64_t count = 0;
    // Resets the count before the queue is emptied, so a later post rings again.
    while (::read(wakeUp_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    // A call that spins an event loop can re-enter here; only the outermost drain clears the flag.
    const bool outer = !draining_;
    draining_ = true;
    while (true) {
        std::function<void()> call;
        {
            std::lock_guard lock(mutex_);
            if (detached_ || queued_.empty()) break;
            call = std::move(queued_.front());
            queued_.pop_front();
        }
        // Runs unlocked, so the call may itself post or detach.
        call();
    }
    if (outer) draining_ = false;
}

} // namespace pelorin
