#pragma once
// Elapsed time as the engine measures it: polls, back-offs and time-outs. It
// keeps counting while the computer is suspended, so a wait that spans a
// night's sleep ends on time. Handed to the engine like the WallClock: the
// system one in the program, a scripted one in tests, whose sleeps return at
// once so a day of polling runs in a millisecond.
//
// Thread-safety: every member may be called from any thread. Whoever hands a
// clock to a component keeps it alive for that component's life.

#include "Platform/Time/BootTimeClock.h"

#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

namespace pelorin {

class BootClock {
public:
    using duration = BootTimeClock::duration;
    using time_point = BootTimeClock::time_point;

    virtual ~BootClock() = default;
    virtual time_point now() const = 0;
    /// Waits until `length` has passed on this clock (not at all for zero or a
    /// negative length). Returns false as soon as `stop` is triggered (also
    /// when it already was), true after a full wait.
    virtual bool sleepFor(duration length, std::stop_token stop) const = 0;
};

/// CLOCK_BOOTTIME, through BootTimeClock.
class SystemBootClock final : public BootClock {
public:
    time_point now() const override;
    bool sleepFor(duration length, std::stop_token stop) const override;
};

/// Time stands still until a sleep or `advance` moves it; a sleep records its
/// length, moves time forward by it and returns at once. A hook runs after
/// every sleep, outside the internal lock, so a test can change the world
/// between two polls (free space rising, a stop being requested).
class ScriptedBootClock final : public BootClock {
public:
    time_point now() const override;
    /// Refused (false, nothing recorded) when `stop` is already triggered;
    /// otherwise false when the hook triggered it.
    bool sleepFor(duration length, std::stop_token stop) const override;

    void advance(duration by);
    /// The lengths of every sleep so far, in order.
    std::vector<duration> sleeps() const;
    /// Called with the length of each completed sleep.
    void onSleep(std::function<void(duration)> hook);

private:
    mutable std::mutex mutex_;
    mutable time_point now_{};                 // guarded by mutex_
    mutable std::vector<duration> sleeps_;     // guarded by mutex_
    std::function<void(duration)> hook_;       // guarded by mutex_
};

} // namespace pelorin
