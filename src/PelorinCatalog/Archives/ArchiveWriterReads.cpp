// Reads, sizes and digests of stored files, and the proofs of the folders
// proven reads hold.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/ArchivePath.h"
#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace pelorin {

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
    const FileDescriptor file = archive_writing::openRegularFile(files_, folder, path.name, atOpen);
    if (atOpen.st_size < 0 || atOpen.st_size > maximumBytes) archive_writing::refuse(ArchiveIdentityError::Cause::tooLarge);
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(atOpen.st_size));
    std::vector<uint8_t> buffer(static_cast<size_t>(readBufferBytes));
    while (true) {
        stopCheck();
        const size_t got = files_.read(file, buffer);
        if (got == 0) break;
        if (static_cast<int64_t>(bytes.size() + got) > maximumBytes) archive_writing::refuse(ArchiveIdentityError::Cause::tooLarge);
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    archive_writing::requireUnchanged(files_, file, folder, path.name, atOpen, static_cast<int64_t>(bytes.size()),
                                      false);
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
    if (!S_ISREG(info->st_mode)) archive_writing::refuse(ArchiveIdentityError::Cause::notPlainFile);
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
        const FileDescriptor file = archive_writing::openRegularFile(files_, folder->get(), path.name, atOpen);
        read = hashOpenFile(file, atOpen.st_size);
        archive_writing::requireUnchanged(files_, file, folder->get(), path.name, atOpen, read.byteSize, false);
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
    const FileDescriptor file = archive_writing::openRegularFile(files_, folder, name, atOpen);
    const Published read = hashOpenFile(file, atOpen.st_size);
    archive_writing::requireUnchanged(files_, file, folder, name, atOpen, read.byteSize, false);
    validateLocked(true);
    return read;
}

ArchiveWriter::Published ArchiveWriter::hashOpenFile(const FileDescriptor& file, int64_t sizeAtOpen) const {
    crypto::Sha256 hash;
    ReadBuffer buffer = archive_writing::sizedReadBuffer(sizeAtOpen);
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
