#pragma once
// Wall-clock time as the engine reads it: the date a record is stamped with,
// a device was paired or seen, a file was changed. The engine never asks the
// system for the date itself; it is handed a WallClock, the program the
// system one and tests a scripted one, so that every stored date can be
// predicted.
//
// Thread-safety: `now` may be called from any thread on every implementation.
// Whoever hands a clock to a component keeps it alive for that component's life.

#include <chrono>
#include <mutex>

namespace pelorin {

class WallClock {
public:
    virtual ~WallClock() = default;
    /// The current date (system clock: time since 1970-01-01 00:00:00 UTC,
    /// leap seconds not counted). May go backwards when the user or NTP sets
    /// the clock; measure waits on a BootClock instead.
    virtual std::chrono::system_clock::time_point now() const = 0;
};

/// The computer's clock (CLOCK_REALTIME).
class SystemWallClock final : public WallClock {
public:
    std::chrono::system_clock::time_point now() const override;
};

/// A clock that stands still until a test sets or advances it.
class ScriptedWallClock final : public WallClock {
public:
    /// 2023-11-14 22:13:20 UTC unless told otherwise.
    explicit ScriptedWallClock(std::chrono::system_clock::time_point start =
                                   std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));

    std::chrono::system_clock::time_point now() const override;
    void set(std::chrono::system_clock::time_point time);
    /// Moves the time forward (or back, for a negative `by`).
    void advance(std::chrono::system_clock::duration by);

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_; // guarded by mutex_
};

} // namespace pelorin
