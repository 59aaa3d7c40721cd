// The lease: opening, locking and proving the root, and ending the lease.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/FileSystemKind.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

/// The leases this process holds, by the root's device and inode: a second
/// lease on a root conflicts here before any file lock is asked, whatever the
/// file system makes of two locks of one process. Process-wide by nature,
/// like the locks it stands beside.
class LeaseRegistry {
public:
    static LeaseRegistry& shared() {
        static LeaseRegistry registry;
        return registry;
    }
    bool acquire(dev_t device, ino_t inode, bool shared) {
        std::lock_guard lock(mutex_);
        Holders& h = holders_[{device, inode}];
        if (h.exclusive || (!shared && h.readers > 0)) return false;
        if (shared) ++h.readers;
        else h.exclusive = true;
        return true;
    }
    void release(dev_t device, ino_t inode, bool shared) {
        std::lock_guard lock(mutex_);
        const auto it = holders_.find({device, inode});
        if (it == holders_.end()) return;
        if (shared) --it->second.readers;
        else it->second.exclusive = false;
        if (!it->second.exclusive && it->second.readers == 0) holders_.erase(it);
    }

private:
    struct Holders {
        bool exclusive = false;
        int readers = 0;
    };
    std::mutex mutex_;
    std::map<std::pair<dev_t, ino_t>, Holders> holders_;  // guarded by mutex_
};

} // namespace

void ArchiveWriter::fail(Kind kind) { archive_writing::fail(kind); }

ArchiveWriter::ArchiveWriter(const ArchiveRoot& root, bool shared, const ArchiveRoot::Access& access,
                             Options options)
    : root_(root), access_(access), files_(access.files), options_(std::move(options)), shared_(shared) {
    location_ = root_.resolve(access_);
    FileDescriptor folder;
    struct stat info {};
    try {
        folder = files_.openFolder(location_);
        info = files_.status(folder);
    } catch (const FileSystemError&) {
        fail(Kind::rootChanged);
    }
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (!LeaseRegistry::shared().acquire(device_, inode_, shared_)) fail(Kind::writerBusy);
    std::lock_guard lock(mutex_);
    registered_ = true;
    descriptor_ = std::move(folder);
    try {
        const LockKind kind = shared_ ? LockKind::shared : LockKind::exclusive;
        bool locked = false;
        if (isNetworkFileSystemType(files_.fileSystemType(descriptor_))) {
            // A share that refuses the lock file fails with its own error:
            // "busy" would send the user waiting for a writer that is not there.
            networkLock_ = openNetworkLockLocked();
            locked = !networkLock_ || files_.tryLockRecord(networkLock_, kind);
        } else {
            try {
                locked = files_.tryLock(descriptor_, kind);
            } catch (const FileSystemError&) {
                locked = false;
            }
        }
        if (!locked) fail(Kind::writerBusy);
        // The whole proof once more, now that the folder is held: the folder
        // at the bookmark's place, on the registered file system, is the one
        // locked. Later proofs rely on it.
        const fs::path location = root_.resolve(access_);
        struct stat found {};
        try {
            found = files_.status(files_.openFolder(location));
        } catch (const FileSystemError&) {
            fail(Kind::rootChanged);
        }
        if (found.st_dev != device_ || found.st_ino != inode_) fail(Kind::rootChanged);
        validateLocked();
        // A registration killed while it wrote the identity marker left its
        // temporary file in the root, where nothing is published later.
        if (!shared_ && swept_.insert("").second) {
            try {
                sweepTemporaryFiles(files_, descriptor_.get());
            } catch (const FileSystemError&) {
                // Housekeeping only: a root that cannot be listed fails the
                // lease's own operations soon enough.
            }
        }
    } catch (...) {
        endLocked();
        throw;
    }
}

FileDescriptor ArchiveWriter::openNetworkLockLocked() {
    // A reader only reads the lock file (a read lock needs no more), so a
    // share mounted read-only, or one this user may only read, stays readable.
    if (shared_) {
        try {
            return files_.openBeneath(descriptor_.get(), networkLockPath, O_RDONLY);
        } catch (const FileSystemError& e) {
            if (e.code() != ENOENT) throw;
        }
    }
    try {
        makeFolders(files_, descriptor_.get(), ArchivePath::privateFolder, folderMode);
        try {
            files_.createExclusive(descriptor_.get(), networkLockPath, 0600);
        } catch (const FileSystemError& e) {
            if (e.code() != EEXIST) throw;
        }
    } catch (const FileSystemError& e) {
        // No lock file, and none can be made on a read-only share: no writer
        // can write there either, so a reader needs no lock.
        if (shared_ && e.code() == EROFS) return FileDescriptor();
        throw;
    }
    return files_.openBeneath(descriptor_.get(), networkLockPath, shared_ ? O_RDONLY : O_RDWR);
}

ArchiveWriter::~ArchiveWriter() { end(); }

void ArchiveWriter::end() {
    std::lock_guard committing(commitMutex_);
    std::lock_guard lock(mutex_);
    endLocked();
}

void ArchiveWriter::endLocked() noexcept {
    discardPendingLocked();
    folders_.clear();
    ++folderGeneration_;
    folderReady_.notify_all();
    sizedFolders_.clear();
    provenRoot_.reset();
    batch_ = false;
    batchProven_ = false;
    readsProven_ = false;
    // Closing the last descriptor of the open file drops its lock.
    networkLock_.close();
    descriptor_.close();
    if (registered_) LeaseRegistry::shared().release(device_, inode_, shared_);
    registered_ = false;
}

void ArchiveWriter::validate() {
    std::lock_guard lock(mutex_);
    validateLocked();
}

void ArchiveWriter::validateLocked(bool reading) {
    if (!descriptor_) fail(Kind::rootChanged);
    // Proven reads are vouched for by the full proofs at their beginning
    // and end; between those, asking the held root for its status before
    // and after each of thousands of small files proved nothing more than
    // the files' own opens and reads.
    if (reading && readsProven_ && !batch_) return;
    struct stat held {};
    try {
        held = files_.status(descriptor_);
    } catch (const FileSystemError&) {
        fail(Kind::rootChanged);
    }
    // Within a batch the full proof is made at its first operation and
    // around each commit, before anything is named and before the caller
    // records what it named; between those the held root answering is
    // enough, so a batch of small files is not dominated by proofs.
    if (batch_ && batchProven_) return;
    if (reading && readsProven_) return;
    // The full proof (file system identifier included) was made when the
    // lease opened this very folder, which it holds open since.
    root_.proveHeld(access_, held);
    if (batch_) batchProven_ = true;
}

FileDescriptor ArchiveWriter::openFolderLocked(const std::string& folder) {
    if (folder.empty()) return files_.duplicate(descriptor_);
    return files_.openBeneath(descriptor_.get(), folder, O_RDONLY | O_DIRECTORY);
}

FileDescriptor ArchiveWriter::duplicateRootDescriptor() {
    std::lock_guard lock(mutex_);
    stopCheck();
    validateLocked();
    return files_.duplicate(descriptor_);
}

void ArchiveWriter::ignoreStop(bool ignore) { ignoreStop_ = ignore; }

void ArchiveWriter::ignoreStopOn(std::thread::id keeping) { keepingThread_ = keeping; }

void ArchiveWriter::stopCheck() const {
    if (ignoreStop_ || keepingThread_.load() == std::this_thread::get_id()) return;
    throwIfCancelled(options_.stop);
}

void ArchiveWriter::proveInFull(const FileDescriptor& root) const {
    struct stat held {};
    try {
        held = files_.status(root);
    } catch (const FileSystemError&) {
        fail(Kind::rootChanged);
    }
    root_.proveHeld(access_, held);
}

} // namespace pelorin
