#pragma once
// The part of a backup run that its resource downloads work through: the
// progress value and its report, the active-time clock, this computer's disk
// guard and the wait it imposes, and the free space of the destination.
//
// The wait holds a download while the incoming file would bring the emptiest
// watched volume below the guard's floor, and releases it once that volume
// keeps floor + hysteresis after the file; it is `stalled` once the stall
// time has passed since it began or since free space last rose by more than
// SpaceWait::progressBytes above its mark. While it waits, the phase is
// `waitingForSpace` and the time does not count as active.
//
// Ownership and threads: one object per runner, shared by reference with the
// metered sources of its runs. Every operation may be called from any thread;
// the state is guarded by one mutex, which is never held while sleeping or
// while the report callback runs (so the callback may read the progress).
// The guard may be replaced during a wait: the next poll uses the new one,
// except for the poll interval the wait began with.

#include "PelorinCatalog/Execution/BackupProgress.h"
#include "PelorinCore/Backup/BackupClock.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Foundation/Date.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace pelorin {

class RunnerActivity {
public:
    using ProgressReport = std::function<void(const BackupProgress&)>;

    /// `spaceProvider` must not be null; `clock`'s clocks must outlive this.
    RunnerActivity(std::optional<InternalDiskGuard> diskGuard, std::shared_ptr<const VolumeSpaceProvider> spaceProvider,
                   BackupClock clock, ProgressReport onProgress);
    RunnerActivity(const RunnerActivity&) = delete;
    RunnerActivity& operator=(const RunnerActivity&) = delete;

    /// Nothing disables the waits.
    void setDiskGuard(std::optional<InternalDiskGuard> guard);
    std::optional<InternalDiskGuard> currentDiskGuard() const;
    BackupProgress currentProgress() const;
    const VolumeSpaceProvider& spaceProvider() const { return *spaceProvider_; }
    const BackupClock& clock() const { return clock_; }

    /// Applies `change` to the progress; reports the result when `report`.
    void update(const std::function<void(BackupProgress&)>& change, bool report);
    /// Adds the time since the active stretch began (a negative span counts
    /// as 0) and begins a new stretch now.
    void accrueActiveTime();
    /// Ends the active stretch without counting it again.
    void clearActiveSince();

    /// Returns when this computer's disks have room for `incoming` bytes
    /// (negative counts as 0): at once without a guard or readings. Throws
    /// CancellationError when `stop` is requested during the wait.
    void waitForInternalSpace(int64_t incoming, std::stop_token stop);

    /// One resource of `bytes` copied: counted in the slot and the run,
    /// active time accrued, reported.
    void recordCopied(int64_t bytes);

private:
    void accrueLocked(Date now);  // requires mutex_
    void report();

    const std::shared_ptr<const VolumeSpaceProvider> spaceProvider_;
    const BackupClock clock_;
    const ProgressReport onProgress_;
    mutable std::mutex mutex_;
    std::optional<InternalDiskGuard> diskGuard_;  // guarded by mutex_
    BackupProgress progress_;                     // guarded by mutex_
    std::optional<Date> activeSince_;             // guarded by mutex_
};

} // namespace pelorin
