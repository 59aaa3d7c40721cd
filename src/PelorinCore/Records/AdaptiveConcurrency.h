#pragma once
// How many folder-copy items download at once: it grows by one after a run
// of successes four times as long as the current limit, and halves (never
// below the minimum) when a failure looks like throttling.
//
// A plain value; not thread-safe: its owner (the engine) changes it under
// its own lock.

#include <cstdint>

namespace pelorin {

struct AdaptiveConcurrency {
    /// Always a whole number.
    double limit = 0;
    double minLimit = 0;
    double maxLimit = 0;
    std::int64_t successesSinceChange = 0;

    AdaptiveConcurrency() = default;
    /// The initial value is not clamped into the bounds.
    AdaptiveConcurrency(std::int64_t initial, std::int64_t min, std::int64_t max)
        : limit(static_cast<double>(initial)), minLimit(static_cast<double>(min)), maxLimit(static_cast<double>(max)) {}

    std::int64_t current() const { return static_cast<std::int64_t>(limit); }
    void recordSuccess();
    void recordThrottle();

    friend bool operator==(const AdaptiveConcurrency&, const AdaptiveConcurrency&) = default;
};

} // namespace pelorin
