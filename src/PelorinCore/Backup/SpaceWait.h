#pragma once
// One wait for free space on this computer's disks, as the screens show it.
// Written only by the code that waits (InternalDiskGuard::waitForSpace); a
// plain value, copied to whoever displays it.

#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <string>

namespace pelorin {

struct SpaceWait {
    /// The watched volume with the least free space.
    std::string volumeLabel;
    /// Its free space at the last check.
    int64_t freeBytes = 0;
    int64_t floorBytes = 0;
    /// Free space at which work resumes: floor + hysteresis.
    int64_t resumeAtBytes = 0;
    /// When the wait began; unchanged for the whole wait.
    Date since;
    /// No progress (a rise of more than 500,000,000 bytes) for the policy's
    /// stall time.
    bool stalled = false;

    /// A rise of free space up to this many bytes does not count as progress.
    static constexpr int64_t progressBytes = 500'000'000;

    friend bool operator==(const SpaceWait&, const SpaceWait&) = default;
};

} // namespace pelorin
