#pragma once
// Moves one resource file of a library item from the photo library into a
// destination archive: the caller's download step fills a fresh staging file
// on the Mac, the file is checked, its embedded metadata read, and it is
// published through the archive writer's one publish path (SHA-256 computed
// while it is copied, the existing-file policy, a full drive reported as
// `insufficientSpace`). The staging folder "pelorin-stage-<UUID>" (0700,
// directly inside the staging parent) is removed on every way out, without
// following links (see StagingFolder).
//
// Order of work: cancellation; the writer's root proven; the staging parent
// must be absolute (`invalidIdentity` otherwise, nothing created); the
// staging folder made (a missing parent is the file layer's error and is not
// created); the download; cancellation; the root proven again; the staged
// file must be a regular file of at least one byte, reached without following
// a link (BackupChunkError `incomplete` otherwise; a missing file is the file
// layer's ENOENT); its permissions set to 0600; its embedded metadata read
// (the reader's error fails the export, nothing published); cancellation;
// the publish (the writer's errors pass on unchanged). No error is retried.
//
// The work also comes in two halves, so a caller can prove several staged
// resources at once while it downloads the next: `stage` runs everything up
// to and including the acceptance of the staged file; the returned `Staged`
// then reads the embedded metadata (`prove`) and publishes (`publish`, its
// cancellation check and the publish). `exportResource` is the two in a row.
// A caller staging many resources makes one staging folder and gives it to
// `stageInto` for each: every resource then gets a file of its own in it
// ("<n>-resource.<extension>", see StagingFolder::uniqueName), removed when
// its `Staged` goes, and no folder is made or removed per resource.
//
// Stateless; any thread. The writer must be an exclusive lease the caller
// holds for the call; its lock is taken only inside its own operations, never
// while the download runs. Exports of different resources may run at once:
// each has its own staging file.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace pelorin {

class StagingFolder;

class ArchiveResourceExporter {
public:
    ArchiveResourceExporter() = delete;

    static constexpr std::string_view stagingPrefix = "pelorin-stage-";
    static constexpr mode_t stagedFileMode = 0600;

    /// Leaves the complete resource in a new regular file at exactly the path
    /// it is given (which does not exist yet); may keep temporary files of its
    /// own in the same folder. Its errors pass on unchanged.
    using Download = std::function<void(const std::filesystem::path& stagingFile)>;

    /// One resource downloaded and accepted into a staging file, not yet
    /// proven or published. Owns the file and removes it when it goes away,
    /// and shares the folder (removed with the last that holds it). Movable,
    /// not copyable. `prove` may run on any thread, but on one
    /// thread at a time and never beside `publish`; the owner must wait for a
    /// running `prove` to return before destroying the object.
    class Staged {
    public:
        Staged(Staged&&) noexcept;
        Staged& operator=(Staged&&) noexcept;
        ~Staged();

        /// The staged file's size in bytes (at least one).
        std::int64_t byteSize() const { return byteSize_; }
        /// Reads the staged file's embedded metadata; the reader's errors
        /// (also CancellationError) pass on and leave it unproven.
        void prove(std::stop_token stop = {});
        /// After a successful `prove`, on the thread that proved it, inside
        /// a batch of `writer`: copies the staged file into a temporary file
        /// beside `relativePath` ahead of its publish (ArchiveWriter::prepareCopy)
        /// and hands the staged file to the folder's removal thread
        /// (StagingFolder::removeLater); a `publish` at that path then only
        /// adds the copy to the batch, one at another path is a logic_error.
        /// Once only; the writer's errors pass on (the staged file then stays).
        void prepare(std::string_view relativePath, ArchiveWriter& writer, std::stop_token stop = {});
        /// After a successful `prove`, on the thread holding the lease:
        /// cancellation, then the publish; returns the resource completed as
        /// `exportResource` does. Throws std::logic_error when not proven.
        ResourceFile publish(std::string_view relativePath, ArchiveWriter& writer,
                             ArchiveWriter::ExistingFilePolicy existingFile, std::stop_token stop = {});

    private:
        friend class ArchiveResourceExporter;
        Staged(std::shared_ptr<StagingFolder> folder, std::string name, ResourceFile resource, std::int64_t byteSize);

        /// Removes the copy prepared from it and the staged file, and lets
        /// the folder go.
        void removeStagedFile() noexcept;

        std::shared_ptr<StagingFolder> folder_;
        std::string name_;
        ResourceFile resource_;
        std::int64_t byteSize_;
        std::optional<FileDescriptor> accepted_; // the staged file as accepted, until it is copied or removed
        std::optional<MetadataValue> embedded_;
        std::optional<ArchiveWriter::Prepared> prepared_; // goes before the staging folder
    };

    /// The first half of `exportResource`: everything up to and including
    /// the acceptance of the staged file, with the same errors.
    static Staged stage(FileSystem& files, IdentifierSource& identifiers, const ResourceFile& resource,
                        ArchiveWriter& writer, const std::filesystem::path& stagingParent, const Download& download,
                        std::stop_token stop = {});

    /// `stage` into the caller's staging folder `folder` (already made, and
    /// shared with the other resources staged there) under a name of its
    /// own: cancellation, the root proven, the download, cancellation, the
    /// root proven again, the staged file accepted; the same errors.
    static Staged stageInto(FileSystem& files, std::shared_ptr<StagingFolder> folder, const ResourceFile& resource,
                            ArchiveWriter& writer, const Download& download, std::stop_token stop = {});

    /// Publishes `resource` at the archive path `relativePath` and returns it
    /// completed: `relativePath`, and the size and lower-case SHA-256 the
    /// writer returned for the published file, and the embedded metadata read
    /// from the staged file; role, original file name, type identifier and
    /// library resource type carried over. The input's path, size, digest and
    /// metadata are not read. `files` and `identifiers` are the Mac-side file
    /// layer and the source of the staging folder's name.
    static ResourceFile exportResource(FileSystem& files, IdentifierSource& identifiers, const ResourceFile& resource,
                                       std::string_view relativePath, ArchiveWriter& writer,
                                       const std::filesystem::path& stagingParent,
                                       ArchiveWriter::ExistingFilePolicy existingFile, const Download& download,
                                       std::stop_token stop = {});

    /// The staging file's name for a type identifier: "resource.<extension>"
    /// with the type's preferred file-name extension, or "resource" when
    /// there is no identifier, the type table does not know it, or it has no
    /// preferred extension. The name only helps the embedded-metadata reader;
    /// the published name is the caller's archive path.
    static std::string stagingName(const std::optional<std::string>& uti);
    /// The rule on the extension itself: used as given (no case change) only
    /// when it has 1 to 8 characters, each an ASCII letter or digit.
    static std::string stagingNameForExtension(std::optional<std::string_view> extension);

private:
    static Staged stageNamed(FileSystem& files, std::shared_ptr<StagingFolder> folder, std::string name,
                         const ResourceFile& resource, ArchiveWriter& writer, const Download& download,
                         std::stop_token stop);
};

} // namespace pelorin
