#include "Platform/Time/BootTimeClock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <time.h>

namespace pelorin {

BootTimeClock::time_point BootTimeClock::now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

bool BootTimeClock::sleepFor(duration length, std::stop_token stop) {
    const time_point deadline = now() + std::max(length, duration::zero());
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The condition variable times out on a clock that stops while the machine
    // sleeps; waiting in short slices and re-reading this clock keeps the end
    // close to the deadline after a resume.
    constexpr duration slice = std::chrono::seconds(1);
    while (!stop.stop_requested()) {
        const duration left = deadline - now();
        if (left <= duration::zero()) return true;
        wake.wait_for(lock, stop, std::min(left, slice), [] { return false; });
    }
    return false;
}

} // namespace pelorin
