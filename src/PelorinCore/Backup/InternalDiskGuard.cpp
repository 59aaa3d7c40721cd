/*
 * Decides from fresh free-space readings whether backup work may write, and holds the calling
 * thread while it may not. Both decisions look only at the lowest reading, less the incoming
 * bytes: waiting starts below the floor and ends at the higher resume level. With no readings at
 * all, work goes ahead.
 */
#include "PelorinCore/Backup/InternalDiskGuard.h"

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Foundation/Saturating.h"

#include <algorithm>
#include <set>

namespace pelorin {

namespace {

// The result points into `readings`, so the vector must outlive it. The strict comparison keeps
// the earlier of two equal volumes.
const VolumeReading* lowestOf(const std::vector<VolumeReading>& readings) {
    const VolumeReading* lowest = nullptr;
    for (const auto& r : readings)
        if (!lowest || r.freeBytes < lowest->freeBytes) lowest = &r;
    return lowest;
}

} // namespace

InternalDiskGuard::InternalDiskGuard(InternalDiskPolicy policy, const std::vector<WatchedVolume>& volumes,
                                     std::shared_ptr<const VolumeSpaceProvider> provider)
    : policy_(policy), provider_(std::move(provider)) {
    std::set<std::string> seen;
    for (const auto& volume : volumes) {
        // Two folders on one volume share a key, so only the first is kept, along with its label.
        std::string key = provider_->volumeIdentifier(volume.url).value_or(volume.url.string());
        if (seen.insert(std::move(key)).second) volumes_.push_back(volume);
    }
}

std::vector<WatchedVolume> InternalDiskGuard::defaultVolumes(const std::filesystem::path& workingDirectory,
                                                             const std::optional<std::filesystem::path>& photosLibrary) {
    std::vector<WatchedVolume> volumes{{"This Mac", "/"}, {"This Mac", workingDirectory}};
    if (photosLibrary) volumes.push_back({"Photos library disk", *photosLibrary});
    return volumes;
}

std::vector<VolumeReading> InternalDiskGuard::readings() const {
    std::vector<VolumeReading> result;
    for (const auto& volume : volumes_)
        if (const auto free = provider_->availableBytes(volume.url)) result.push_back({volume.label, *free});
    return result;
}

std::optional<VolumeReading> InternalDiskGuard::lowest() const {
    const auto all = readings();
    if (const auto* l = lowestOf(all)) return *l;
    return std::nullopt;
}

std::optional<VolumeReading> InternalDiskGuard::mustWait(const std::vector<VolumeReading>& all, int64_t incoming) const {
    const auto* l = lowestOf(all);
    if (!l) return std::nullopt;
    // Negative incoming counts as 0, so it can't raise the apparent space. With a floor of 50, 54
    // free and 5 incoming leave 49, which means waiting.
    if (saturatingSub(l->freeBytes, std::max<int64_t>(incoming, 0)) < policy_.floorBytes) return *l;
    return std::nullopt;
}

bool InternalDiskGuard::canResume(const std::vector<VolumeReading>& all, int64_t incoming) const {
    const auto* l = lowestOf(all);
    if (!l) return true;
    // With a resume level of 60 and 5 incoming, work resumes at 65 free, though waiting began only
    // below 55.
    return saturatingSub(l->freeBytes, std::max<int64_t>(incoming, 0)) >= policy_.resumeBytes();
}

std::optional<VolumeReading> InternalDiskGuard::mustWait(int64_t incoming) const { return mustWait(readings(), incoming); }

bool InternalDiskGuard::canResume(int64_t incoming) const { return canResume(readings(), incoming); }

bool InternalDiskGuard::waitForSpace(int64_t incoming, const BackupClock& clock, std::stop_token stop,
                                     const std::function<void(const std::optional<SpaceWait>&)>& report) const {
    const auto first = mustWait(readings(), incoming);
    if (!first) return false;

    const auto publish = [&](const std::optional<SpaceWait>& wait) {
        if (report) report(wait);
    };
    SpaceWait wait;
    wait.volumeLabel = first->label;
    wait.freeBytes = first->freeBytes;
    wait.floorBytes = policy_.floorBytes;
    wait.resumeAtBytes = policy_.resumeBytes();
    wait.since = clock.now();
    wait.stalled = false;
    publish(wait);

    // Progress means a rise of more than `progressBytes` over the level last
    // counted as progress; small wobbles of free space do not reset the stall.
    int64_t referenceBytes = first->freeBytes;
    Date progressAt = wait.since;
    try {
        for (;;) {
            clock.sleep(policy_.pollSeconds, stop);
            const auto all = readings();
            if (canResume(all, incoming)) break;
            // Safe to dereference: empty readings make `canResume` true, which has already left
            // the loop.
            const VolumeReading& low = *lowestOf(all);
            const Date now = clock.now();
            wait.volumeLabel = low.label;
            wait.freeBytes = low.freeBytes;
            // The reference stays put until it is passed by more than the threshold, so slow gains
            // add up: two rises of 0.6 thresholds count as progress at the second. Falling space
            // never lowers it.
            if (saturatingSub(low.freeBytes, referenceBytes) > SpaceWait::progressBytes) {
                referenceBytes = low.freeBytes;
                progressAt = now;
            }
            // Recomputed on every poll, so a stalled wait loses the mark as soon as progress is
            // counted.
            wait.stalled = now.timeIntervalSince(progressAt) >= policy_.stallSeconds;
            publish(wait);
        }
    } catch (const CancellationError&) {
        // The end is reported before the cancellation travels on, so the receiver isn't left
        // showing a wait that is over.
        publish(std::nullopt);
        throw;
    }
    publish(std::nullopt);
    return true;
}

} // namespace pelorin
