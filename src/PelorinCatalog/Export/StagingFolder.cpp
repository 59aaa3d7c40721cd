/*
 * Creates a private folder beneath a parent held open, numbers the names of files staged in it,
 * and takes it all down again. Files handed over for removal pass through a mutex-guarded queue to
 * one thread, started on the first handover. Final removal drains that queue and joins the thread
 * before it empties the folder.
 */
#include "PelorinCatalog/Export/StagingFolder.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <fcntl.h>
#include <string>

namespace pelorin {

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
        // No destructor runs for an object whose constructor throws, so the folder just made is
        // removed here by name.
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

void StagingFolder::removeLater(std::string name) {
    {
        std::lock_guard lock(removalMutex_);
        // With 64 names waiting, or once removalsEnd_ is set, the caller removes the file itself
        // below, after the lock is released.
        if (!removalsEnd_ && waitingRemovals_.size() < maxWaitingRemovals) {
            if (!remover_.joinable()) remover_ = std::thread([this] { removeWaiting(); });
            waitingRemovals_.push_back(std::move(name));
            removalWanted_.notify_one();
            return;
        }
    }
    try {
        files_.removeFile(folder_.get(), name);
    } catch (const std::exception&) {
    }
}

void StagingFolder::removeWaiting() {
    std::unique_lock lock(removalMutex_);
    for (;;) {
        removalWanted_.wait(lock, [this] { return removalsEnd_ || !waitingRemovals_.empty(); });
        // An empty queue here means removalsEnd_ is set; names still waiting at that point are
        // removed first.
        if (waitingRemovals_.empty()) return;
        const std::string name = std::move(waitingRemovals_.front());
        waitingRemovals_.pop_front();
        // Released during the disk work so that other threads can go on queueing.
        lock.unlock();
        try {
            // On a disk that frees blocks synchronously (discard) this is
            // the wait the threads handing files over are spared.
            files_.removeFile(folder_.get(), name);
        } catch (const std::exception&) {
        }
        lock.lock();
    }
}

void StagingFolder::endRemovals() noexcept {
    std::thread remover;
    {
        std::lock_guard lock(removalMutex_);
        removalsEnd_ = true;
        // Moved out under the lock but joined without it, since removeWaiting needs the lock to
        // finish.
        remover = std::move(remover_);
    }
    removalWanted_.notify_one();
    if (remover.joinable()) remover.join();
}

std::string StagingFolder::uniqueName(std::string_view base) {
    // Relaxed order is enough: only the number's uniqueness matters. The first "resource.jpg"
    // becomes "0-resource.jpg".
    return std::to_string(names_.fetch_add(1, std::memory_order_relaxed)) + "-" + std::string(base);
}

void StagingFolder::remove() {
    if (removed_) return;
    // Must come first: the removal thread still uses folder_, which is closed below.
    endRemovals();
    removeFolderContents(files_, folder_);
    folder_.close();
    files_.removeFolder(parent_.get(), name_);
    removed_ = true;
}

void StagingFolder::removeEntry(FileSystem& files, const FileDescriptor& parent, std::string_view name) {
    removeTree(files, parent.get(), name);
}

} // namespace pelorin
