#pragma once
// Keeps at most one unfinished scan, in <directory>/pending-draft.json, and
// marks the directory as excluded from backup (the extended attribute
// "user.xdg.robots.backup" = "false") at every save.
//
// A save survives a kill at any point: the bytes go to a temporary file
// created exclusively with mode 0600, which is synced, renamed over the
// draft, and the folder is synced; a reader sees the old draft, the new one,
// or (before the first save) none. Temporary files a killed save left are
// swept at the next save, unless another save is under way in the folder.
// Loading opens only a regular file, without blocking. A file system without extended attributes
// (ENOTSUP) still gets the draft; any other failure to mark the folder is
// passed on and nothing is written.
//
// Holds references to the file layer and identifier source, which must
// outlive it. Any thread; two savers in one directory are not coordinated
// (each draft file stays whole).

#include "PelorinCore/Spatial/SpatialScanDraft.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <optional>

namespace pelorin {

class SpatialDraftStore {
public:
    static constexpr std::string_view fileName = "pending-draft.json";
    static constexpr std::string_view backupAttribute = "user.xdg.robots.backup";

    SpatialDraftStore(FileSystem& files, IdentifierSource& identifiers, std::filesystem::path directory)
        : files_(&files), identifiers_(&identifiers), directory_(std::move(directory)) {}

    const std::filesystem::path& directory() const { return directory_; }

    /// Throws SpatialScanError (nothing on disk touched), EncodingError, or
    /// FileSystemError (the earlier draft left as it was).
    void save(const SpatialScanDraft& draft);
    /// The stored draft, or nothing when there is none. Throws
    /// SpatialScanError for a file above 64 MiB (nothing read) or a broken
    /// rule, DecodingError for a malformed file, FileSystemError.
    std::optional<SpatialScanDraft> load() const;
    /// Removes the draft when it carries `expectedID`; leaves another scan's
    /// draft. Throws what `load` throws (nothing removed), FileSystemError.
    void retire(const UUID& expectedID);

private:
    FileSystem* files_;
    IdentifierSource* identifiers_;
    std::filesystem::path directory_;
};

} // namespace pelorin
