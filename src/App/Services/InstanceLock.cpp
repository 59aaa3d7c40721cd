#include "App/Services/InstanceLock.h"

#include "Platform/Files/FileWrites.h"

namespace pelorin {

InstanceLock InstanceLock::acquire(FileSystem& files, const std::filesystem::path& appFolder) {
    // Made first, then opened again by the lock: the lock needs a readable
    // descriptor of its own.
    (void)openOrMakeFolder(files, appFolder, 0700);
    auto lock = FolderLock::tryAcquire(files, appFolder);
    if (!lock) throw AnotherInstanceError();
    return InstanceLock(std::move(*lock));
}

} // namespace pelorin
