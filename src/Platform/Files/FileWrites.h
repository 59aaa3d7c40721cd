#pragma once
// The ways the program puts bytes on disk, each written once on top of the
// file layer. Every one of them writes to a temporary file beside the target
// first (named by TemporaryNames), syncs it, and only then gives it its
// name, so a crash or a failed call leaves either the old state or the whole
// new file under the name, and at worst a temporary file that
// `sweepTemporaryFiles` recognises and removes.
//
// `name` is a relative path beneath `folder` (see FileSystem); the temporary
// file goes in the same folder as the target.
//
// Stateless; any thread, as far as the file system and identifier source
// passed in allow (the real ones allow any).

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace pelorin {

/// Fills a fresh temporary file through the file system. May throw; the
/// temporary file is then removed and the exception passed on unchanged.
using FillFile = std::function<void(const FileDescriptor& file)>;

/// Publishes a file under a name that must never be overwritten: a
/// ".pelorin-write-<UUID>" temporary file (created exclusively, mode 0600) is
/// filled, synced and linked to `name`; where the file system has no hard
/// links (vfat and exFAT refuse linkat with EPERM or EOPNOTSUPP) it is renamed
/// with RENAME_NOREPLACE instead. Then the folder is synced. Throws
/// FileSystemError: EEXIST when `name` is taken, that entry left untouched; a
/// failed folder sync is thrown too, the file then staying published. The
/// temporary name is gone after every failure the file system lets us clean
/// up.
void publishNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                    std::span<const std::uint8_t> bytes);
/// `beforeNaming`, when given, runs after the temporary file is synced and
/// before it gets its name; throwing there discards the temporary file (a
/// writer re-proves its folder there, so nothing is named in a folder that
/// stopped being the right one).
void publishNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                    const FillFile& fill, const std::function<void()>& beforeNaming = {});

/// The two halves of `publishNewFile` for a writer that makes many files
/// durable at once. First: a ".pelorin-write-<UUID>" temporary file beside
/// `name` (created exclusively, mode 0600) filled by `fill` and NOT synced;
/// gives its relative path and leaves it open in `opened`. A failure removes
/// it and passes on.
std::string writeTemporaryFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                               const FillFile& fill, FileDescriptor& opened);
/// Second, once the caller made the temporary file durable: links it to
/// `name` (an exclusive rename where links are refused), never replacing
/// anything, and removes the temporary name. The folder is not synced.
/// Throws as `publishNewFile` (EEXIST when `name` is taken); the temporary
/// file is removed after a failure too.
void nameTemporaryFile(FileSystem& files, int folder, const std::string& temporary, std::string_view name);

/// The same never-replacing publish for a file downloaded from the photo
/// library: the temporary file is ".<UUID>.partial" and the new file gets
/// `mode` (less the umask). Throws as `publishNewFile`.
void downloadToNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                       mode_t mode, const FillFile& fill);

/// Replaces the small file `name` (a marker, a JSON record, settings) in one
/// step: a ".pelorin-write-<UUID>" temporary file with mode `mode` is written,
/// synced and renamed over `name`, then the folder is synced. Readers see
/// the old file or the whole new one. Throws FileSystemError; a failed folder
/// sync is thrown too (the new file is then in place but may not survive a
/// crash).
void replaceFileAtomically(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                           std::span<const std::uint8_t> bytes, mode_t mode);

/// Syncs `folder`'s entries. A folder opened for path operations only (a root
/// that may be written but not read), or on a file system without folder
/// metadata to sync, cannot be synced; that is no failure. Other errors
/// throw FileSystemError.
void syncFolder(FileSystem& files, const FileDescriptor& folder);

/// Moves the file `from` to `to` (both beneath `folder`) without ever
/// replacing anything at `to`: renameat2 with RENAME_NOREPLACE, and where the
/// file system refuses that flag (EINVAL: some network and FUSE file systems)
/// a hard link to `to` followed by removing `from`. Throws FileSystemError:
/// EEXIST when `to` is taken, that entry left untouched; on the fallback, a
/// failed removal of `from` removes the new name again before it is thrown,
/// and a file system with neither (links refused too) gives the rename's
/// EINVAL. The folders are not synced: a crash may undo the move, and one
/// between the fallback's link and removal leaves the file under both names.
void moveWithoutReplacing(FileSystem& files, int folder, std::string_view from, std::string_view to);

/// Removes the regular files directly in `folder` whose names
/// TemporaryNames::isTemporary recognises, and nothing else. Call it only
/// while no write of ours can be running in the folder (for a destination:
/// while holding its exclusive lease). Returns how many were removed.
std::size_t sweepTemporaryFiles(FileSystem& files, int folder);

/// Removes every entry of the open folder `folder`, folders with all they
/// hold, without following any link (a link is removed itself). A folder
/// swapped for a link while this runs fails the walk (ELOOP or ENOTDIR)
/// rather than empty what the link points to.
void removeFolderContents(FileSystem& files, const FileDescriptor& folder);
/// Removes the entry `name` beneath `folder` with everything below it, in the
/// same way; nothing under that name is fine.
void removeTree(FileSystem& files, int folder, std::string_view name);

/// Creates every missing folder of `relative` beneath `folder` with `mode`.
/// An existing folder on the way is fine; an existing non-folder is ENOTDIR.
void makeFolders(FileSystem& files, int folder, std::string_view relative, mode_t mode);

/// Opens the folder at `path` (absolute, or relative to the working folder),
/// first creating it and its missing parents with `mode`. Links above the
/// first missing folder are the user's own layout and are followed; what is
/// created is reached without following any.
FileDescriptor openOrMakeFolder(FileSystem& files, const std::filesystem::path& path, mode_t mode);

/// The folder at `path`, or nothing when no such name exists. Every other
/// failure throws FileSystemError.
std::optional<FileDescriptor> openFolderIfPresent(FileSystem& files, const std::filesystem::path& path);

/// Opens the folder `relative` beneath `folder`, first creating what is
/// missing of it with `mode`. No component may be a link: an existing link
/// (to a folder or not) is ENOTDIR or ELOOP, and nothing is created through it.
FileDescriptor openOrMakeFolderBeneath(FileSystem& files, int folder, std::string_view relative, mode_t mode);

/// Opens `relative` beneath `folder` for reading only when it is a regular
/// file of at most `maxBytes`: its status is read without following a link
/// first, it is opened without blocking (a FIFO swapped in between never
/// blocks the open) and its open status must show the same regular file.
/// FileSystemError: ENOENT when missing, EINVAL for anything but a regular
/// file (link, FIFO, device, folder), EFBIG when longer than `maxBytes`.
FileDescriptor openRegularFile(FileSystem& files, int folder, std::string_view relative, std::int64_t maxBytes);

} // namespace pelorin
