#pragma once
// The counters of one folder-copy engine and its remaining-time estimate.
// A plain value; copy freely between threads.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <optional>

namespace pelorin {

struct ExportProgress {
    /// Items to copy: every job but the skipped ones.
    std::int64_t total = 0;
    std::int64_t verified = 0;
    std::int64_t failed = 0;
    /// Bytes downloaded since the engine was made.
    std::int64_t bytesWritten = 0;
    /// When the current run began downloading.
    std::optional<Date> startedAt;
    /// Items verified by this run's downloads since `startedAt`; the estimate
    /// counts only these, so items verified by earlier runs do not make the
    /// rate look faster than it is. Not part of the stored coding.
    std::int64_t verifiedSinceStart = 0;

    /// verified ÷ total, 0 for an empty queue.
    double fractionComplete() const;
    /// Seconds left at the rate of this run (items verified since
    /// `startedAt` over the time since then); absent without a start, before
    /// the first item of this run, or with nothing left.
    std::optional<double> estimatedRemaining(Date now) const;

    friend bool operator==(const ExportProgress&, const ExportProgress&) = default;
};

template <>
struct JsonCoding<ExportProgress> {
    static void encode(Json& out, const ExportProgress& value);
    static ExportProgress decode(const JsonReader& in);
};

} // namespace pelorin
