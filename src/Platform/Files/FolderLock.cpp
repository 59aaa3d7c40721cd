/*
 * Opens the folder first and locks that same descriptor, which then moves into the returned object
 * to keep the hold.
 */
#include "Platform/Files/FolderLock.h"

namespace pelorin {

std::optional<FolderLock> FolderLock::tryAcquire(FileSystem& files, const std::filesystem::path& folder) {
    FileDescriptor descriptor = files.openFolder(folder);
    if (!files.tryLock(descriptor, LockKind::exclusive)) return std::nullopt;
    return FolderLock(std::move(descriptor), folder);
}

} // namespace pelorin
