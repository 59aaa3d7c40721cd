/*
 * Derives the finished share and the time left from the counters, and codes the counters for
 * storage. The share uses all verified items, while the rate behind the estimate uses only those
 * of the current run.
 */
#include "PelorinCore/Records/ExportProgress.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

double ExportProgress::fractionComplete() const {
    return total > 0 ? static_cast<double>(verified) / static_cast<double>(total) : 0;
}

std::optional<double> ExportProgress::estimatedRemaining(Date now) const {
    // A start and at least one verified item are needed for a rate above zero, which the division
    // below relies on.
    if (!startedAt || verifiedSinceStart <= 0 || total - verified <= 0) return std::nullopt;
    const double elapsed = now.timeIntervalSince(*startedAt);
    // Covers a clock that was set back to or before the start.
    if (elapsed <= 0) return std::nullopt;
    // With 20 items verified in 10 seconds the rate is 2 per second; at 40 of 100 verified, 60 / 2
    // leaves 30 seconds.
    const double rate = static_cast<double>(verifiedSinceStart) / elapsed;
    return static_cast<double>(total - verified) / rate;
}

void JsonCoding<ExportProgress>::encode(Json& out, const ExportProgress& value) {
    JsonObjectWriter w(out);
    w.required("total", value.total);
    w.required("verified", value.verified);
    w.required("failed", value.failed);
    w.required("bytesWritten", value.bytesWritten);
    w.optional("startedAt", value.startedAt);
}

ExportProgress JsonCoding<ExportProgress>::decode(const JsonReader& in) {
    in.requireObject();
    // verifiedSinceStart keeps its default 0, so a decoded value gives no estimate until new items
    // are counted.
    ExportProgress progress;
    progress.total = in.required<std::int64_t>("total");
    progress.verified = in.required<std::int64_t>("verified");
    progress.failed = in.required<std::int64_t>("failed");
    progress.bytesWritten = in.required<std::int64_t>("bytesWritten");
    progress.startedAt = in.optional<Date>("startedAt");
    return progress;
}

} // namespace pelorin
