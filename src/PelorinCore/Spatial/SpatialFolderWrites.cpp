#include "PelorinCore/Spatial/SpatialFolderWrites.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <thread>

namespace pelorin::spatial {

void sweepAndHoldForWriting(FileSystem& files, const FileDescriptor& folder) {
    bool alone = false;
    try {
        alone = files.tryLock(folder, LockKind::exclusive);
    } catch (const FileSystemError&) {
        return;  // no flock on this file system's folders: nothing swept, nothing held
    }
    if (alone) {
        try {
            sweepTemporaryFiles(files, folder.get());
        } catch (const FileSystemError&) {
            // A leftover that cannot go now waits for a later write; this
            // write does not depend on it.
        }
    }
    // Turning the exclusive lock shared is not atomic: another writer's sweep
    // may slip in between, and it holds the folder only for one listing, so
    // waiting it out here is short.
    while (!files.tryLock(folder, LockKind::shared)) std::this_thread::yield();
}

} // namespace pelorin::spatial
