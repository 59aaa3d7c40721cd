#pragma once
// A monotonic clock that keeps counting while the computer sleeps
// (CLOCK_BOOTTIME), and a sleep on it that ends early when its stop token is
// triggered. Stateless; callable from any thread.

#include <chrono>
#include <stop_token>

namespace pelorin {

struct BootTimeClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootTimeClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;

    /// Waits until `duration` has passed on this clock. Returns false as soon as
    /// `stop` is triggered (also when it already was), true after a full wait.
    static bool sleepFor(duration length, std::stop_token stop);
};

} // namespace pelorin
