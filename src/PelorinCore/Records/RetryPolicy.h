#pragma once
// When a failed folder-copy job may be tried again: a doubling delay with
// random jitter, and after `maxAttempts` failures a slow lane of one fixed,
// jitter-free delay. There is no terminal failure: a failed job always
// becomes due again.
//
// A plain value; copy freely. The jitter is drawn from a `UnitDraw` the
// caller hands in (the engine its own source, tests a scripted one), so no
// global random state is touched.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/ExportJob.h"

#include <cstdint>
#include <functional>
#include <string>

namespace pelorin {

/// A number drawn uniformly from the closed range [0, 1] at 53-bit
/// resolution. Must be callable from the thread that records the failure.
using UnitDraw = std::function<double()>;

/// The draw of `value`'s top 53 bits over [0, 1], both ends included.
double unitFromBits(std::uint64_t value);
/// A draw from the system's random source (std::random_device), safe from
/// any thread.
double systemUnitDraw();

struct RetryPolicy {
    static constexpr double minimumJitter = 0.8;
    static constexpr double maximumJitter = 1.2;

    double baseDelay = 30;
    double maxDelay = 21'600;
    std::int64_t maxAttempts = 8;
    double slowLaneDelay = 86'400;

    /// Seconds to wait after `attempts` failures: `slowLaneDelay` from
    /// `maxAttempts` on (no jitter), else jitter × min(base × 2^(n−1), max),
    /// with 0 and 1 both giving the base delay.
    double delay(std::int64_t attempts, double jitter) const;
    /// One more failed attempt on `job`: attempts + 1, state `failed`,
    /// `lastError`, and `nextAttemptAt` = now + delay. A jitter factor in
    /// [0.8, 1.2] is drawn from `draw` on every call, also in the slow lane.
    void recordFailure(ExportJob& job, const std::string& error, Date now, const UnitDraw& draw) const;
    /// Pending and downloading jobs are due; verified and skipped never; a
    /// failed one once its next-attempt time (absent: the distant past) is
    /// not later than `now`.
    static bool isDue(const ExportJob& job, Date now);

    friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

} // namespace pelorin
