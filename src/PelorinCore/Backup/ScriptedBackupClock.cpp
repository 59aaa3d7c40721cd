/*
 * Keeps a scripted wall clock and a scripted boot clock in step inside one shared state. A sleep
 * on the boot clock calls back into the handler set by the constructor, which advances the wall
 * clock by the same length and then runs the test's hook. A direct advance moves both clocks
 * itself.
 */
#include "PelorinCore/Backup/ScriptedBackupClock.h"

#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace pelorin {

namespace {

std::chrono::system_clock::duration wallDuration(std::chrono::duration<double> seconds) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds);
}

} // namespace

struct ScriptedBackupClock::State {
    ScriptedWallClock wall;
    ScriptedBootClock boot;
    std::mutex hookLock;
    std::function<void(Date)> hook; // guarded by hookLock

    explicit State(Date start)
        : wall(std::chrono::system_clock::time_point(wallDuration(std::chrono::duration<double>(start.secondsSince1970)))) {}
};

ScriptedBackupClock::ScriptedBackupClock(Date start) : state_(std::make_shared<State>(start)) {
    // The handler captures a plain pointer: a shared_ptr stored inside the boot clock, which State
    // owns, would form a cycle and State would never be freed.
    State* state = state_.get();
    state->boot.onSleep([state](BootClock::duration slept) {
        // A negative length counts as zero, so a sleep can't turn the wall clock back.
        state->wall.advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::max(slept, BootClock::duration::zero())));
        // Copied under the lock but called after its release, so a hook may itself call onSleep
        // without deadlocking on this non-recursive mutex.
        std::function<void(Date)> hook;
        {
            std::lock_guard guard(state->hookLock);
            hook = state->hook;
        }
        if (hook) hook(Date::now(state->wall));
    });
}

Date ScriptedBackupClock::now() const { return Date::now(state_->wall); }

void ScriptedBackupClock::advance(double seconds) {
    const auto by = std::chrono::duration<double>(seconds);
    state_->wall.advance(wallDuration(by));
    state_->boot.advance(std::chrono::duration_cast<BootClock::duration>(by));
}

std::vector<double> ScriptedBackupClock::sleeps() const {
    std::vector<double> seconds;
    for (const auto slept : state_->boot.sleeps()) seconds.push_back(std::chrono::duration<double>(slept).count());
    return seconds;
}

// Replaces the earlier hook; an empty function turns it off.
void ScriptedBackupClock::onSleep(std::function<void(Date)> hook) {
    std::lock_guard guard(state_->hookLock);
    state_->hook = std::move(hook);
}

BackupClock ScriptedBackupClock::clock() const { return BackupClock(state_->wall, state_->boot); }

} // namespace pelorin
