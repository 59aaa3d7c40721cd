/*
 * Works out when a failed job is tried again and whether a job is due. recordFailure counts the
 * failure, draws the jitter and stores the time that isDue later compares with `now`.
 */
#include "PelorinCore/Records/RetryPolicy.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

namespace pelorin {

double unitFromBits(std::uint64_t value) {
    // Dividing by 2^53 − 1, not 2^53, lets 53 one bits give exactly 1.0.
    constexpr double top = static_cast<double>((std::uint64_t{1} << 53) - 1);
    return static_cast<double>(value >> 11) / top;
}

double systemUnitDraw() {
    static std::mutex mutex;
    static std::random_device device;
    std::lock_guard lock(mutex);
    const std::uint64_t value = (std::uint64_t{device()} << 32) | std::uint64_t{device()};
    return unitFromBits(value);
}

double RetryPolicy::delay(std::int64_t attempts, double jitter) const {
    if (attempts >= maxAttempts) return slowLaneDelay;
    const double exponent = static_cast<double>(std::max<std::int64_t>(attempts - 1, 0));
    // The cap comes before the jitter, so a wait can reach 1.2 × maxDelay. By default 4 attempts
    // give 30 × 2^3 = 240 s, jittered to 192 to 288 s.
    return jitter * std::min(baseDelay * std::pow(2.0, exponent), maxDelay);
}

void RetryPolicy::recordFailure(ExportJob& job, const std::string& error, Date now, const UnitDraw& draw) const {
    // Counted first, because delay expects the total including this failure.
    job.attempts += 1;
    job.state = ExportState::failed;
    job.lastError = error;
    const double jitter = minimumJitter + (maximumJitter - minimumJitter) * std::clamp(draw(), 0.0, 1.0);
    job.nextAttemptAt = now.adding(delay(job.attempts, jitter));
}

bool RetryPolicy::isDue(const ExportJob& job, Date now) {
    switch (job.state) {
    case ExportState::pending:
    case ExportState::downloading: return true;
    case ExportState::verified:
    case ExportState::skipped: return false;
    case ExportState::failed: return !job.nextAttemptAt || *job.nextAttemptAt <= now;
    }
    return false;
}

} // namespace pelorin
