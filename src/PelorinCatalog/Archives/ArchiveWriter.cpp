#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Archives/FileSystemKind.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/PipelinedSha256.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <fcntl.h>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

using Kind = ArchiveIdentityError::Kind;

/// Pieces from this size on are hashed beside the write rather than after it.
constexpr size_t parallelHashBytes = 256 * 1024;

[[noreturn]] void fail(Kind kind) { throw ArchiveIdentityError(kind); }

/// Opens `name` in `folder` without following a link or blocking on a FIFO
/// and fills `atOpen`; anything but a regular file is refused.
/// `file` when it is a regular file, with its status in `atOpen`.
FileDescriptor requireRegularFile(FileSystem& files, FileDescriptor file, struct stat& atOpen) {
    try {
        atOpen = files.status(file);
    } catch (const FileSystemError&) {
        fail(Kind::invalidIdentity);
    }
    if (!S_ISREG(atOpen.st_mode)) fail(Kind::invalidIdentity);
    return file;
}

FileDescriptor openRegularFile(FileSystem& files, int folder, const std::string& name, struct stat& atOpen) {
    return requireRegularFile(files, files.openBeneath(folder, name, O_RDONLY | O_NONBLOCK), atOpen);
}

/// The buffer a file of `size` bytes is read through: the whole file and a
/// byte more (the read that finds its end), at most the copy buffer. Left
/// unfilled, as every byte used is read first: a megabyte zeroed for each
/// small file cost more than hashing it.
class SizedReadBuffer {
public:
    explicit SizedReadBuffer(int64_t size)
        : size_(static_cast<std::size_t>(std::clamp<int64_t>(size, 0, ArchiveWriter::copyBufferBytes - 1) + 1)),
          bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size_)) {}
    std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
    const std::uint8_t* data() const { return bytes_.get(); }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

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

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// The file read through `file` is still the one named `name` in `folder`,
/// with the size it had when opened and `total` bytes read, and unchanged.
void requireUnchanged(FileSystem& files, const FileDescriptor& file, int folder, std::string_view name,
                      const struct stat& atOpen, int64_t total, bool statusTimeToo) {
    struct stat now {};
    std::optional<struct stat> named;
    try {
        now = files.status(file);
        named = files.statAt(folder, name);
    } catch (const FileSystemError&) {
        fail(Kind::rootChanged);
    }
    if (!named || !sameFile(now, *named) || !sameFile(now, atOpen) || total != atOpen.st_size ||
        total != now.st_size || !sameTime(now.st_mtim, atOpen.st_mtim) ||
        (statusTimeToo && !sameTime(now.st_ctim, atOpen.st_ctim)))
        fail(Kind::rootChanged);
}

/// Reads a file to be copied piece by piece, and at its end requires it to
/// be the file it was when opened: a copy of a file changed mid-read is
/// refused rather than published.
class SourceReader {
public:
    SourceReader(FileSystem& files, const fs::path& source)
        : files_(files), owned_(files.openFolder(source.parent_path())), folder_(owned_.get()),
          name_(source.filename().string()), file_(openRegularFile(files, folder_, name_, atOpen_)),
          buffer_(atOpen_.st_size) {}
    /// The file `name` directly in the open `folder`, which the caller keeps open.
    SourceReader(FileSystem& files, int folder, std::string_view name)
        : files_(files), folder_(folder), name_(name), file_(openRegularFile(files, folder_, name_, atOpen_)),
          buffer_(atOpen_.st_size) {}
    /// The same file already open as `opened`.
    SourceReader(FileSystem& files, int folder, std::string_view name, FileDescriptor opened)
        : files_(files), folder_(folder), name_(name), file_(requireRegularFile(files, std::move(opened), atOpen_)),
          buffer_(atOpen_.st_size) {}

    std::optional<std::span<const uint8_t>> next() {
        // A short read is the end of the file, so the call after it asks
        // for nothing more.
        const size_t got = atEnd_ ? 0 : files_.read(file_, buffer_.span());
        atEnd_ = got < buffer_.span().size();
        if (got > 0) {
            total_ += static_cast<int64_t>(got);
            return std::span<const uint8_t>(buffer_.data(), got);
        }
        requireUnchanged(files_, file_, folder_, name_, atOpen_, total_, true);
        return std::nullopt;
    }

private:
    FileSystem& files_;
    FileDescriptor owned_; // the folder, when opened here
    int folder_;
    std::string name_;
    struct stat atOpen_ {};
    FileDescriptor file_;
    SizedReadBuffer buffer_;
    int64_t total_ = 0;
    bool atEnd_ = false;
};

/// Writes what `next` yields to a file and hashes it on the way: large
/// pieces on a thread of its own while this one writes them, small files
/// never starting one.
class HashedWrite {
public:
    HashedWrite(FileSystem& files, const ArchiveWriter::NextBytes& next, std::function<void()> check)
        : files_(files), next_(next), check_(std::move(check)) {}

    void operator()(const FileDescriptor& file) {
        while (const auto bytes = next_()) {
            check_();
            if (!pipeline_ && bytes->size() >= parallelHashBytes) pipeline_.emplace(std::move(hash_));
            if (pipeline_) {
                // The bytes stay valid until `next` is called again, after
                // the hash of them is done.
                pipeline_->hash(*bytes);
                try {
                    files_.write(file, *bytes);
                } catch (...) {
                    pipeline_->wait();
                    throw;
                }
                pipeline_->wait();
            } else {
                files_.write(file, *bytes);
                hash_.update(*bytes);
            }
            total_ += static_cast<int64_t>(bytes->size());
            check_();
        }
    }
    int64_t total() const { return total_; }
    std::string finishHex() { return pipeline_ ? pipeline_->finishHex() : hash_.finishHex(); }

private:
    FileSystem& files_;
    const ArchiveWriter::NextBytes& next_;
    std::function<void()> check_;
    crypto::Sha256 hash_;
    std::optional<crypto::PipelinedSha256> pipeline_;
    int64_t total_ = 0;
};

void removeQuietly(FileSystem& files, int folder, const std::string& name) noexcept {
    try {
        files.removeFile(folder, name);
    } catch (...) {
        // Left for the sweep: its name marks it as ours.
    }
}

/// A folder opened for path operations only, or on a file system without
/// folder metadata to sync, cannot be synced; that is no failure.
void syncFolder(FileSystem& files, const FileDescriptor& folder) {
    try {
        files.sync(folder);
    } catch (const FileSystemError& e) {
        if (e.code() != EBADF && e.code() != EINVAL) throw;
    }
}

} // namespace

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

void ArchiveWriter::beginProvenReads() {
    std::lock_guard lock(mutex_);
    validateLocked();
    provenRoot_ = std::make_shared<const FileDescriptor>(files_.duplicate(descriptor_));
    sizedProofFailed_ = false;
    readsProven_ = true;
}

void ArchiveWriter::endProvenReads() {
    std::lock_guard lock(mutex_);
    readsProven_ = false;
    provenRoot_.reset();
    const bool failedBefore = std::exchange(sizedProofFailed_, false);
    validateLocked();
    proveSizedFoldersLocked();
    if (failedBefore) fail(Kind::rootChanged);
}

bool ArchiveWriter::stillSizedFolder(const FileDescriptor& root, const std::string& path, const FileDescriptor& held) {
    struct stat now {};
    try {
        now = files_.status(path.empty() ? files_.duplicate(root)
                                         : files_.openBeneath(root.get(), path, O_RDONLY | O_DIRECTORY));
    } catch (const FileSystemError&) {
        return false;
    }
    const struct stat then = files_.status(held);
    return now.st_dev == then.st_dev && now.st_ino == then.st_ino;
}

void ArchiveWriter::proveSizedFoldersLocked() {
    // Held open, a folder answers even after it was moved elsewhere or
    // replaced: each must still be the folder its path names beneath the
    // proven root (the walk following no link), or what was sized in it
    // can't be trusted.
    //
    // A folder a call is still sizing a file in (without the lock) may be
    // sized in after this proof: it stays held, so that the closing proof
    // covers that size too, also when this one fails.
    auto held = std::exchange(sizedFolders_, {});
    const auto keepInUse = [&](std::string path, std::shared_ptr<const FileDescriptor>& folder) {
        if (folder && folder.use_count() > 1) sizedFolders_.emplace(std::move(path), std::move(folder));
    };
    try {
        for (auto& [path, folder] : held) {
            if (!stillSizedFolder(descriptor_, path, *folder)) fail(Kind::rootChanged);
            keepInUse(path, folder);
        }
    } catch (...) {
        for (auto& [path, folder] : held) keepInUse(path, folder);
        throw;
    }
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

std::size_t ArchiveWriter::makeFolderDurable(std::string_view relativeFolder) {
    std::lock_guard lock(mutex_);
    if (shared_) fail(Kind::readOnlyLease);
    stopCheck();
    validateLocked();
    // Checked as the folder of a file to be written there.
    const std::string folder = ArchivePath::forWriting(std::string(relativeFolder) + "/x").folder();
    std::size_t made = 0;
    try {
        bool last = false;
        makeFolderLocked(folder, last, &made);
        // Where the batch's commit syncs the whole drive, the new names are
        // synced that way, now rather than at the commit.
        if (made > 0 && batch_ && wholeVolumeSync_) files_.syncFileSystem(descriptor_);
    } catch (const FileSystemError& e) {
        if (e.isDriveFull()) throw NativeStorageError::insufficientSpace(options_.destinationName);
        throw;
    }
    validateLocked();
    return made;
}

std::size_t ArchiveWriter::sweepTreeLocked(const FileDescriptor& folder) {
    std::size_t removed = sweepTemporaryFiles(files_, folder.get());
    for (const DirectoryEntry& entry : files_.list(folder.get())) {
        stopCheck();
        if (entry.type != DirectoryEntry::Type::folder) {
            if (entry.type != DirectoryEntry::Type::unknown) continue;
            const auto st = files_.statAt(folder.get(), entry.name);
            if (!st || !S_ISDIR(st->st_mode)) continue;
        }
        removed += sweepTreeLocked(files_.openBeneath(folder.get(), entry.name, O_RDONLY | O_DIRECTORY));
    }
    return removed;
}

std::size_t ArchiveWriter::removeAllBut(std::string_view relativeFolder, const std::set<std::string>& keep) {
    std::lock_guard lock(mutex_);
    // Checked as the folder of a file to be written there.
    const ArchivePath path = ArchivePath::forWriting(std::string(relativeFolder) + "/x");
    const std::optional<FileDescriptor> folder = openTreeLocked(path);
    if (!folder) return 0;
    bool emptied = false;
    const std::size_t removed = removeTreeLocked(*folder, path.folder(), keep, emptied);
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

FileDescriptor ArchiveWriter::duplicateRootDescriptor() {
    std::lock_guard lock(mutex_);
    stopCheck();
    validateLocked();
    return files_.duplicate(descriptor_);
}

ArchiveWriter::Published ArchiveWriter::publish(std::string_view relativePath, ExistingFilePolicy policy,
                                                const NextBytes& next) {
    std::unique_lock lock(mutex_);
    if (shared_) fail(Kind::readOnlyLease);
    try {
        return publishLocked(lock, relativePath, policy, next);
    } catch (const FileSystemError& e) {
        if (e.isDriveFull()) throw NativeStorageError::insufficientSpace(options_.destinationName);
        throw;
    }
}

ArchiveWriter::Published ArchiveWriter::publishLocked(std::unique_lock<std::mutex>& lock,
                                                      std::string_view relativePath, ExistingFilePolicy policy,
                                                      const NextBytes& next) {
    stopCheck();
    validateLocked();
    const ArchivePath path = ArchivePath::forWriting(relativePath);
    const std::string folderPath = path.folder();
    const std::shared_ptr<FileDescriptor> held = folderLocked(lock, folderPath, true);
    const int folder = held->get();
    // A taken name is published whole at once, so whatever it decides
    // (reuse, or EEXIST) is known to the caller now rather than at the commit.
    if (batch_ && !files_.statAt(folder, path.name))
        return publishDeferredLocked(folderPath, held, path.name, policy, next);

    HashedWrite write(files_, next, [this] { stopCheck(); });
    const auto beforeNaming = [&] {
        stopCheck();
        validateLocked();
    };
    try {
        publishNewFile(files_, access_.identifiers, folder, path.name, std::ref(write), beforeNaming);
    } catch (const FileSystemError& e) {
        if (e.code() != EEXIST || policy != ExistingFilePolicy::reuseIfIdentical) throw;
        const std::string digest = write.finishHex();
        const Published existing = digestLocked(folder, path.name);
        if (existing.byteSize != write.total() || existing.sha256 != digest) throw;
        stopCheck();
        validateLocked();
        return existing;
    }
    validateLocked();
    return Published{write.total(), write.finishHex()};
}

ArchiveWriter::Published ArchiveWriter::publishDeferredLocked(const std::string& folderPath,
                                                              const std::shared_ptr<FileDescriptor>& descriptor,
                                                              const std::string& name, ExistingFilePolicy policy,
                                                              const NextBytes& next) {
    const int folder = descriptor->get();
    HashedWrite write(files_, next, [this] { stopCheck(); });
    FileDescriptor file;
    const std::string temporary = writeTemporaryFile(files_, access_.identifiers, folder, name, std::ref(write), file);
    const Published published{write.total(), write.finishHex()};
    if (wholeVolumeSync_) {
        // Synced with the whole drive at the commit: nothing to keep open.
        if (const int error = file.close(); error != 0) {
            removeQuietly(files_, folder, temporary);
            throw FileSystemError("close", temporary, error);
        }
    }
    pending_.push_back(Pending{folderPath, descriptor, name, temporary, std::move(file), policy, published});
    return published;
}

ArchiveWriter::Prepared::Prepared(Prepared&& other) noexcept
    : files_(other.files_), folder_(std::move(other.folder_)), relativePath_(std::move(other.relativePath_)),
      folderPath_(std::move(other.folderPath_)), name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})), file_(std::move(other.file_)),
      published_(std::move(other.published_)), batch_(other.batch_), nameFree_(other.nameFree_) {}

ArchiveWriter::Prepared& ArchiveWriter::Prepared::operator=(Prepared&& other) noexcept {
    if (this == &other) return *this;
    discard();
    files_ = other.files_;
    folder_ = std::move(other.folder_);
    relativePath_ = std::move(other.relativePath_);
    folderPath_ = std::move(other.folderPath_);
    name_ = std::move(other.name_);
    temporary_ = std::exchange(other.temporary_, {});
    file_ = std::move(other.file_);
    published_ = std::move(other.published_);
    batch_ = other.batch_;
    nameFree_ = other.nameFree_;
    return *this;
}

ArchiveWriter::Prepared::~Prepared() { discard(); }

void ArchiveWriter::Prepared::discard() noexcept {
    file_.close();
    if (temporary_.empty() || !files_ || !folder_) return;
    removeQuietly(*files_, folder_->get(), temporary_);
    temporary_.clear();
}

ArchiveWriter::Prepared ArchiveWriter::prepare(std::string_view relativePath, const NextBytes& next,
                                               std::stop_token stop) {
    Prepared prepared;
    prepared.files_ = &files_;
    prepared.relativePath_ = std::string(relativePath);
    bool closeWhenWritten = false;
    const auto check = [this, &stop] {
        throwIfCancelled(stop);
        stopCheck();
    };
    try {
        {
            std::unique_lock lock(mutex_);
            if (shared_) fail(Kind::readOnlyLease);
            if (!batch_) throw std::logic_error("Bytes were prepared for an archive outside a batch.");
            check();
            validateLocked();
            const ArchivePath path = ArchivePath::forWriting(relativePath);
            prepared.folderPath_ = path.folder();
            prepared.name_ = path.name;
            // Other threads' folders are made meanwhile; a thread needing
            // this one waits for it alone.
            prepared.folder_ = batchFolder(lock, prepared.folderPath_, true);
            prepared.batch_ = batchNumber_;
            closeWhenWritten = wholeVolumeSync_;
        }
        // The batch's folder stays open while this holds it, whatever the
        // lease does meanwhile; the temporary name is this file's alone.
        HashedWrite write(files_, next, check);
        prepared.temporary_ = writeTemporaryFile(files_, access_.identifiers, prepared.folder_->get(), prepared.name_,
                                                 std::ref(write), prepared.file_);
        prepared.published_ = Published{write.total(), write.finishHex()};
        // The disk starts on the bytes now, while other files are written,
        // rather than all at once when the commit syncs: the commit, and the
        // catalog syncs that wait on the same journal, then wait for little.
        files_.startWriteback(prepared.file_, 0, 0);
        // Only this lease's commits give names beneath the root, so a name
        // free now is still free at the publish unless the batch names it
        // twice (its commit then decides, see publishPrepared). Asked here,
        // on the preparing thread, it costs the publishes in order nothing;
        // a name taken, or an answer not had, is asked again there.
        try {
            prepared.nameFree_ = !files_.statAt(prepared.folder_->get(), prepared.name_);
        } catch (const FileSystemError&) {
        }
        if (closeWhenWritten) {
            // Synced with the whole drive at the commit: nothing to keep open.
            if (const int error = prepared.file_.close(); error != 0)
                throw FileSystemError("close", prepared.temporary_, error);
        }
    } catch (const FileSystemError& e) {
        if (e.isDriveFull()) throw NativeStorageError::insufficientSpace(options_.destinationName);
        throw;
    }
    return prepared;
}

ArchiveWriter::Prepared ArchiveWriter::prepareCopy(const fs::path& source, std::string_view relativePath,
                                                   std::stop_token stop) {
    if (!source.is_absolute() || !source.has_filename()) fail(Kind::invalidIdentity);
    if (shared_) fail(Kind::readOnlyLease);
    throwIfCancelled(stop);
    SourceReader reader(files_, source);
    return prepare(relativePath, [&] { return reader.next(); }, stop);
}

ArchiveWriter::Prepared ArchiveWriter::prepareCopy(const FileDescriptor& sourceFolder, std::string_view name,
                                                   std::string_view relativePath, std::stop_token stop) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        fail(Kind::invalidIdentity);
    if (shared_) fail(Kind::readOnlyLease);
    throwIfCancelled(stop);
    SourceReader reader(files_, sourceFolder.get(), name);
    return prepare(relativePath, [&] { return reader.next(); }, stop);
}

ArchiveWriter::Prepared ArchiveWriter::prepareCopy(const FileDescriptor& sourceFolder, std::string_view name,
                                                   FileDescriptor opened, std::string_view relativePath,
                                                   std::stop_token stop) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        fail(Kind::invalidIdentity);
    if (shared_) fail(Kind::readOnlyLease);
    throwIfCancelled(stop);
    SourceReader reader(files_, sourceFolder.get(), name, std::move(opened));
    return prepare(relativePath, [&] { return reader.next(); }, stop);
}

ArchiveWriter::Published ArchiveWriter::publishPrepared(Prepared prepared, ExistingFilePolicy policy) {
    // Whether the name is free is asked outside the lease's lock, through
    // the folder the prepared file holds: names are given by commits, which
    // run outside that lock too, so holding it would decide nothing more.
    std::optional<bool> free;
    std::exception_ptr unknown;
    if (prepared.nameFree_) {
        free = true;
    } else if (prepared.folder_ && !prepared.temporary_.empty()) {
        try {
            free = !files_.statAt(prepared.folder_->get(), prepared.name_);
        } catch (...) {
            unknown = std::current_exception();
        }
    }
    std::lock_guard lock(mutex_);
    if (shared_) fail(Kind::readOnlyLease);
    if (!batch_ || prepared.batch_ != batchNumber_ || prepared.temporary_.empty() || !prepared.folder_)
        throw std::logic_error("Bytes prepared for another archive batch were published.");
    stopCheck();
    // A free name only joins the commit, which proves the root in full
    // before it names anything: a proven batch asks nothing more of the disk.
    if (!descriptor_) fail(Kind::rootChanged);
    if (!*free || unknown || !batchProven_) validateLocked();
    if (unknown) std::rethrow_exception(unknown);
    if (*free) {
        pending_.push_back(Pending{prepared.folderPath_, prepared.folder_, prepared.name_,
                                   std::exchange(prepared.temporary_, {}), std::move(prepared.file_), policy,
                                   prepared.published_});
        return prepared.published_;
    }
    // A taken name is decided now, as `publish` decides it.
    prepared.discard();
    if (policy != ExistingFilePolicy::reuseIfIdentical)
        throw FileSystemError("publish", prepared.relativePath_, EEXIST);
    const Published existing = digestLocked(prepared.folder_->get(), prepared.name_);
    if (!(existing == prepared.published_)) throw FileSystemError("publish", prepared.relativePath_, EEXIST);
    stopCheck();
    validateLocked();
    return existing;
}

void ArchiveWriter::beginBatch() {
    std::lock_guard lock(mutex_);
    if (batch_) throw std::logic_error("An archive batch was begun inside another.");
    if (shared_) fail(Kind::readOnlyLease);
    if (!descriptor_) fail(Kind::rootChanged);
    wholeVolumeSync_ = syncsWholeVolume(files_.fileSystemType(descriptor_));
    auto root = std::make_shared<HeldFolder>();
    root->descriptor = std::make_shared<FileDescriptor>(files_.duplicate(descriptor_));
    root->busy = false;
    root->readable = true;
    folders_.clear();
    folders_.emplace("", std::move(root));
    batch_ = true;
    ++batchNumber_;
}

std::size_t ArchiveWriter::uncommitted() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void ArchiveWriter::ignoreStop(bool ignore) { ignoreStop_ = ignore; }

void ArchiveWriter::ignoreStopOn(std::thread::id keeping) { keepingThread_ = keeping; }

void ArchiveWriter::stopCheck() const {
    if (ignoreStop_ || keepingThread_.load() == std::this_thread::get_id()) return;
    throwIfCancelled(options_.stop);
}

ArchiveWriter::Committed ArchiveWriter::commitBatch() {
    // The syncs and names below run outside the lease's lock, so that the
    // files of the next commit are written and prepared meanwhile; a second
    // commit, and the end of the batch or lease, wait for this one.
    std::lock_guard committing(commitMutex_);
    Committed out;
    std::vector<Pending> pending;
    // Those of `pending`, each once: a folder the batch let go and opened
    // again is a second descriptor of it.
    std::vector<std::pair<const FileDescriptor*, const std::string*>> folders;
    bool wholeVolume = false;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return out;
        pending = std::move(pending_);
        pending_.clear();
        wholeVolume = wholeVolumeSync_;
        std::set<const FileDescriptor*> seen;
        for (const Pending& p : pending)
            if (seen.insert(p.descriptor.get()).second) folders.emplace_back(p.descriptor.get(), &p.folder);
    }
    const auto spaceAware = [this](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const FileSystemError& e) {
            if (e.isDriveFull()) return std::make_exception_ptr(NativeStorageError::insufficientSpace(options_.destinationName));
        } catch (...) {
        }
        return error;
    };
    // The root is closed only by the end of the lease, which waits for this
    // commit: it may be used here without the lease's lock.
    const FileDescriptor& root = descriptor_;
    std::size_t named = 0;
    try {
        proveInFull(root);
        // The folders this commit names files in are still the ones at
        // their paths. Folders of earlier commits were checked by theirs:
        // looking at every folder the batch holds would make a long batch
        // of one folder per file cost more with every commit.
        for (const auto& [folder, path] : folders) {
            if (path->empty()) continue;
            const std::optional<struct stat> found = files_.statAt(root.get(), *path);
            if (!found || !sameFile(*found, files_.status(*folder))) fail(Kind::rootChanged);
        }
        if (wholeVolume) files_.syncFileSystem(descriptor_);
        else
            for (Pending& p : pending) files_.sync(p.file);
        for (; named < pending.size(); ++named) {
            Pending& p = pending[named];
            p.file.close();
            try {
                nameTemporaryFile(files_, p.descriptor->get(), p.temporary, p.name);
            } catch (const FileSystemError& e) {
                if (e.code() != EEXIST || p.policy != ExistingFilePolicy::reuseIfIdentical) throw;
                std::lock_guard lock(mutex_);
                if (!(digestLocked(p.descriptor->get(), p.name) == p.published)) throw;
            }
        }
    } catch (...) {
        out.error = spaceAware(std::current_exception());
        for (std::size_t i = named; i < pending.size(); ++i) {
            pending[i].file.close();
            removeQuietly(files_, pending[i].descriptor->get(), pending[i].temporary);
        }
    }
    if (named == 0) return out;
    try {
        if (wholeVolume) {
            files_.syncFileSystem(descriptor_);
        } else {
            std::set<const FileDescriptor*> synced;
            for (std::size_t i = 0; i < named; ++i)
                if (synced.insert(pending[i].descriptor.get()).second) syncFolder(files_, *pending[i].descriptor);
        }
        proveInFull(root);
        out.named = named;
    } catch (...) {
        // Named, but not known to survive a crash: none counts.
        if (!out.error) out.error = spaceAware(std::current_exception());
    }
    return out;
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

void ArchiveWriter::endBatch() noexcept {
    std::lock_guard committing(commitMutex_);
    std::lock_guard lock(mutex_);
    discardPendingLocked();
    folders_.clear();
    ++folderGeneration_;
    folderReady_.notify_all();
    batch_ = false;
    batchProven_ = false;
}

void ArchiveWriter::discardPendingLocked() noexcept {
    for (Pending& p : pending_) {
        p.file.close();
        if (p.descriptor) removeQuietly(files_, p.descriptor->get(), p.temporary);
    }
    pending_.clear();
}

std::shared_ptr<FileDescriptor> ArchiveWriter::folderLocked(std::unique_lock<std::mutex>& lock,
                                                            const std::string& folder, bool create) {
    if (batch_) return batchFolder(lock, folder, create);
    bool made = false;
    auto opened = std::make_shared<FileDescriptor>(create ? makeFolderLocked(folder, made) : openFolderLocked(folder));
    // Made just now under the exclusive lease: nothing of ours is there.
    if (made) swept_.insert(folder);
    // Under the exclusive lease no write of ours can be running: whatever
    // temporary file is here was left by a publish that never finished.
    if (create && swept_.insert(folder).second) sweepTemporaryFiles(files_, opened->get());
    return opened;
}

std::shared_ptr<FileDescriptor> ArchiveWriter::batchFolder(std::unique_lock<std::mutex>& lock,
                                                           const std::string& folder, bool create) {
    const std::uint64_t generation = folderGeneration_;
    const auto requireSameBatch = [&] {
        if (generation != folderGeneration_ || !batch_)
            throw std::logic_error("An archive batch ended while one of its folders was opened.");
    };
    for (;;) {
        requireSameBatch();
        if (const auto held = folders_.find(folder);
            held != folders_.end() && !held->second->busy && held->second->readable) {
            const std::shared_ptr<HeldFolder> entry = held->second;
            entry->used = ++folderUses_;
            if (!create || !swept_.insert(folder).second) return entry->descriptor;
            // The first write into a folder opened for reading: no write of
            // ours runs there yet, and none starts before the sweep is done.
            entry->busy = true;
            lock.unlock();
            std::exception_ptr failed;
            try {
                sweepTemporaryFiles(files_, entry->descriptor->get());
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            entry->busy = false;
            folderReady_.notify_all();
            if (failed) std::rethrow_exception(failed);
            requireSameBatch();
            return entry->descriptor;
        }
        // The walk starts at the deepest folder of the way the batch holds;
        // one that another thread is making or opening is waited for, as
        // the rest of the way may be that thread's to make.
        std::size_t from = folder.size();
        std::shared_ptr<HeldFolder> start;
        bool wait = false;
        for (;;) {
            if (const auto held = folders_.find(folder.substr(0, from)); held != folders_.end()) {
                if (held->second->busy) {
                    wait = true;
                    break;
                }
                // The folder itself, held only to walk through, is opened again.
                if (from < folder.size()) {
                    start = held->second;
                    // A folder walked through is in use too, or the way up
                    // to a month's folders is let go and walked again.
                    start->used = ++folderUses_;
                    break;
                }
            }
            if (from == 0) break;
            const std::size_t slash = folder.rfind('/', from - 1);
            from = slash == std::string::npos ? 0 : slash;
        }
        if (wait) {
            folderReady_.wait(lock);
            continue;
        }
        if (!start) throw std::logic_error("An archive batch lost its root folder.");

        // Too many held: those used least recently are let go (closed
        // outside the lock; a prepared or pending file keeps its own).
        std::vector<std::shared_ptr<HeldFolder>> letGo;
        if (folders_.size() >= maxHeldFolders) {
            std::vector<std::pair<std::uint64_t, std::string>> idle;
            for (const auto& [path, entry] : folders_)
                if (!entry->busy && !path.empty()) idle.emplace_back(entry->used, path);
            std::sort(idle.begin(), idle.end());
            const std::size_t excess = folders_.size() - maxHeldFolders * 3 / 4;
            for (std::size_t i = 0; i < std::min(excess, idle.size()); ++i) {
                const auto held = folders_.find(idle[i].second);
                letGo.push_back(std::move(held->second));
                folders_.erase(held);
            }
        }
        // Each folder of the rest of the way is this thread's to make or
        // open: whoever else needs one of them waits for it.
        std::vector<std::pair<std::string, std::shared_ptr<HeldFolder>>> claims;
        for (std::size_t at = from == 0 ? 0 : from + 1;;) {
            const std::size_t slash = folder.find('/', at);
            const std::size_t end = slash == std::string::npos ? folder.size() : slash;
            auto entry = std::make_shared<HeldFolder>();
            folders_[folder.substr(0, end)] = entry;
            claims.emplace_back(folder.substr(0, end), std::move(entry));
            if (end == folder.size()) break;
            at = end + 1;
        }
        const bool sweep = create && swept_.insert(folder).second;
        const bool syncEachFolder = !wholeVolumeSync_;
        lock.unlock();
        letGo.clear();

        // Each step is one name in a held folder: never a link followed,
        // never a step outside the root. Where each made folder is synced
        // into the one above, the folders of the way are opened for reading
        // so that they can be synced; else for the walk only.
        std::vector<FileDescriptor> opened(claims.size());
        std::vector<bool> made(claims.size(), false);
        std::exception_ptr failed;
        try {
            std::size_t done = from == 0 ? 0 : from + 1; // where the next name begins
            const FileDescriptor* at = start->descriptor.get();
            const auto nameAt = [&](std::string_view relative, int flags) {
                try {
                    return files_.openBeneath(at->get(), relative, flags);
                } catch (const FileSystemError& e) {
                    if (create && (e.code() == ELOOP || e.code() == ENOTDIR))
                        throw FileSystemError("create the folder", folder.substr(0, done) + std::string(relative),
                                              ENOTDIR);
                    throw;
                }
            };
            if (!create) {
                opened.back() = nameAt(std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
            } else {
                bool tryRest = true;
                for (std::size_t i = 0;; ++i) {
                    const std::size_t slash = folder.find('/', done);
                    const std::size_t end = slash == std::string::npos ? folder.size() : slash;
                    const std::string name = folder.substr(done, end - done);
                    try {
                        files_.makeFolder(at->get(), name, folderMode);
                        made[i] = true;
                    } catch (const FileSystemError& e) {
                        if (e.code() != EEXIST) throw;
                    }
                    // A new folder's name lives in the folder above it: unless
                    // a commit syncs the whole drive, that folder is synced
                    // now, before anyone may put a file in the new one, or a
                    // power cut could take it, and the files a receipt names
                    // in it, away.
                    if (made[i] && syncEachFolder) syncFolder(files_, *at);
                    if (!made[i] && tryRest && end < folder.size()) {
                        // Already there: most likely the rest is too, and one open reaches it.
                        tryRest = false;
                        try {
                            opened.back() = nameAt(std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
                            break;
                        } catch (const FileSystemError& e) {
                            if (e.code() != ENOENT) throw;
                        }
                    }
                    const bool last = end == folder.size();
                    opened[i] = nameAt(name, (last || syncEachFolder ? O_RDONLY : O_PATH) | O_DIRECTORY);
                    if (last) break;
                    at = &opened[i];
                    done = end + 1;
                }
                if (sweep && !made.back()) sweepTemporaryFiles(files_, opened.back().get());
            }
        } catch (...) {
            failed = std::current_exception();
        }

        lock.lock();
        const bool current = generation == folderGeneration_;
        for (std::size_t i = 0; i < claims.size(); ++i) {
            auto& [path, entry] = claims[i];
            if (opened[i]) {
                // Kept even when a later step failed: it is the folder at its path.
                entry->descriptor = std::make_shared<FileDescriptor>(std::move(opened[i]));
                entry->readable = i + 1 == claims.size() || syncEachFolder;
                entry->used = ++folderUses_;
            } else if (current) {
                if (const auto held = folders_.find(path); held != folders_.end() && held->second == entry)
                    folders_.erase(held);
            }
            // Made just now under the exclusive lease: nothing of ours is there.
            if (made[i] && current) swept_.insert(path);
            entry->busy = false;
        }
        folderReady_.notify_all();
        if (failed) {
            if (sweep && current && !made.back()) swept_.erase(folder);
            std::rethrow_exception(failed);
        }
        requireSameBatch();
        return claims.back().second->descriptor;
    }
}

FileDescriptor ArchiveWriter::makeFolderLocked(const std::string& folder, bool& made, std::size_t* created) {
    made = false;
    if (folder.empty()) return openFolderLocked(folder);
    int at = descriptor_.get();
    std::size_t done = 0; // the length of the path's part already walked
    // Each step is one name in a held folder: never a link followed, never
    // a step outside the root.
    const auto nameAt = [&](int parent, std::string_view relative, int flags) {
        try {
            return files_.openBeneath(parent, relative, flags);
        } catch (const FileSystemError& e) {
            if (e.code() == ELOOP || e.code() == ENOTDIR)
                throw FileSystemError("create the folder", folder.substr(0, done) + std::string(relative), ENOTDIR);
            throw;
        }
    };
    std::vector<FileDescriptor> passed; // held only for the walk
    bool tryRest = true;
    for (;;) {
        const std::size_t slash = folder.find('/', done);
        const std::size_t end = slash == std::string::npos ? folder.size() : slash;
        const std::string name = folder.substr(done, end - done);
        try {
            files_.makeFolder(at, name, folderMode);
            made = true;
            if (created) ++*created;
        } catch (const FileSystemError& e) {
            if (e.code() != EEXIST) throw;
            made = false;
        }
        // A new folder's name lives in the folder above it: unless a commit
        // syncs the whole drive, that folder is synced now, or a power cut
        // could take the new folder, and the files a receipt names in it, away.
        if (made && !(batch_ && wholeVolumeSync_))
            syncFolder(files_, openFolderLocked(done == 0 ? std::string() : folder.substr(0, done - 1)));
        if (!made && tryRest && end < folder.size()) {
            // Already there: most likely the rest is too, and one open reaches it.
            tryRest = false;
            try {
                return nameAt(at, std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
            } catch (const FileSystemError& e) {
                if (e.code() != ENOENT) throw;
            }
        }
        if (end == folder.size()) return nameAt(at, name, O_RDONLY | O_DIRECTORY);
        FileDescriptor step = nameAt(at, name, O_PATH | O_DIRECTORY);
        at = step.get();
        done = end + 1;
        passed.push_back(std::move(step));
    }
}

void ArchiveWriter::write(std::span<const uint8_t> bytes, std::string_view relativePath) {
    write(bytes, relativePath, ExistingFilePolicy::refuse);
}

ArchiveWriter::Published ArchiveWriter::write(std::span<const uint8_t> bytes, std::string_view relativePath,
                                              ExistingFilePolicy policy) {
    bool given = false;
    return publish(relativePath, policy, [&]() -> std::optional<std::span<const uint8_t>> {
        if (given) return std::nullopt;
        given = true;
        return bytes;
    });
}

ArchiveWriter::Published ArchiveWriter::copyFile(const fs::path& source, std::string_view relativePath,
                                                 ExistingFilePolicy policy) {
    if (!source.is_absolute() || !source.has_filename()) fail(Kind::invalidIdentity);
    stopCheck();
    SourceReader reader(files_, source);
    return publish(relativePath, policy, [&] { return reader.next(); });
}

std::vector<uint8_t> ArchiveWriter::read(std::string_view relativePath, int64_t maximumBytes) {
    std::unique_lock lock(mutex_);
    stopCheck();
    validateLocked(true);
    if (maximumBytes < 1 || maximumBytes > maxReadBytes) fail(Kind::invalidIdentity);
    return readLocked(lock, relativePath, maximumBytes);
}

std::vector<uint8_t> ArchiveWriter::readLarge(std::string_view relativePath, int64_t maximumBytes) {
    std::unique_lock lock(mutex_);
    stopCheck();
    validateLocked(true);
    if (maximumBytes < 1 || maximumBytes > maxLargeReadBytes) fail(Kind::invalidIdentity);
    return readLocked(lock, relativePath, maximumBytes);
}

std::vector<uint8_t> ArchiveWriter::readLocked(std::unique_lock<std::mutex>& lock, std::string_view relativePath,
                                               int64_t maximumBytes) {
    const ArchivePath path = ArchivePath::forReading(relativePath);
    const std::shared_ptr<FileDescriptor> held = folderLocked(lock, path.folder(), false);
    const int folder = held->get();
    struct stat atOpen {};
    const FileDescriptor file = openRegularFile(files_, folder, path.name, atOpen);
    if (atOpen.st_size < 0 || atOpen.st_size > maximumBytes) fail(Kind::invalidIdentity);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(atOpen.st_size));
    std::vector<uint8_t> buffer(static_cast<size_t>(readBufferBytes));
    while (true) {
        stopCheck();
        const size_t got = files_.read(file, buffer);
        if (got == 0) break;
        if (static_cast<int64_t>(bytes.size() + got) > maximumBytes) fail(Kind::invalidIdentity);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    requireUnchanged(files_, file, folder, path.name, atOpen, static_cast<int64_t>(bytes.size()), false);
    validateLocked(true);
    return bytes;
}

std::shared_ptr<const FileDescriptor> ArchiveWriter::provenReadFolder(std::unique_lock<std::mutex>& lock,
                                                                     const std::string& wanted) {
    if (!readsProven_ || batch_) return nullptr;
    // A check reads thousands of files in a few folders: each is walked to
    // once and held, and proven still in place by endProvenReads, which
    // comes after every read it vouches for, so the read needs no lock.
    //
    // A folder not held yet is walked to, and the held folders no call is
    // reading in are proven and let go, without the lock as well: a check
    // of items kept one folder each walks to a folder for nearly every
    // item, and under the lock the walks of all its threads would run one
    // after another. A folder let go has no call reading in it and none can
    // take it up again, so its proof comes after every read it vouches for.
    std::shared_ptr<const FileDescriptor> held;
    if (const auto found = sizedFolders_.find(wanted); found != sizedFolders_.end()) {
        held = found->second;
    } else {
        const std::shared_ptr<const FileDescriptor> root = provenRoot_;
        std::vector<std::pair<std::string, std::shared_ptr<const FileDescriptor>>> letGo;
        if (sizedFolders_.size() >= maxSizedFolders)
            for (auto it = sizedFolders_.begin(); it != sizedFolders_.end();) {
                if (it->second.use_count() > 1) {
                    ++it;
                    continue;
                }
                letGo.emplace_back(it->first, std::move(it->second));
                it = sizedFolders_.erase(it);
            }
        lock.unlock();
        for (const auto& [heldPath, heldFolder] : letGo)
            if (!stillSizedFolder(*root, heldPath, *heldFolder)) {
                lock.lock();
                sizedProofFailed_ = true;
                fail(Kind::rootChanged);
            }
        auto opened = std::make_shared<const FileDescriptor>(
            wanted.empty() ? files_.duplicate(*root) : files_.openBeneath(root->get(), wanted, O_RDONLY | O_DIRECTORY));
        lock.lock();
        // Held only while proven reads last; one that ended meanwhile
        // vouches for nothing read now.
        held = readsProven_ ? sizedFolders_.try_emplace(wanted, std::move(opened)).first->second : std::move(opened);
    }
    lock.unlock();
    return held;
}

int64_t ArchiveWriter::fileSize(std::string_view relativePath) {
    std::unique_lock lock(mutex_);
    stopCheck();
    validateLocked(true);
    const ArchivePath path = ArchivePath::forReading(relativePath);
    std::shared_ptr<const FileDescriptor> folder = provenReadFolder(lock, path.folder());
    if (!folder) folder = folderLocked(lock, path.folder(), false);
    const auto info = files_.statAt(folder->get(), path.name);
    if (!info) throw FileSystemError("examine", std::string(relativePath), ENOENT);
    if (!S_ISREG(info->st_mode)) fail(Kind::invalidIdentity);
    return info->st_size;
}

ArchiveWriter::Published ArchiveWriter::digest(std::string_view relativePath) {
    std::unique_lock lock(mutex_);
    const ArchivePath path = ArchivePath::forReading(relativePath);
    stopCheck();
    validateLocked(true);
    // Held by this call: a batch's folder, or one of the proven reads',
    // stays open while the lock is let go. The file is opened, read and
    // proven unchanged without the lock, so that the stored files of a
    // chunk or a cleanup batch are checked on several threads at once: with
    // the open under the lock, the syscalls of every thread ran one after
    // another and several threads checked slower than one. The root is
    // proven again under the lock afterwards.
    std::shared_ptr<const FileDescriptor> folder = provenReadFolder(lock, path.folder());
    std::shared_ptr<const FileDescriptor> walkFrom;
    if (!folder && batch_) {
        // A folder the batch holds is read in as it is. Any other is walked
        // to from the batch's root without the lock, and not held: a chunk
        // keeps each item in folders of its own, so a check walks to a new
        // folder for nearly every file, and holding each (claimed, waited
        // for, let go again) kept every other thread of the check waiting.
        if (const auto held = folders_.find(path.folder());
            held != folders_.end() && !held->second->busy && held->second->readable)
            folder = held->second->descriptor;
        else if (const auto root = folders_.find(std::string()); root != folders_.end() && root->second->descriptor)
            walkFrom = root->second->descriptor;
    }
    if (!folder && !walkFrom) folder = folderLocked(lock, path.folder(), false);
    if (lock.owns_lock()) lock.unlock();
    if (walkFrom)
        folder = std::make_shared<const FileDescriptor>(
            files_.openBeneath(walkFrom->get(), path.folder(), O_RDONLY | O_DIRECTORY));
    Published read;
    {
        struct stat atOpen {};
        const FileDescriptor file = openRegularFile(files_, folder->get(), path.name, atOpen);
        read = hashOpenFile(file, atOpen.st_size);
        requireUnchanged(files_, file, folder->get(), path.name, atOpen, read.byteSize, false);
    }
    // Closed before the lock is taken again, the file and a folder walked to
    // for this call alone: a close under the lock held every other thread
    // of a check waiting on it, file after file.
    folder.reset();
    lock.lock();
    validateLocked(true);
    return read;
}

ArchiveWriter::Published ArchiveWriter::digestLocked(int folder, const std::string& name) {
    stopCheck();
    validateLocked(true);
    struct stat atOpen {};
    const FileDescriptor file = openRegularFile(files_, folder, name, atOpen);
    const Published read = hashOpenFile(file, atOpen.st_size);
    requireUnchanged(files_, file, folder, name, atOpen, read.byteSize, false);
    validateLocked(true);
    return read;
}

ArchiveWriter::Published ArchiveWriter::hashOpenFile(const FileDescriptor& file, int64_t sizeAtOpen) const {
    crypto::Sha256 hash;
    SizedReadBuffer buffer(sizeAtOpen);
    int64_t total = 0;
    while (true) {
        stopCheck();
        const size_t got = files_.read(file, buffer.span());
        total += static_cast<int64_t>(got);
        hash.update(std::span<const uint8_t>(buffer.data(), got));
        // A read comes back short only at the end of the file: asking
        // again would cost every file of a check one more call.
        if (got < buffer.span().size()) break;
    }
    return Published{total, hash.finishHex()};
}

} // namespace pelorin
