#pragma once
// The time source of backup work: the current date from a WallClock, and a
// sleep on a BootClock that ends with CancellationError as soon as its stop
// token is triggered. Tests hand in scripted clocks and run waits without
// waiting (see ScriptedBackupClock).
//
// A view of two clocks that the caller owns and keeps alive for as long as
// this is used; copy freely. Both operations may be called from any thread.

#include "PelorinCore/Foundation/Date.h"

#include <stop_token>

namespace pelorin {

class BootClock;
class WallClock;

class BackupClock {
public:
    /// Dates from `wall`; sleeps measured on `boot`, which keeps running while
    /// the computer is suspended.
    BackupClock(const WallClock& wall, const BootClock& boot) : wall_(&wall), boot_(&boot) {}

    Date now() const;
    /// Waits `seconds` (nothing for zero, negative or NaN). Throws
    /// CancellationError at once when `stop` is or becomes triggered.
    void sleep(double seconds, std::stop_token stop) const;
    /// The clock elapsed time is measured on.
    const BootClock& boot() const { return *boot_; }

private:
    const WallClock* wall_;
    const BootClock* boot_;
};

} // namespace pelorin
