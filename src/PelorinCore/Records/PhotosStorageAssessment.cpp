/*
 * Judges from a small sample whether originals kept in iCloud could fill the disk when downloaded.
 * The constructor bounds the sample counts once, and finding(), estimatedDownloadBytes() and
 * risk() work from those stored values. The sample size is checked first in each, so too small a
 * sample never yields a firm answer. The remaining functions turn the results into text and back.
 */
#include "PelorinCore/Records/PhotosStorageAssessment.h"

#include "PelorinCore/Foundation/Saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelorin {

// inICloudOnly_ is bounded by sampled_, which is ready because it is declared first; the
// declaration order in the class must stay so. For example, 12 of 10 becomes 10 of 10, and a
// sample of -3 makes both counts 0.
PhotosStorageAssessment::PhotosStorageAssessment(int64_t sampled, int64_t inICloudOnly, int64_t libraryItems,
                                                 std::optional<int64_t> estimatedLibraryBytes,
                                                 std::optional<int64_t> internalFreeBytes, int64_t floorBytes)
    : sampled_(std::max<int64_t>(sampled, 0)), inICloudOnly_(std::min(std::max<int64_t>(inICloudOnly, 0), sampled_)),
      libraryItems_(libraryItems), estimatedLibraryBytes_(estimatedLibraryBytes),
      internalFreeBytes_(internalFreeBytes), floorBytes_(floorBytes) {}

PhotosStorageAssessment::Finding PhotosStorageAssessment::finding() const {
    if (sampled_ < minimumSample) return Finding::unknown;
    if (inICloudOnly_ != 0) return Finding::someOriginalsInICloud;
    return Finding::originalsOnThisMac;
}

std::optional<int64_t> PhotosStorageAssessment::estimatedDownloadBytes() const {
    if (sampled_ < minimumSample || inICloudOnly_ == 0 || !estimatedLibraryBytes_) return std::nullopt;
    // With 3 of 12 samples in iCloud and a library of 100,000 bytes, this gives 25,000.
    // Multiplying as doubles avoids integer overflow, at the cost of exactness for very large
    // products.
    const double share = static_cast<double>(inICloudOnly_) * static_cast<double>(*estimatedLibraryBytes_) /
                         static_cast<double>(sampled_);
    const double rounded = std::round(share); // halves away from zero
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    // Converting an out-of-range double to int64_t is undefined, so the ends are clamped first.
    // The lower test is strict because -2^63 itself fits.
    if (rounded >= limit) return std::numeric_limits<int64_t>::max();
    if (rounded < -limit) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

PhotosStorageAssessment::Risk PhotosStorageAssessment::risk() const {
    if (sampled_ < minimumSample) return Risk::watch;
    if (inICloudOnly_ == 0) return Risk::low;
    const auto download = estimatedDownloadBytes();
    // The sample is large enough and has iCloud-only items by now, so a missing download figure
    // means there is no library estimate.
    if (!download || !internalFreeBytes_) return Risk::watch;
    // With 50 free and a floor of 20, a download of 30 just fits and is low, while 31 is high. The
    // saturating subtraction keeps extreme inputs from overflowing.
    if (saturatingSub(*internalFreeBytes_, floorBytes_) < *download) return Risk::high;
    return Risk::low;
}

std::string_view rawValue(PhotosStorageAssessment::Finding value) {
    switch (value) {
    case PhotosStorageAssessment::Finding::originalsOnThisMac: return "originalsOnThisMac";
    case PhotosStorageAssessment::Finding::someOriginalsInICloud: return "someOriginalsInICloud";
    case PhotosStorageAssessment::Finding::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<PhotosStorageAssessment::Finding> findingFromRawValue(std::string_view text) {
    for (auto v : {PhotosStorageAssessment::Finding::originalsOnThisMac,
                   PhotosStorageAssessment::Finding::someOriginalsInICloud, PhotosStorageAssessment::Finding::unknown})
        if (rawValue(v) == text) return v;
    return std::nullopt;
}

std::string_view rawValue(PhotosStorageAssessment::Risk value) {
    switch (value) {
    case PhotosStorageAssessment::Risk::low: return "low";
    case PhotosStorageAssessment::Risk::watch: return "watch";
    case PhotosStorageAssessment::Risk::high: return "high";
    }
    // A value outside the enum falls back to the middle level.
    return "watch";
}

std::optional<PhotosStorageAssessment::Risk> riskFromRawValue(std::string_view text) {
    for (auto v : {PhotosStorageAssessment::Risk::low, PhotosStorageAssessment::Risk::watch,
                   PhotosStorageAssessment::Risk::high})
        if (rawValue(v) == text) return v;
    return std::nullopt;
}

} // namespace pelorin
