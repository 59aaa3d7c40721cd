#pragma once
// Estimates how much of the photo library lives only in iCloud: a few photos
// spread over the library's whole history are probed, each by asking for its
// original without network access and taking the first piece of data as
// proof that it is on this computer. A probe that neither delivers nor fails
// within the time limit counts as unknown. The counts, the library's
// estimated size and the caller's free-space figures make one
// `PhotosStorageAssessment`, whose own rules judge them.
//
// Stateless. A helper thread runs each request; a probe returns at its limit,
// its request asked to stop, and the next probe starts at once. `assess`
// blocks the calling thread for up to `probeLimit` per sample and then until
// the requests given up on have returned (the library is never left with a
// request running). Reads the library, writes nothing. The library must
// outlive the call.

#include "PelorinCore/Records/PhotosStorageAssessment.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace pelorin {

class PhotosStorageProbe {
public:
    static constexpr std::chrono::milliseconds defaultProbeLimit{8000};

    /// Nothing without full read-write access (limited access included).
    static std::optional<PhotosStorageAssessment> assess(photos::PhotoLibrary& library,
                                                         std::optional<int64_t> internalFreeBytes, int64_t floorBytes,
                                                         std::optional<int64_t> measuredAveragePerItem,
                                                         int sampleSize,
                                                         std::chrono::milliseconds probeLimit = defaultProbeLimit);

    /// Positions probed among `count` images: the oldest, the newest and
    /// evenly spaced ones between, at most `sampleSize` of them.
    static std::vector<std::size_t> samplePositions(std::size_t count, int sampleSize);

    /// True: the original is on this computer; false: it is not; nothing:
    /// no answer within the limit, or the request ended as cancelled. Returns
    /// at the limit: a request that has not returned by then is asked to stop
    /// and its thread moved to `stillRunning`, for the caller to join before
    /// the library goes away.
    static std::optional<bool> isLocal(photos::PhotoLibrary& library, const photos::PhotoAssetResource& resource,
                                       std::chrono::milliseconds probeLimit, std::vector<std::jthread>& stillRunning);
};

} // namespace pelorin
