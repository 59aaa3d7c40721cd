/*
 * Forwards the system clock to BootTimeClock, and gives a scripted clock whose time moves only
 * through sleepFor and advance, without real waiting.
 */
#include "Platform/Time/BootClock.h"

#include <algorithm>

namespace pelorin {

BootClock::time_point SystemBootClock::now() const { return BootTimeClock::now(); }

bool SystemBootClock::sleepFor(duration length, std::stop_token stop) const {
    return BootTimeClock::sleepFor(length, std::move(stop));
}

BootClock::time_point ScriptedBootClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

bool ScriptedBootClock::sleepFor(duration length, std::stop_token stop) const {
    if (stop.stop_requested()) return false;
    std::function<void(duration)> hook;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(length);
        // A negative length is recorded as given but does not move the time.
        now_ += std::max(length, duration::zero());
        hook = hook_;
    }
    // Called on a copy after the lock is released, so the hook may itself call advance or sleeps
    // without deadlock.
    if (hook) hook(length);
    return !stop.stop_requested();
}

void ScriptedBootClock::advance(duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::vector<BootClock::duration> ScriptedBootClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ScriptedBootClock::onSleep(std::function<void(duration)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

} // namespace pelorin
