#include "PelorinCatalog/PhotoAccess/PhotosStorageProbe.h"

#include "PelorinCore/Backup/InternalDiskPolicy.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace pelorin {

namespace {

/// Whatever answers first decides; later answers do nothing. Shared by the
/// probe and its request's thread, which may outlive the probe.
struct ProbeState {
    std::mutex mutex;
    std::condition_variable answered;
    bool finished = false;             // guarded by mutex
    std::optional<bool> answer;        // guarded by mutex
    std::atomic<bool> returned = false;  // set under mutex: the request's call is over

    void markReturned() {
        {
            std::lock_guard lock(mutex);
            returned = true;
        }
        answered.notify_all();
    }

    /// True when this call was the one that finished the probe.
    bool finish(std::optional<bool> value) {
        {
            std::lock_guard lock(mutex);
            if (finished) return false;
            finished = true;
            answer = value;
        }
        answered.notify_all();
        return true;
    }
};

} // namespace

PhotosStorageProbe::Abandoned::~Abandoned() {
    std::vector<Request> requests;
    {
        std::lock_guard lock(mutex_);
        requests.swap(requests_);
    }
    // Each jthread was asked to stop when it was given up on; joining here
    // is what keeps the library alive until its last request returns.
    requests.clear();
}

std::size_t PhotosStorageProbe::Abandoned::running() {
    std::unique_lock lock(mutex_);
    letGoOfReturned(lock);
    return requests_.size();
}

void PhotosStorageProbe::Abandoned::add(Request request) {
    std::unique_lock lock(mutex_);
    letGoOfReturned(lock);
    requests_.push_back(std::move(request));
}

void PhotosStorageProbe::Abandoned::letGoOfReturned(std::unique_lock<std::mutex>&) {
    // A thread whose request has returned has only its last statement left,
    // so joining it here costs nothing.
    std::erase_if(requests_, [](const Request& r) { return r.returned->load(); });
}

std::vector<std::size_t> PhotosStorageProbe::samplePositions(std::size_t count, int sampleSize) {
    std::vector<std::size_t> positions;
    if (count == 0 || sampleSize <= 0) return positions;
    const std::size_t k = std::min(count, static_cast<std::size_t>(sampleSize));
    const std::size_t d = std::max<std::size_t>(k - 1, 1);
    for (std::size_t i = 0; i < k; ++i) positions.push_back(i * (count - 1) / d);
    return positions;
}

std::optional<bool> PhotosStorageProbe::isLocal(photos::PhotoLibrary& library,
                                                const photos::PhotoAssetResource& resource,
                                                std::chrono::milliseconds probeLimit, Abandoned& abandoned) {
    auto state = std::make_shared<ProbeState>();
    std::jthread request([state, &library, resource](std::stop_token stop) {
        photos::ResourceRequestOptions options;
        options.networkAccessAllowed = false;
        try {
            library.requestData(
                resource, options,
                [&](std::span<const uint8_t>) {
                    // One piece proves the original is here; no more is wanted.
                    state->finish(true);
                    return false;
                },
                stop);
            state->finish(true);
        } catch (const photos::PhotoLibraryError& e) {
            state->finish(e.code() == photos::PhotoLibraryError::Code::userCancelled ? std::nullopt
                                                                                       : std::optional<bool>(false));
        } catch (const std::exception&) {
            state->finish(false);
        }
        state->markReturned();
    });
    std::optional<bool> answer;
    {
        // The request normally returns right after it answers; one that does
        // not (data delivered, then stuck) is given the same limit.
        std::unique_lock lock(state->mutex);
        state->answered.wait_for(lock, probeLimit, [&] { return state->returned.load(); });
        if (!state->finished) {
            state->finished = true;
            state->answer = std::nullopt;
        }
        answer = state->answer;
    }
    // A request that has not returned by the limit is asked to stop and
    // waited for when the caller lets go of `abandoned`, never here.
    if (!state->returned) {
        request.request_stop();
        abandoned.add({std::move(request), std::shared_ptr<const std::atomic<bool>>(state, &state->returned)});
    }
    return answer;
}

std::optional<PhotosStorageAssessment> PhotosStorageProbe::assess(photos::PhotoLibrary& library,
                                                                  Abandoned& abandoned,
                                                                  std::optional<int64_t> internalFreeBytes,
                                                                  int64_t floorBytes,
                                                                  std::optional<int64_t> measuredAveragePerItem,
                                                                  int sampleSize, std::chrono::milliseconds probeLimit) {
    if (library.authorizationStatus() != photos::AuthorizationStatus::authorized) return std::nullopt;
    photos::FetchOptions imageOptions;
    imageOptions.includeHiddenAssets = true;
    imageOptions.sort = photos::FetchOptions::Sort::creationDateAscending;
    const auto images = library.fetchAssets(photos::MediaType::image, imageOptions);
    const auto videos = static_cast<int64_t>(library.fetchAssets(photos::MediaType::video, {}).size());
    const auto n = static_cast<int64_t>(images.size());

    int64_t sampled = 0;
    int64_t inICloudOnly = 0;
    for (const std::size_t position : samplePositions(images.size(), sampleSize)) {
        std::optional<photos::PhotoAssetResource> photo;
        for (auto& r : library.resources(images[position].localIdentifier)) {
            if (r.type != photos::ResourceType::photo) continue;
            photo = std::move(r);
            break;
        }
        if (!photo) continue;
        const auto local = isLocal(library, *photo, probeLimit, abandoned);
        if (!local) continue;
        ++sampled;
        if (!*local) ++inICloudOnly;
    }
    const int64_t estimate = InternalDiskPolicy::estimatedLibraryBytes(n, videos, measuredAveragePerItem);
    return PhotosStorageAssessment(sampled, inICloudOnly, n + videos, estimate, internalFreeBytes, floorBytes);
}

} // namespace pelorin
