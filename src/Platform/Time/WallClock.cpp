/*
 * Reads the kernel's real-time clock for the program, and for tests keeps a settable time whose
 * reads and changes all take one mutex.
 */
#include "Platform/Time/WallClock.h"

#include <time.h>

namespace pelorin {

std::chrono::system_clock::time_point SystemWallClock::now() const {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The sum is in nanoseconds; system_clock may tick more coarsely, in which case this cast
    // drops the remainder.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

ScriptedWallClock::ScriptedWallClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ScriptedWallClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ScriptedWallClock::set(std::chrono::system_clock::time_point time) {
    std::lock_guard lock(mutex_);
    now_ = time;
}

void ScriptedWallClock::advance(std::chrono::system_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

} // namespace pelorin
