#pragma once
// The live status of one registered destination, as the screens and the
// space checks see it: whether its folder is connected and unchanged just
// now, where, on which volume, how large and free that volume is, and
// whether the program may write there. Computed on demand by the hub and
// never stored. A plain value; copy freely between threads.

#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct DestinationStatus {
    StorageLocation location;
    /// The folder passed the root check when the status was taken.
    bool isOnline = false;
    /// Where the folder is now (its resolved bookmark).
    std::optional<std::string> path;
    std::optional<std::string> volumeName;
    std::optional<std::string> volumeUUID;
    std::optional<int64_t> totalBytes;
    /// Free bytes for the backup: the figure for important use when the
    /// volume gives one of at least 1, else the plain free figure.
    std::optional<int64_t> availableBytes;
    bool isWritable = false;
    /// The volume is a fixed disk of this machine.
    std::optional<bool> isInternal;

    friend bool operator==(const DestinationStatus&, const DestinationStatus&) = default;

    const UUID& id() const { return location.root.identity.destinationID; }

    /// Not connected: every volume fact absent, not writable.
    static DestinationStatus offline(StorageLocation location) {
        DestinationStatus status;
        status.location = std::move(location);
        return status;
    }
};

} // namespace pelorin
