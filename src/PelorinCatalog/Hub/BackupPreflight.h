#pragma once
// What a backup of one date selection onto one destination would involve,
// asked before its plan exists: the months with something to copy, the space
// that needs against the destination's free space and reserve, and what is
// left out (already stored there, or without any file). Made by
// `StorageHub::preflight`, turned into a plan by `StorageHub::createPlan`.
// A plain value; copies may be used on any thread.

#include "PelorinCore/Backup/BackupCapacity.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct BackupPreflight {
    UUID destinationID;
    BackupSelection selection;
    /// Month slots with something to copy in ascending month order, then the
    /// undated slot when it has something; each with its planned item count.
    std::vector<BackupPlan::Slot> slots;
    /// Everything still to copy against the destination's free space. Its item
    /// count is the sum of the slots' planned counts.
    BackupCapacity capacity;
    /// The library's items without a capture date; 0 when the selection
    /// leaves them out.
    int64_t undatedCount = 0;
    /// Items of the selection the destination holds in their current version.
    int64_t alreadyStoredCount = 0;
    /// Items of the selection without a single resource file: never copied.
    int64_t skippedWithoutResources = 0;
    /// The resources of unknown size at the hub's average stored size; absent
    /// when there are none, nothing is stored yet, or the product overflows.
    std::optional<int64_t> estimatedUnknownBytes;
    /// Names (in the registry's order) of the other connected destinations on
    /// this destination's volume.
    std::vector<std::string> sharesVolumeWith;

    friend bool operator==(const BackupPreflight&, const BackupPreflight&) = default;
};

} // namespace pelorin
