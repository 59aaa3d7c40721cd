/*
 * Makes an asynchronous answer look like a blocking call, using one mutex, one condition variable
 * and an optional that stays empty until somebody decides.
 */
#include "App/Services/BatchConfirmation.h"

namespace pelorin {

bool BatchConfirmation::ask(const std::vector<std::string>& ids) {
    std::unique_lock lock(mutex_);
    if (!listener_) return false;
    // Copied under the lock so that it can be called unlocked, even if another attach replaces the
    // original meanwhile.
    const Listener listener = listener_;
    askedOf_ = owner_;
    waiting_ = true;
    answer_.reset();
    lock.unlock();
    listener(ids.size());
    lock.lock();
    answered_.wait(lock, [&] { return answer_.has_value(); });
    const bool move = *answer_;
    waiting_ = false;
    askedOf_ = nullptr;
    answer_.reset();
    return move;
}

void BatchConfirmation::attach(const void* owner, Listener listener) {
    std::lock_guard lock(mutex_);
    owner_ = owner;
    listener_ = std::move(listener);
}

void BatchConfirmation::answer(bool move) {
    {
        std::lock_guard lock(mutex_);
        // An answer with no question waiting is dropped, so it cannot decide a later batch.
        if (!waiting_) return;
        answer_ = move;
    }
    answered_.notify_all();
}

void BatchConfirmation::detach(const void* owner) {
    {
        std::lock_guard lock(mutex_);
        if (owner_ == owner) {
            owner_ = nullptr;
            listener_ = nullptr;
        }
        // An answer already given but not yet collected stands.
        if (waiting_ && askedOf_ == owner && !answer_) answer_ = false;
    }
    answered_.notify_all();
}

} // namespace pelorin
