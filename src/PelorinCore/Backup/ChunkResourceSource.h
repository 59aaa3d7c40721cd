#pragma once
// The photo library as chunk execution reads it: its identity, a check that
// it can be read now, the current records of chosen items, and the bytes of
// one resource of an item written to a staging file.
//
// Implemented by the photo-library backup source, the metered source that
// wraps it during plan runs, and the generated fixture library. An
// implementation must accept calls from any thread, also while other threads
// use it. Each member blocks its caller until it is done.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

class ChunkResourceSource {
public:
    virtual ~ChunkResourceSource() = default;

    /// The identity of the library, carried by every backup made from it.
    virtual UUID sourceLibraryID() const = 0;

    /// Throws when the library cannot be read now; otherwise changes nothing.
    virtual void validate() = 0;

    /// The current records of those `assetIDs` that still exist; the others
    /// are left out without error.
    virtual std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) = 0;
    /// As `scan`, for records that are only compared with the chunk's
    /// members (kind, dates and resources), never stored: a source may leave
    /// out what that comparison does not read.
    virtual std::vector<AssetRecord> scanComparable(const std::set<std::string>& assetIDs) { return scan(assetIDs); }

    /// Writes the complete bytes of `asset.resources[resourceIndex]` into a new
    /// regular file at exactly `destination`, which must not exist beforehand.
    /// The caller hashes and publishes what was written. Throws
    /// CancellationError when it stops because `stop` was triggered; that is
    /// the one error after which a chunk is paused rather than failed.
    virtual void download(const AssetRecord& asset, std::int64_t resourceIndex,
                          const std::filesystem::path& destination, std::stop_token stop) = 0;
};

} // namespace pelorin
