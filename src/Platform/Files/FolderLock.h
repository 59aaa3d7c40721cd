#pragma once
// An exclusive hold on a folder for as long as the object lives: flock
// (LOCK_EX | LOCK_NB) on a descriptor of the folder itself, so no lock file
// is left behind and the kernel lets go when the process ends, however it
// ends. Another open of the same folder (by another process, or by this one
// through a second FolderLock) is refused while the hold lasts. flock is
// local to one computer; a folder on a network share is only guarded
// against programs on the same computer.
//
// Moved, never copied. Not thread-safe as an object; the hold itself belongs
// to the process.

#include "Platform/Files/FileDescriptor.h"
#include "Platform/Files/FileSystem.h"

#include <filesystem>
#include <optional>

namespace pelorin {

class FolderLock {
public:
    /// Holds the existing folder at `folder` (absolute; its last component
    /// not a link). Nothing when another open of the folder holds it. Throws
    /// FileSystemError for every other failure (a missing folder, a folder
    /// that can be written but not read, which cannot be locked).
    static std::optional<FolderLock> tryAcquire(FileSystem& files, const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }

private:
    FolderLock(FileDescriptor descriptor, std::filesystem::path folder)
        : descriptor_(std::move(descriptor)), folder_(std::move(folder)) {}

    FileDescriptor descriptor_;
    std::filesystem::path folder_;
};

} // namespace pelorin
