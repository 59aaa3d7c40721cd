#pragma once
// What one adoption of an older single-folder backup did. For a run that
// finishes, every item row of the older catalog is counted exactly once:
// legacyAssets = importedAssets + skippedUnverified + skippedMismatch +
// alreadyStored. A plain value; copy freely between threads.

#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>

namespace pelorin {

struct LegacyImportReport {
    /// The destination under which the folder is registered.
    UUID destinationID;
    /// Item rows of the older catalog.
    int64_t legacyAssets = 0;
    /// Items recorded in the chunks this run created.
    int64_t importedAssets = 0;
    /// Chunks this run created, completed and copied into the hub.
    int64_t importedChunks = 0;
    /// Items the older backup had not proved, or that lack what a proof needs.
    int64_t skippedUnverified = 0;
    /// Proved items whose files no longer match, or whose embedded metadata
    /// could not be read.
    int64_t skippedMismatch = 0;
    /// Items the destination already stored when their month came.
    int64_t alreadyStored = 0;
    /// Paired phones carried into the hub: always 0, since phones paired with
    /// the older installation pair again rather than keep a key that lay on
    /// the backup drive.
    int64_t importedDevices = 0;

    explicit LegacyImportReport(UUID destination) : destinationID(destination) {}

    friend bool operator==(const LegacyImportReport&, const LegacyImportReport&) = default;
};

} // namespace pelorin
