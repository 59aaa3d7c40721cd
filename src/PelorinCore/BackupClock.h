#pragma once
// The time source of backup work: the current date, and a sleep that ends with
// CancellationError as soon as its stop token is triggered. Replaceable so that
// tests run waits without waiting (see ScriptedBackupClock).
//
// A plain value of two operations; both may be called from any thread. The
// operations must be set before use.

#include "PelorinCore/Date.h"

#include <functional>
#include <stop_token>

namespace pelorin {

struct BackupClock {
    std::function<Date()> now;
    /// Waits `seconds` (nothing for zero, negative or NaN). Throws
    /// CancellationError at once when `stop` is or becomes triggered.
    std::function<void(double seconds, std::stop_token stop)> sleep;

    /// Wall-clock dates; sleeps measured on the boot-time clock, which keeps
    /// running while the computer is suspended.
    static const BackupClock& system();
};

} // namespace pelorin
