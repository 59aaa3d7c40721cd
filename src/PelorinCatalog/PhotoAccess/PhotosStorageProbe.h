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
// its request asked to stop and handed to the caller's `Abandoned`, and the
// next probe starts at once. `assess` blocks the calling thread for at most
// `probeLimit` per sample, whatever a request does: a request that ignores
// its stop is never waited for on the caller's path. Such a request still
// reads the library, so the caller keeps the `Abandoned` beside the library
// and lets it go first; that is where the waiting happens. Reads the
// library, writes nothing.

#include "PelorinCore/Records/PhotosStorageAssessment.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pelorin {

class PhotosStorageProbe {
public:
    static constexpr std::chrono::milliseconds defaultProbeLimit{8000};

    /// The requests the probes gave up on: asked to stop, perhaps still
    /// reading the library. Destroying it waits for each of them, so it must
    /// go before the library does; those that have returned are let go
    /// whenever another is added or `running` is asked. Safe from any thread.
    class Abandoned {
    public:
        Abandoned() = default;
        ~Abandoned();
        Abandoned(const Abandoned&) = delete;
        Abandoned& operator=(const Abandoned&) = delete;

        /// How many have not returned yet.
        std::size_t running();

    private:
        friend class PhotosStorageProbe;
        struct Request {
            std::jthread thread;
            std::shared_ptr<const std::atomic<bool>> returned;
        };
        void add(Request request);
        void letGoOfReturned(std::unique_lock<std::mutex>& held);

        std::mutex mutex_;
        std::vector<Request> requests_;  // guarded by mutex_
    };

    /// Nothing without full read-write access (limited access included).
    static std::optional<PhotosStorageAssessment> assess(photos::PhotoLibrary& library, Abandoned& abandoned,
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
    /// and handed to `abandoned`.
    static std::optional<bool> isLocal(photos::PhotoLibrary& library, const photos::PhotoAssetResource& resource,
                                       std::chrono::milliseconds probeLimit, Abandoned& abandoned);
};

} // namespace pelorin
