#include "PelorinCatalog/Export/StagingFolder.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"

#include <fcntl.h>

namespace pelorin {

namespace {

/// Empties the open folder `folder`. An entry whose kind the folder does not
/// report is examined without following it.
void removeEntries(FileSystem& files, const FileDescriptor& folder) {
    for (const DirectoryEntry& entry : files.list(folder.get())) {
        bool isFolder = entry.type == DirectoryEntry::Type::folder;
        if (entry.type == DirectoryEntry::Type::unknown) {
            const auto status = files.statAt(folder.get(), entry.name);
            if (!status) continue;
            isFolder = S_ISDIR(status->st_mode);
        }
        if (isFolder) {
            // Opened beneath its parent without following a link: a folder
            // swapped for a link since the listing fails here instead.
            const FileDescriptor inner = files.openBeneath(folder.get(), entry.name, O_RDONLY | O_DIRECTORY);
            removeEntries(files, inner);
            files.removeFolder(folder.get(), entry.name);
        } else {
            files.removeFile(folder.get(), entry.name);
        }
    }
}

} // namespace

StagingFolder::StagingFolder(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& parent,
                             std::string_view prefix)
    : files_(files),
      parent_(files.openFolder(parent)),
      name_(std::string(prefix) + TemporaryNames::uuidText(identifiers.newIdentifier())),
      path_(parent / name_) {
    files_.makeFolder(parent_.get(), name_, folderMode);
    try {
        folder_ = files_.openBeneath(parent_.get(), name_, O_RDONLY | O_DIRECTORY);
    } catch (const FileSystemError&) {
        try {
            files_.removeFolder(parent_.get(), name_);
        } catch (const FileSystemError&) {
            // The open's error is the one to report.
        }
        throw;
    }
}

StagingFolder::~StagingFolder() {
    try {
        remove();
    } catch (const std::exception&) {
        // A staging folder that cannot be removed must not hide the outcome
        // of the export; its name marks it as ours.
    }
}

void StagingFolder::remove() {
    if (removed_) return;
    removeEntries(files_, folder_);
    folder_.close();
    files_.removeFolder(parent_.get(), name_);
    removed_ = true;
}

void StagingFolder::removeEntry(FileSystem& files, const FileDescriptor& parent, std::string_view name) {
    const auto status = files.statAt(parent.get(), name);
    if (!status) return;
    if (!S_ISDIR(status->st_mode)) {
        files.removeFile(parent.get(), name);
        return;
    }
    const FileDescriptor inner = files.openBeneath(parent.get(), name, O_RDONLY | O_DIRECTORY);
    removeEntries(files, inner);
    files.removeFolder(parent.get(), name);
}

} // namespace pelorin
