/*
 * Implements a manually driven clock whose sleeps return at once instead of waiting. A sleep that
 * is not already stopped is recorded, moves the scripted time forward and then calls the hook. The
 * functions handed out by clock() share one mutex-guarded State with this object, so a change on
 * either side is seen on the other, and they keep that State alive after the object is gone.
 */
#include "PelorinCore/ScriptedBackupClock.h"

#include "PelorinCore/Error.h"

#include <mutex>

namespace pelorin {

struct ScriptedBackupClock::State {
    mutable std::mutex lock;
    Date now;
    std::vector<double> sleeps;
    std::function<void(Date)> hook;
};

ScriptedBackupClock::ScriptedBackupClock(Date start) : state_(std::make_shared<State>()) { state_->now = start; }

Date ScriptedBackupClock::now() const {
    std::lock_guard guard(state_->lock);
    return state_->now;
}

void ScriptedBackupClock::advance(double seconds) {
    std::lock_guard guard(state_->lock);
    state_->now = state_->now.adding(seconds);
}

std::vector<double> ScriptedBackupClock::sleeps() const {
    std::lock_guard guard(state_->lock);
    return state_->sleeps;
}

void ScriptedBackupClock::onSleep(std::function<void(Date)> hook) {
    std::lock_guard guard(state_->lock);
    state_->hook = std::move(hook);
}

BackupClock ScriptedBackupClock::clock() const {
    std::shared_ptr<State> state = state_;
    return BackupClock{
        [state] {
            std::lock_guard guard(state->lock);
            return state->now;
        },
        [state](double seconds, std::stop_token stop) {
            if (stop.stop_requested()) throw CancellationError();
            std::function<void(Date)> hook;
            Date now;
            {
                std::lock_guard guard(state->lock);
                state->sleeps.push_back(seconds);
                // A zero or negative sleep is still recorded but never moves the time backwards.
                if (seconds > 0) state->now = state->now.adding(seconds);
                now = state->now;
                hook = state->hook;
            }
            // Runs on copies after the lock is released, so the hook may itself call advance() or
            // now() without deadlocking on the mutex.
            if (hook) hook(now);
            // A stop requested during the hook still throws, but the sleep stays recorded and the
            // time advanced; a stop seen at entry changes neither.
            if (stop.stop_requested()) throw CancellationError();
        }};
}

} // namespace pelorin
