#pragma once
// The folder of finished room scans: one "<UUID>.json" room-scan file per
// room and, under "Memories/<UUID>/", the room's memory store folders.
// Saving replaces a room's file atomically (temporary file, sync, rename,
// folder sync), first sweeping what killed saves left unless another save is
// under way; loading opens only a regular file, without blocking, takes the
// size from the opened file and refuses more than 64 MiB before reading. Deleting a room removes its memories first,
// then its file, following no link.
//
// Holds references to the file layer and identifier source, which must
// outlive it. Any thread; concurrent saves of one room are not ordered (each
// file stays whole).

#include "PelorinCore/Foundation/UUID.h"
#include "PelorinCore/Spatial/SpatialMemoryStore.h"
#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include <filesystem>

namespace pelorin {

class SpatialRoomStore {
public:
    SpatialRoomStore(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path folder)
        : files_(&files), identifiers_(&identifiers), folder_(std::move(folder)) {}

    const std::filesystem::path& folder() const { return folder_; }
    /// The memory store rooted at <folder>/Memories/.
    SpatialMemoryStore memories() const;
    /// <folder>/<UUID>.json, the UUID in upper case.
    std::filesystem::path file(const UUID& roomID) const;
    /// Removes <folder>/Memories/<UUID>/ with all it holds, then the scan
    /// file; what is missing is skipped. Throws FileSystemError; a failure
    /// on the memories leaves the scan file.
    void deleteRoom(const UUID& roomID);

    /// Writes the scan's file, replacing the room's earlier one in one step,
    /// creating the folder when needed. Throws SpatialScanError (nothing
    /// written) or FileSystemError (the earlier file left as it was).
    void save(const SpatialRoomScan& scan);
    /// Reads a room's scan. Throws FileSystemError (ENOENT for no such room),
    /// SpatialScanError for a file above 64 MiB (nothing read) or a broken
    /// rule, DecodingError for a malformed file.
    SpatialRoomScan load(const UUID& roomID) const;

private:
    FileSystem* files_;
    IdentifierSource* identifiers_;
    std::filesystem::path folder_;
};

namespace spatial {
/// Reads the whole regular file `name` beneath `folder` when it holds at most
/// `limit` bytes, the size taken from the opened descriptor; SpatialScanError
/// above it, or for anything but a regular file (a FIFO, a device, a link, a
/// folder), without reading or waiting.
std::string readCappedFile(FileSystem& files, int folder, std::string_view name, std::size_t limit);
} // namespace spatial

} // namespace pelorin
