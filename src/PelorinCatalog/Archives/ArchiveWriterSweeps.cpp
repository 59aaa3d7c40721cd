// Sweeps of leftover temporary files and removals beneath the root.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/ArchivePath.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <fcntl.h>
#include <vector>

namespace pelorin {

// The caller must already hold mutex_. Refuses a shared lease and runs the stop check and
// validation before any folder is opened. Only ENOENT from opening the folder becomes nullopt,
// which the callers take as nothing to remove. Validation stands outside the try, so an ENOENT
// raised there still reaches the caller as an error.
std::optional<FileDescriptor> ArchiveWriter::openTreeLocked(const ArchivePath& path) {
    if (shared_) fail(Kind::readOnlyLease);
    stopCheck();
    validateLocked();
    try {
        return openFolderLocked(path.folder());
    } catch (const FileSystemError& e) {
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
}

std::size_t ArchiveWriter::sweepLeftovers(std::string_view relativeFolder) {
    std::lock_guard lock(mutex_);
    // Checked as the folder of a file to be written there.
    const std::optional<FileDescriptor> folder =
        openTreeLocked(ArchivePath::forWriting(std::string(relativeFolder) + "/x"));
    return folder ? sweepTreeLocked(*folder) : 0;
}

std::size_t ArchiveWriter::sweepTreeLocked(const FileDescriptor& folder) {
    std::size_t removed = sweepTemporaryFiles(files_, folder.get());
    for (const DirectoryEntry& entry : files_.list(folder.get())) {
        stopCheck();
        if (entry.type != DirectoryEntry::Type::folder) {
            // A listing may leave an entry's type unknown, so a stat decides; an entry the stat
            // finds nothing for is skipped.
            if (entry.type != DirectoryEntry::Type::unknown) continue;
            const auto st = files_.statAt(folder.get(), entry.name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
        }
        // The child's descriptor lives until the recursive call returns, so one descriptor per
        // level of depth is open at a time.
        removed += sweepTreeLocked(files_.openBeneath(folder.get(), entry.name, O_RDONLY | O_DIRECTORY));
    }
    return removed;
}

// Paths in `keep` start at the archive root, not at `relativeFolder`: with folder "a/b", the file
// "c.jpg" is looked up as "a/b/c.jpg". The result counts removed files, not removed folders.
std::size_t ArchiveWriter::removeAllBut(std::string_view relativeFolder, const std::set<std::string>& keep) {
    std::lock_guard lock(mutex_);
    // Checked as the folder of a file to be written there.
    const ArchivePath path = ArchivePath::forWriting(std::string(relativeFolder) + "/x");
    const std::optional<FileDescriptor> folder = openTreeLocked(path);
    if (!folder) return 0;
    bool emptied = false;
    const std::size_t removed = removeTreeLocked(*folder, path.folder(), keep, emptied);
    // The walk holds only a descriptor of the named folder, so removing that folder takes its
    // parent: for "a/b", "a" is opened and "b" removed from it. The archive root has no folder
    // names and stays.
    if (emptied && !path.folders.empty()) {
        const std::vector<std::string> above(path.folders.begin(), path.folders.end() - 1);
        const FileDescriptor parent = openFolderLocked(ArchivePath{above, {}}.folder());
        files_.removeFolder(parent.get(), path.folders.back());
    }
    return removed;
}

std::size_t ArchiveWriter::removeTreeLocked(const FileDescriptor& folder, const std::string& relativeFolder,
                                            const std::set<std::string>& keep, bool& emptied) {
    std::size_t removed = 0;
    // True until a kept file or a folder that still holds one is met, so a folder that was empty
    // from the start is removed too.
    emptied = true;
    for (const DirectoryEntry& entry : files_.list(folder.get())) {
        stopCheck();
        const std::string relative = relativeFolder.empty() ? entry.name : relativeFolder + "/" + entry.name;
        bool isFolder = entry.type == DirectoryEntry::Type::folder;
        if (entry.type == DirectoryEntry::Type::unknown) {
            const auto st = files_.statAt(folder.get(), entry.name);
            isFolder = st && S_ISDIR(st->st_mode);
        }
        if (isFolder) {
            bool inner = false;
            removed += removeTreeLocked(files_.openBeneath(folder.get(), entry.name, O_RDONLY | O_DIRECTORY),
                                        relative, keep, inner);
            // A folder can only be removed once it is empty, hence after its contents. Its own
            // path is not looked up in `keep`; only kept files inside it preserve it.
            if (inner) {
                files_.removeFolder(folder.get(), entry.name);
            } else {
                emptied = false;
            }
        } else if (keep.contains(relative)) {
            emptied = false;
        } else {
            files_.removeFile(folder.get(), entry.name);
            ++removed;
        }
    }
    return removed;
}

// False means the file or its folder was already missing; other failures are thrown. The folder
// stays even when this was its last file.
bool ArchiveWriter::removeStored(std::string_view relativePath) {
    std::lock_guard lock(mutex_);
    if (shared_) fail(Kind::readOnlyLease);
    stopCheck();
    validateLocked();
    const ArchivePath path = ArchivePath::forWriting(relativePath);
    try {
        const FileDescriptor folder = openFolderLocked(path.folder());
        files_.removeFile(folder.get(), path.name);
    } catch (const FileSystemError& e) {
        if (e.code() == ENOENT) return false;
        throw;
    }
    return true;
}

} // namespace pelorin
