#pragma once
// Puts a private, consistent copy of the photo library's own database into a
// destination archive as one file at a path the caller chooses. The copy is
// taken with PhotoDatabaseSnapshot into "snapshot.sqlite" of a staging folder
// "pelorin-metadata-<UUID>" (0700, directly inside the staging parent), then
// published through the archive writer's one publish path; the staging
// folder is removed on every way out, without following links.
//
// Order of work: cancellation; the check before; the writer's root proven;
// database path and staging parent must be absolute (`invalidIdentity`
// otherwise, nothing created); the staging folder made (a missing parent is
// the file layer's error and is not created); the snapshot (its errors pass
// on, cancellation during the copy included); the check after; cancellation;
// the publish (the writer's errors pass on; its size and digest are dropped).
//
// Stateless; calls block the calling thread for the copy and the publish and
// may run at once from any threads, each with its own staging folder. The
// writer must be an exclusive lease the caller holds for the call.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Sources/MetadataLibrarySource.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

namespace pelorin {

class ArchiveMetadataExporter {
public:
    ArchiveMetadataExporter() = delete;

    static constexpr std::string_view stagingPrefix = "pelorin-metadata-";
    static constexpr std::string_view snapshotName = "snapshot.sqlite";

    /// Copies the database file at `source` and publishes the copy at
    /// `relativePath`, which it returns.
    static std::string capture(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& source,
                               std::string_view relativePath, ArchiveWriter& writer,
                               const std::filesystem::path& stagingParent,
                               ArchiveWriter::ExistingFilePolicy existingFile, std::stop_token stop = {});

    /// The same for the database an adopted library resolves to. First, and
    /// before anything is touched, the library's identifier must be the one
    /// of the writer's archive (MetadataSourceError `conflict` otherwise).
    /// Before anything is created and again after the copy, the library must
    /// still resolve to the very database it resolved to at the start
    /// (MetadataSourceError `changed`, or the bookmark's own error).
    static std::string capture(FileSystem& files, IdentifierSource& identifiers, const FolderBookmarks& bookmarks,
                               const MetadataLibrarySource& source, std::string_view relativePath,
                               ArchiveWriter& writer, const std::filesystem::path& stagingParent,
                               ArchiveWriter::ExistingFilePolicy existingFile, std::stop_token stop = {});
};

} // namespace pelorin
