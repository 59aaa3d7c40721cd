/*
 * Supplies the real clock, whose sleep reports a triggered stop token as CancellationError.
 */
#include "PelorinCore/BackupClock.h"

#include "PelorinCore/Error.h"
#include "Platform/BootTimeClock.h"

#include <algorithm>
#include <chrono>

namespace pelorin {

namespace {

void systemSleep(double seconds, std::stop_token stop) {
    // Comes before the length test, so a stop already requested throws even for a zero wait.
    if (stop.stop_requested()) throw CancellationError();
    // Negated so that NaN, which fails every ordering comparison, returns here too.
    if (!(seconds > 0)) return;
    // Longer than any poll; keeps the conversion to nanoseconds in range.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    const auto length = std::chrono::duration_cast<BootTimeClock::duration>(
        std::chrono::duration<double>(std::min(seconds, longest)));
    if (!BootTimeClock::sleepFor(length, std::move(stop))) throw CancellationError();
}

} // namespace

const BackupClock& BackupClock::system() {
    static const BackupClock clock{[] { return Date::now(); }, systemSleep};
    return clock;
}

} // namespace pelorin
