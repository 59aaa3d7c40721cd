#pragma once
// The numbers of the Mac-disk floor: how much free space every watched volume
// of this computer keeps while a backup downloads onto it, how much more must
// be free before paused work resumes, and how often and how long a wait polls.
// A plain value; copy freely between threads.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <optional>

namespace pelorin {

struct InternalDiskPolicy {
    /// Decimal units throughout: a gigabyte is 10^9 bytes.
    static constexpr int64_t gigabyte = 1'000'000'000;
    static constexpr int64_t minimumFloorBytes = 15'000'000'000;
    static constexpr int64_t defaultFloorBytes = 30'000'000'000;
    static constexpr int64_t defaultHysteresisBytes = 5'000'000'000;

    /// Raises each value to its lower bound: the floor to `minimumFloorBytes`,
    /// the hysteresis and stall time to 0, the poll interval to 0.001 s.
    InternalDiskPolicy(int64_t floorBytes, int64_t hysteresisBytes, double pollSeconds, double stallSeconds);

    int64_t floorBytes;
    int64_t hysteresisBytes;
    double pollSeconds;
    double stallSeconds;

    /// Free space at which a wait ends: floor + hysteresis.
    int64_t resumeBytes() const;

    /// Size of a library's originals: the measured average per item times the
    /// items, or 4 MB per photo and 100 MB per video without a positive average.
    static int64_t estimatedLibraryBytes(int64_t photos, int64_t videos, std::optional<int64_t> measuredAveragePerItem);

    friend bool operator==(const InternalDiskPolicy&, const InternalDiskPolicy&) = default;

private:
    struct Stored {};
    InternalDiskPolicy(Stored, int64_t floorBytes, int64_t hysteresisBytes, double pollSeconds, double stallSeconds)
        : floorBytes(floorBytes), hysteresisBytes(hysteresisBytes), pollSeconds(pollSeconds),
          stallSeconds(stallSeconds) {}
    friend struct JsonCoding<InternalDiskPolicy>;
};

/// {"floorBytes", "hysteresisBytes", "pollSeconds", "stallSeconds"}; decoding
/// keeps the stored values as they are, without the lower bounds.
template <>
struct JsonCoding<InternalDiskPolicy> {
    static void encode(Json& out, const InternalDiskPolicy& value);
    static InternalDiskPolicy decode(const JsonReader& in);
};

} // namespace pelorin
