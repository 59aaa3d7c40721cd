/*
 * Proves a file against its recorded size and digest once, then keeps it open and compares it with
 * that proof around each read. The constructor hashes through the very descriptor that later
 * serves the reads, and stores the file's status from before the first byte in observed_.
 * validateLocked measures the current state against observed_, and read calls it both before and
 * after fetching bytes. Closing the descriptors makes later validation fail.
 */
#include "PelorinCatalog/Archives/VerifiedArchiveResource.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FileSystemError.h"

#include <fcntl.h>

namespace pelorin {

namespace {

[[noreturn]] void incomplete() { throw BackupChunkError(BackupChunkError::Code::incomplete); }
[[noreturn]] void changed() { throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged); }

// Inode numbers are unique only within one file system, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file directly beneath the root has no folders to open, so the root itself is duplicated and
// the caller still owns a separate descriptor.
FileDescriptor openFolders(FileSystem& files, const FileDescriptor& from, const std::string& folders) {
    if (folders.empty()) return files.duplicate(from);
    return files.openBeneath(from.get(), folders, O_RDONLY | O_DIRECTORY);
}

} // namespace

VerifiedArchiveResource::VerifiedArchiveResource(FileSystem& files, const FileDescriptor& root,
                                                 const ResourceFile& resource, std::function<void()> validateRoot,
                                                 std::stop_token stop)
    : files_(files), stop_(std::move(stop)), validateRoot_(std::move(validateRoot)) {
    // Runs before any file is opened; incomplete() does not return, so the optionals can be
    // dereferenced below.
    if (!resource.relativePath || resource.relativePath->starts_with('/') || !resource.byteSize ||
        *resource.byteSize < 1 || !resource.sha256 || !crypto::isLowercaseSha256Hex(*resource.sha256))
        incomplete();
    const ArchivePath path = ArchivePath::forReading(*resource.relativePath);
    byteSize_ = *resource.byteSize;
    folders_ = path.folder();
    name_ = path.name;

    FileDescriptor parent = openFolders(files_, root, folders_);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the regular-file check
    // could refuse it.
    FileDescriptor file = files_.openBeneath(parent.get(), name_, O_RDONLY | O_NONBLOCK);
    const struct stat observed = [&] {
        try {
            return files_.status(file);
        } catch (const FileSystemError&) {
            incomplete();
        }
    }();
    if (!S_ISREG(observed.st_mode) || observed.st_size != byteSize_) incomplete();

    crypto::Sha256 hash;
    std::vector<uint8_t> buffer(static_cast<size_t>(maxReadBytes));
    // A file of 2,500,000 bytes is asked for as 1,048,576, 1,048,576 and 402,848 bytes. A short
    // read advances by what arrived, and the next request starts there.
    for (int64_t offset = 0; offset < byteSize_;) {
        throwIfCancelled(stop_);
        const auto want = static_cast<size_t>(std::min<int64_t>(byteSize_ - offset, maxReadBytes));
        size_t got = 0;
        try {
            got = files_.readAt(file, std::span(buffer.data(), want), offset);
        } catch (const FileSystemError&) {
            incomplete();
        }
        // Zero bytes before the recorded size means the file ended early; without this check the
        // loop would never finish.
        if (got == 0) incomplete();
        hash.update(std::span<const uint8_t>(buffer.data(), got));
        offset += static_cast<int64_t>(got);
    }
    if (hash.finishHex() != *resource.sha256) incomplete();

    FileDescriptor anchor = files_.duplicate(root);
    std::lock_guard lock(mutex_);
    descriptor_ = std::move(file);
    parent_ = std::move(parent);
    rootAnchor_ = std::move(anchor);
    observed_ = observed;
    try {
        // Compares with the status taken before hashing, so an edit made while the bytes were
        // being hashed is caught here.
        validateLocked();
    } catch (...) {
        finishLocked();
        throw;
    }
}

VerifiedArchiveResource::~VerifiedArchiveResource() { finish(); }

void VerifiedArchiveResource::validateLocked() {
    throwIfCancelled(stop_);
    if (!descriptor_ || !parent_) changed();
    // Stands outside the try block, so the root check's own error reaches the caller unchanged.
    validateRoot_();
    struct stat walked {}, parent {}, held {};
    std::optional<struct stat> named;
    try {
        // An open folder descriptor still works after the folder is renamed, so the path is walked
        // again from the root and must end at the same folder as parent_.
        const FileDescriptor again = openFolders(files_, rootAnchor_, folders_);
        walked = files_.status(again);
        parent = files_.status(parent_);
        held = files_.status(descriptor_);
        named = files_.statAt(parent_.get(), name_);
    } catch (const FileSystemError&) {
        changed();
    }
    if (!sameFile(walked, parent) || !named) changed();
    // The status-change time also exposes an edit whose modification time was set back afterwards.
    if (!sameFile(held, observed_) || !sameFile(*named, held) || !S_ISREG(held.st_mode) ||
        held.st_size != observed_.st_size || !sameTime(held.st_mtim, observed_.st_mtim) ||
        !sameTime(held.st_ctim, observed_.st_ctim))
        changed();
}

std::vector<uint8_t> VerifiedArchiveResource::read(int64_t offset, int64_t count) {
    std::lock_guard lock(mutex_);
    validateLocked();
    // Subtracting instead of adding offset and count avoids overflow. With 100 bytes, offset 90
    // allows a count of 10 but not 11, and offset 100 allows only 0.
    if (offset < 0 || count < 0 || count > maxReadBytes || offset > byteSize_ || byteSize_ - offset < count)
        throw CatalogQueryError(CatalogQueryError::Kind::invalidLimit);
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    if (count > 0) {
        throwIfCancelled(stop_);
        size_t got = 0;
        try {
            got = files_.readAt(descriptor_, bytes, offset);
        } catch (const FileSystemError&) {
            changed();
        }
        if (got != bytes.size()) changed();
    }
    // Bytes already fetched are dropped if this throws.
    validateLocked();
    return bytes;
}

void VerifiedArchiveResource::validate() {
    std::lock_guard lock(mutex_);
    validateLocked();
}

void VerifiedArchiveResource::finish() {
    std::lock_guard lock(mutex_);
    finishLocked();
}

void VerifiedArchiveResource::finishLocked() noexcept {
    descriptor_.close();
    parent_.close();
    rootAnchor_.close();
}

} // namespace pelorin
