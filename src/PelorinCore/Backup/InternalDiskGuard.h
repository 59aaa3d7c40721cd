#pragma once
// The Mac-disk floor: backup work pauses while the free space of any watched
// volume of this computer would fall below the floor, and resumes only once it
// has risen to floor + hysteresis, so work does not flap around the floor.
//
// A value holding the policy, the watched volumes (one per volume) and a shared
// provider; copy freely. Every query reads the provider afresh, once per
// watched volume, without caching; it may be called from any thread as long as
// the provider may.

#include "PelorinCore/Backup/BackupClock.h"
#include "PelorinCore/Backup/InternalDiskPolicy.h"
#include "PelorinCore/Backup/SpaceWait.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

/// A folder on a volume to watch, with the name shown for it.
struct WatchedVolume {
    std::string label;
    std::filesystem::path url;
    friend bool operator==(const WatchedVolume&, const WatchedVolume&) = default;
};

/// A watched volume's free space at the time of reading.
struct VolumeReading {
    std::string label;
    int64_t freeBytes = 0;
    friend bool operator==(const VolumeReading&, const VolumeReading&) = default;
};

class InternalDiskGuard {
public:
    /// Keeps the first of the given volumes for each volume identifier (the
    /// folder's path when the provider has none), in the order given.
    /// `provider` must not be null.
    InternalDiskGuard(InternalDiskPolicy policy, const std::vector<WatchedVolume>& volumes,
                      std::shared_ptr<const VolumeSpaceProvider> provider);

    /// ("This Mac", "/"), ("This Mac", workingDirectory) and, with a library,
    /// ("Photos library disk", photosLibrary); the guard drops repeats.
    static std::vector<WatchedVolume> defaultVolumes(const std::filesystem::path& workingDirectory,
                                                     const std::optional<std::filesystem::path>& photosLibrary);

    const InternalDiskPolicy& policy() const { return policy_; }
    const std::vector<WatchedVolume>& volumes() const { return volumes_; }
    const std::shared_ptr<const VolumeSpaceProvider>& provider() const { return provider_; }

    /// Free space of each watched volume in order; unreadable ones left out.
    std::vector<VolumeReading> readings() const;
    /// The reading with the least free space (the earlier on a tie).
    std::optional<VolumeReading> lowest() const;
    /// The lowest reading when writing `incoming` bytes (negative counts as 0)
    /// would leave less than the floor; nothing otherwise or without readings.
    std::optional<VolumeReading> mustWait(int64_t incoming) const;
    /// True when, after `incoming` bytes, the lowest volume keeps at least
    /// floor + hysteresis, or when nothing can be read.
    bool canResume(int64_t incoming) const;

    /// Holds backup work while the floor says so. Returns false at once when
    /// `mustWait(incoming)` gives nothing. Otherwise reports the wait through
    /// `report` when it begins and after every poll (one sleep of the policy's
    /// poll interval on `clock`), and reports nothing when it ends, which is
    /// when `canResume(incoming)` holds; then returns true. A triggered `stop`
    /// ends the wait (reported as ended) with CancellationError.
    bool waitForSpace(int64_t incoming, const BackupClock& clock, std::stop_token stop,
                      const std::function<void(const std::optional<SpaceWait>&)>& report = {}) const;

private:
    std::optional<VolumeReading> mustWait(const std::vector<VolumeReading>& readings, int64_t incoming) const;
    bool canResume(const std::vector<VolumeReading>& readings, int64_t incoming) const;

    InternalDiskPolicy policy_;
    std::vector<WatchedVolume> volumes_;
    std::shared_ptr<const VolumeSpaceProvider> provider_;
};

} // namespace pelorin
