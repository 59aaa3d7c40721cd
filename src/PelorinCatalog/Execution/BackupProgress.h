#pragma once
// The progress of one plan run as the screens see it: phase, slot, counts,
// bytes, the current wait for this computer's disk space and the active time.
// A plain value compared field by field; copies go to whoever displays them.

#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Backup/SpaceWait.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct BackupProgress {
    struct Phase {
        enum class Kind { idle, preparing, copying, waitingForSpace, paused, complete, failed, driveFull };
        Kind kind = Kind::idle;
        /// `failed`: the sentence shown; `driveFull`: the destination's name;
        /// empty for the other kinds.
        std::string text;

        static Phase failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
        static Phase driveFull(std::string name) { return {Kind::driveFull, std::move(name)}; }
        /// paused, complete, failed and drive full end a run.
        bool endsRun() const {
            return kind == Kind::paused || kind == Kind::complete || kind == Kind::failed || kind == Kind::driveFull;
        }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    std::optional<UUID> planID;
    Phase phase;
    std::optional<std::string> slotTitle;
    /// Position of the current slot in the plan's run order.
    int64_t slotIndex = 0;
    int64_t slotCount = 0;
    /// Resources copied in the current slot.
    int64_t resourcesDone = 0;
    /// Resources of all members of the current slot's chunk.
    int64_t resourcesTotal = 0;
    /// Bytes of every resource copied in this run.
    int64_t bytesWritten = 0;
    /// Resources copied in this run, all slots together.
    int64_t totalCopied = 0;
    std::optional<SpaceWait> spaceWait;
    /// The lowest reading of this computer's disks last taken.
    std::optional<VolumeReading> internalFree;
    /// Time spent working; waits for disk space do not count.
    double activeSeconds = 0;
    int64_t remainingAssets = 0;
    double resourcesPerAsset = 1.0;

    friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

} // namespace pelorin
