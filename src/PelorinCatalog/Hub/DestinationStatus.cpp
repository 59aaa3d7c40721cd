/*
 * Resolves a registered destination's root first, since the volume query and the write check both
 * need the folder that yields; without it the status is offline.
 */
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include "Platform/Volumes/VolumeInfoSource.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace pelorin {

DestinationStatus StorageHub::status(const StorageLocation& location) {
    fs::path folder;
    try {
        folder = location.root.resolve(access_);
    } catch (const std::exception&) {
        return DestinationStatus::offline(location);
    }
    DestinationStatus status;
    status.location = location;
    status.isOnline = true;
    status.path = folder.string();
    const std::optional<VolumeFacts> facts = volumeInfo_->facts(folder);
    if (facts) {
        status.volumeName = facts->name;
        status.volumeUUID = facts->uuid;
        status.totalBytes = facts->totalBytes;
        status.isInternal = facts->isInternal;
        const auto important = facts->availableForImportantUsage;
        // An important-usage figure of 0 counts as no answer: with 0 there and 5000 plain free
        // bytes, the result is 5000.
        status.availableBytes = important && *important >= 1 ? important : facts->availableBytes;
    }
    // Only a definite read-only answer skips the write check; missing facts or an unknown flag
    // still reach it.
    if (facts && facts->isReadOnly == true) {
        status.isWritable = false;
    } else {
        try {
            status.isWritable = access_.files.mayWrite(folder);
        } catch (const std::exception&) {
            status.isWritable = false;
        }
    }
    return status;
}

// Keeps the order of destinations(); one that cannot be resolved still gets an entry, as offline.
std::vector<DestinationStatus> StorageHub::statuses() {
    std::vector<DestinationStatus> list;
    for (const StorageLocation& location : destinations()) list.push_back(status(location));
    return list;
}

} // namespace pelorin
