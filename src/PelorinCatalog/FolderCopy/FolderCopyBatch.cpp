/*
 * Keeps finished items with a running byte total and the time of the first one, so that `due`
 * decides without walking the items. `take` hands the items over and resets all three under one
 * lock, so an item added afterwards starts a new batch. `makeDurable` works only on the vector it
 * is given, so its syncs never hold up `add`.
 */
#include "PelorinCatalog/FolderCopy/FolderCopyBatch.h"

#include "PelorinCatalog/Archives/FileSystemKind.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Files/FileWrites.h"

#include <fcntl.h>

namespace pelorin {

void FolderCopyBatch::add(Finished item, Date now) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) firstAt_ = now;
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
}

bool FolderCopyBatch::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

bool FolderCopyBatch::due(Date now) const {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    // `firstAt_` has a value here: `add` sets it with the first item, and `take` clears both
    // together.
    return items_.size() >= mostItems || bytes_ >= mostBytes || now.timeIntervalSince(*firstAt_) >= longestWait;
}

std::set<std::string> FolderCopyBatch::waiting() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> ids;
    for (const Finished& item : items_) ids.insert(item.job.assetID);
    return ids;
}

std::vector<FolderCopyBatch::Finished> FolderCopyBatch::take() {
    std::lock_guard lock(mutex_);
    std::vector<Finished> out = std::move(items_);
    // A moved-from vector has no promised content; clearing it makes it surely empty.
    items_.clear();
    bytes_ = 0;
    firstAt_.reset();
    return out;
}

void FolderCopyBatch::makeDurable(FileSystem& files, const std::filesystem::path& root,
                                  const std::vector<Finished>& items) {
    if (items.empty()) return;
    const FileDescriptor top = files.openFolder(root);
    if (syncsWholeVolume(files.fileSystemType(top))) {
        files.syncFileSystem(top);
        return;
    }
    std::set<std::string> written, folders;
    for (const Finished& item : items) {
        written.insert(item.files.begin(), item.files.end());
        // A folder made by this batch is an entry of its parent: every
        // folder up to the root is synced.
        for (std::string folder : item.folders) {
            // "a/b/c" adds "a/b/c", "a/b", "a" and "", the root. A folder already in the set ends
            // the climb, since its parents went in with it.
            while (folders.insert(folder).second && !folder.empty()) {
                const std::size_t slash = folder.rfind('/');
                folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
            }
        }
    }
    for (const std::string& path : written) files.sync(files.openBeneath(top.get(), path, O_RDONLY));
    for (const std::string& folder : folders) {
        if (folder.empty()) syncFolder(files, top);
        else syncFolder(files, files.openBeneath(top.get(), folder, O_RDONLY | O_DIRECTORY));
    }
}

} // namespace pelorin
