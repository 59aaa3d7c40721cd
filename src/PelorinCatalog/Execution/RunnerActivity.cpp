/*
 * Keeps the progress of a run and holds downloads back while disk space is short. A change is made
 * under the mutex and the report then copies the progress under a second lock, so with several
 * threads a report may already carry a later change. Active time is a sum of closed stretches:
 * `activeSince_` marks the open one, accruing adds it and opens the next, and a space wait leaves
 * none open until it ends.
 */
#include "PelorinCatalog/Execution/RunnerActivity.h"

#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Saturating.h"

#include <algorithm>

namespace pelorin {

RunnerActivity::RunnerActivity(std::optional<InternalDiskGuard> diskGuard,
                               std::shared_ptr<const VolumeSpaceProvider> spaceProvider, BackupClock clock,
                               ProgressReport onProgress)
    : spaceProvider_(std::move(spaceProvider)), clock_(clock), onProgress_(std::move(onProgress)),
      diskGuard_(std::move(diskGuard)) {}

void RunnerActivity::setDiskGuard(std::optional<InternalDiskGuard> guard) {
    std::lock_guard lock(mutex_);
    diskGuard_ = std::move(guard);
}

std::optional<InternalDiskGuard> RunnerActivity::currentDiskGuard() const {
    std::lock_guard lock(mutex_);
    return diskGuard_;
}

BackupProgress RunnerActivity::currentProgress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

void RunnerActivity::report() {
    if (onProgress_) onProgress_(currentProgress());
}

void RunnerActivity::update(const std::function<void(BackupProgress&)>& change, bool reportIt) {
    {
        std::lock_guard lock(mutex_);
        // Runs with the mutex held, so `change` must not call a method of this object that locks
        // it; std::mutex is not recursive.
        change(progress_);
    }
    if (reportIt) report();
}

void RunnerActivity::accrueLocked(Date now) {
    // The first call only opens a stretch. With one open since second 100, a call at 130 adds 30;
    // a clock set back to 95 adds 0, and the next stretch counts from 95.
    if (activeSince_) progress_.activeSeconds += std::max(0.0, now.timeIntervalSince(*activeSince_));
    activeSince_ = now;
}

void RunnerActivity::accrueActiveTime() {
    const Date now = clock_.now();
    std::lock_guard lock(mutex_);
    accrueLocked(now);
}

void RunnerActivity::clearActiveSince() {
    std::lock_guard lock(mutex_);
    activeSince_.reset();
}

void RunnerActivity::recordCopied(int64_t bytes) {
    const Date now = clock_.now();
    {
        std::lock_guard lock(mutex_);
        progress_.resourcesDone += 1;
        progress_.totalCopied += 1;
        progress_.bytesWritten = saturatingAdd(progress_.bytesWritten, bytes);
        accrueLocked(now);
    }
    report();
}

void RunnerActivity::waitForInternalSpace(int64_t incoming, std::stop_token stop) {
    const std::optional<InternalDiskGuard> began = currentDiskGuard();
    if (!began) return;
    const std::optional<VolumeReading> first = began->lowest();
    // Stored even when no wait follows, but without a report of its own.
    update([&](BackupProgress& p) { p.internalFree = first; }, false);
    if (!first) return;
    const int64_t inc = std::max<int64_t>(incoming, 0);
    // With a floor of 10 GB and 12 GB free, a file of 2 GB passes at exactly the floor, while one
    // of 3 GB would leave 9 GB and waits.
    if (saturatingSub(first->freeBytes, inc) >= began->policy().floorBytes) return;

    const Date start = clock_.now();
    {
        std::lock_guard lock(mutex_);
        // Accruing counts the time up to the wait but also opens a new stretch, so the reset has
        // to come after it.
        accrueLocked(start);
        activeSince_.reset();
        progress_.phase = BackupProgress::Phase{BackupProgress::Phase::Kind::waitingForSpace, {}};
        progress_.internalFree = first;
        progress_.spaceWait = SpaceWait{first->label,
                                        first->freeBytes,
                                        began->policy().floorBytes,
                                        began->policy().resumeBytes(),
                                        start,
                                        false};
    }
    report();

    Date stallReference = start;
    int64_t mark = first->freeBytes;
    const double poll = began->policy().pollSeconds;
    while (true) {
        clock_.sleep(poll, stop);
        // Leaving here skips the block after the loop: the phase and `spaceWait` stay as last set,
        // and no active stretch is open.
        throwIfCancelled(stop);
        // A guard removed during the wait leaves the wait with the one it began with.
        const InternalDiskGuard current = currentDiskGuard().value_or(*began);
        const std::optional<VolumeReading> low = current.lowest();
        // Compares with the higher resume level, not the floor, so a small gain does not release
        // the wait. If that level is 15 GB, a file of 3 GB needs 18 GB free. Losing the readings
        // also ends the wait.
        if (!low || saturatingSub(low->freeBytes, inc) >= current.policy().resumeBytes()) break;

        const std::vector<VolumeReading> readings = current.readings();
        // The first reading stands in when this second query returns nothing.
        VolumeReading m = *first;
        if (!readings.empty()) {
            m = *std::min_element(readings.begin(), readings.end(),
                                  [](const VolumeReading& a, const VolumeReading& b) { return a.freeBytes < b.freeBytes; });
        }
        const Date now = clock_.now();
        // The mark only rises. If the step were 5 and the mark 100, 105 changes nothing and 106
        // becomes the new mark; a fall to 80 and back to 100 is no progress.
        if (m.freeBytes > saturatingAdd(mark, SpaceWait::progressBytes)) {
            stallReference = now;
            mark = m.freeBytes;
        }
        update(
            [&](BackupProgress& p) {
                p.internalFree = m;
                p.spaceWait = SpaceWait{m.label,
                                        m.freeBytes,
                                        current.policy().floorBytes,
                                        current.policy().resumeBytes(),
                                        start,
                                        now.timeIntervalSince(stallReference) >= current.policy().stallSeconds};
            },
            true);
    }

    const Date end = clock_.now();
    // Read before the lock below, because `currentDiskGuard` takes the same mutex.
    const std::optional<VolumeReading> after = currentDiskGuard().value_or(*began).lowest();
    {
        std::lock_guard lock(mutex_);
        // The next stretch opens at the end of the wait, so a wait from second 100 to 160 adds
        // nothing to the active time.
        activeSince_ = end;
        progress_.phase = BackupProgress::Phase{BackupProgress::Phase::Kind::copying, {}};
        progress_.spaceWait.reset();
        progress_.internalFree = after;
    }
    report();
}

} // namespace pelorin
