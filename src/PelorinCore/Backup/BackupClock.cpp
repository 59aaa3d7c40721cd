/*
 * Reads the date from one clock and waits on the other, turning an interrupted wait into
 * `CancellationError`.
 */
#include "PelorinCore/Backup/BackupClock.h"

#include "PelorinCore/Foundation/Error.h"
#include "Platform/Time/BootClock.h"

#include <algorithm>
#include <chrono>

namespace pelorin {

Date BackupClock::now() const { return Date::now(*wall_); }

void BackupClock::sleep(double seconds, std::stop_token stop) const {
    if (stop.stop_requested()) throw CancellationError();
    if (!(seconds > 0)) return;
    // Longer than any poll; keeps the conversion to nanoseconds in range.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    // An infinite `seconds` becomes `longest`, about 3.15e18 ns, below the 9.22e18 a signed 64-bit
    // count holds.
    const auto length = std::chrono::duration_cast<BootClock::duration>(
        std::chrono::duration<double>(std::min(seconds, longest)));
    if (!boot_->sleepFor(length, std::move(stop))) throw CancellationError();
}

} // namespace pelorin
