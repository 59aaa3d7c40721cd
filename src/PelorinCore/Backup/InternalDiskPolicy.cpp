/*
 * Clamps the disk numbers given by callers, derives the resume threshold and a library size
 * estimate from them, and codes them as JSON, where decoding takes a separate constructor that
 * skips the clamping.
 */
#include "PelorinCore/Backup/InternalDiskPolicy.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Saturating.h"

#include <algorithm>

namespace pelorin {

// The constant comes first in the poll's std::max so that a NaN poll yields 0.001: the comparison
// with NaN is false, and std::max then returns its first argument.
InternalDiskPolicy::InternalDiskPolicy(int64_t floor, int64_t hysteresis, double poll, double stall)
    : floorBytes(std::max(floor, minimumFloorBytes)), hysteresisBytes(std::max<int64_t>(hysteresis, 0)),
      pollSeconds(std::max(0.001, poll)), stallSeconds(std::max(stall, 0.0)) {}

int64_t InternalDiskPolicy::resumeBytes() const { return saturatingAdd(floorBytes, hysteresisBytes); }

int64_t InternalDiskPolicy::estimatedLibraryBytes(int64_t photos, int64_t videos,
                                                  std::optional<int64_t> measuredAveragePerItem) {
    // An average of zero or less counts as not measured. For 1,000 photos and 10 videos that gives
    // 4 GB + 1 GB = 5 GB; a measured 3,000,000 bytes gives 1,010 times that, 3.03 GB.
    if (!measuredAveragePerItem || *measuredAveragePerItem <= 0)
        return saturatingAdd(saturatingMul(photos, 4'000'000), saturatingMul(videos, 100'000'000));
    return saturatingMul(*measuredAveragePerItem, saturatingAdd(photos, videos));
}

void JsonCoding<InternalDiskPolicy>::encode(Json& out, const InternalDiskPolicy& value) {
    out = Json::object();
    JsonObjectWriter w(out);
    w.required("floorBytes", value.floorBytes);
    w.required("hysteresisBytes", value.hysteresisBytes);
    w.required("pollSeconds", value.pollSeconds);
    w.required("stallSeconds", value.stallSeconds);
}

InternalDiskPolicy JsonCoding<InternalDiskPolicy>::decode(const JsonReader& in) {
    in.requireObject();
    return InternalDiskPolicy(InternalDiskPolicy::Stored{}, in.required<int64_t>("floorBytes"),
                              in.required<int64_t>("hysteresisBytes"), in.required<double>("pollSeconds"),
                              in.required<double>("stallSeconds"));
}

} // namespace pelorin
