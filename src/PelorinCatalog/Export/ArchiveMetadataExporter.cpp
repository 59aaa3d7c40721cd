/*
 * Both public overloads go through one routine that snapshots a photo library's database into a
 * temporary folder and then has the archive writer copy it to the requested path. The overload for
 * a plain file passes no checks. The one for an adopted library compares identifiers, resolves the
 * database path and passes a check that runs before the work and again between snapshot and
 * publish. Failures travel as exceptions, so one raised before the publish means the snapshot is
 * not copied into the archive.
 */
#include "PelorinCatalog/Export/ArchiveMetadataExporter.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <functional>

namespace pelorin {

namespace {

// A check refuses by throwing, as it returns nothing. Either may be empty and is tested before
// use, since calling an empty std::function throws.
struct SnapshotChecks {
    std::function<void()> before;
    std::function<void()> after;
};

std::string captureChecked(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& database,
                           std::string_view relativePath, ArchiveWriter& writer,
                           const std::filesystem::path& stagingParent, ArchiveWriter::ExistingFilePolicy existingFile,
                           const std::stop_token& stop, const SnapshotChecks& checks) {
    throwIfCancelled(stop);
    if (checks.before) checks.before();
    writer.validate();
    if (!database.is_absolute() || !stagingParent.is_absolute())
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity);

    // Has to stay in scope until `copyFile` returns, because the writer reads the snapshot from
    // inside this folder.
    StagingFolder staging(files, identifiers, stagingParent, ArchiveMetadataExporter::stagingPrefix);
    const std::filesystem::path snapshot = staging.path() / ArchiveMetadataExporter::snapshotName;
    PhotoDatabaseSnapshot::capture(files, identifiers, database, snapshot, stop);
    if (checks.after) checks.after();
    // The last point at which a stop request counts: `copyFile` is not given the token.
    throwIfCancelled(stop);
    writer.copyFile(snapshot, relativePath, existingFile);
    return std::string(relativePath); // the staging folder goes with `staging`
}

} // namespace

std::string ArchiveMetadataExporter::capture(FileSystem& files, IdentifierSource& identifiers,
                                             const std::filesystem::path& source, std::string_view relativePath,
                                             ArchiveWriter& writer, const std::filesystem::path& stagingParent,
                                             ArchiveWriter::ExistingFilePolicy existingFile, std::stop_token stop) {
    return captureChecked(files, identifiers, source, relativePath, writer, stagingParent, existingFile, stop, {});
}

std::string ArchiveMetadataExporter::capture(FileSystem& files, IdentifierSource& identifiers,
                                             const FolderBookmarks& bookmarks, const MetadataLibrarySource& source,
                                             std::string_view relativePath, ArchiveWriter& writer,
                                             const std::filesystem::path& stagingParent,
                                             ArchiveWriter::ExistingFilePolicy existingFile, std::stop_token stop) {
    if (source.sourceLibraryID != writer.root().identity.sourceLibraryID)
        throw MetadataSourceError(MetadataSourceError::Kind::conflict);
    // This path is both what gets copied and the baseline for the later checks.
    const std::filesystem::path database = source.resolveDatabase(files, bookmarks);
    // The adopted library must still be the one resolved above, both before
    // the copy and after it: a library replaced meanwhile is not the one the
    // catalog read.
    const auto stillTheSame = [&] {
        // Compares paths only, so it notices a library that resolves elsewhere, not new content at
        // the same path. Errors from resolving pass through unchanged.
        if (source.resolveDatabase(files, bookmarks) != database)
            throw MetadataSourceError(MetadataSourceError::Kind::changed);
    };
    // The lambda refers to locals of this function, which is sound because both checks run before
    // `captureChecked` returns.
    return captureChecked(files, identifiers, database, relativePath, writer, stagingParent, existingFile, stop,
                          {stillTheSame, stillTheSame});
}

} // namespace pelorin
