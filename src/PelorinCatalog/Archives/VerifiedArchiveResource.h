#pragma once
// A read handle on one resource file stored in a destination archive. Opening
// walks to the file beneath an open root folder without following any link,
// requires a regular file of the recorded size, and hashes it once whole: it
// opens only when the SHA-256 equals the recorded digest. Every later read
// first re-proves that the root is still the registered destination (the
// creator's root check), that the stored path still leads through the same
// folders to the same file, and that the file's size, modification and
// status-change times are those it had when it was hashed; it proves all of
// that again after reading, and only then hands the bytes out. A caller
// therefore never receives a byte of a file swapped, edited, truncated or
// moved after its digest was proven.
//
// Ownership: the handle owns its own duplicate of the root folder, the parent
// folder and the file, and closes them in `finish()` or when destroyed; the
// root descriptor passed in stays the creator's. The file system and the root
// check must outlive the handle.
// Thread-safety: one internal mutex serialises reads, validation and
// `finish()`. The root check runs with that mutex held, so it must never call
// back into the handle; the archive writer's check takes the writer's own
// mutex, which gives the fixed order handle first, writer second.

#include "PelorinCore/Records/ResourceFile.h"
#include "Platform/Files/FileSystem.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

class VerifiedArchiveResource {
public:
    /// The largest read.
    static constexpr int64_t maxReadBytes = 1 << 20;

    /// Opens and proves `resource` (its `relativePath`, `byteSize` and
    /// `sha256`) beneath `root`. Errors: BackupChunkError `incomplete` (record
    /// without a path, a size of at least 1 or a 64-digit lower-case digest;
    /// not a regular file, another size, an early end or another digest);
    /// ArchiveIdentityError `invalidIdentity` for a refused path piece;
    /// FileSystemError when a folder or the file cannot be opened (a link
    /// included); CancellationError when `stop` is requested; the root
    /// check's error.
    VerifiedArchiveResource(FileSystem& files, const FileDescriptor& root, const ResourceFile& resource,
                            std::function<void()> validateRoot, std::stop_token stop = {});
    ~VerifiedArchiveResource();
    VerifiedArchiveResource(const VerifiedArchiveResource&) = delete;
    VerifiedArchiveResource& operator=(const VerifiedArchiveResource&) = delete;

    /// The recorded size, equal to the file's size when it was opened.
    int64_t byteSize() const { return byteSize_; }

    /// Exactly `count` bytes from `offset`. CatalogQueryError `invalidLimit`
    /// for a negative offset or count, a count above `maxReadBytes`, or a
    /// range past the end; ArchiveIdentityError `rootChanged` for any change
    /// (and after `finish()`), a read error or an early end; the root check's
    /// error; CancellationError.
    std::vector<uint8_t> read(int64_t offset, int64_t count);
    /// The validation that every read makes, on its own.
    void validate();
    /// Closes the descriptors; later reads fail. Harmless when repeated.
    void finish();

private:
    void validateLocked();           // requires mutex_
    void finishLocked() noexcept;    // requires mutex_

    FileSystem& files_;
    std::stop_token stop_;
    std::function<void()> validateRoot_;
    int64_t byteSize_ = 0;
    std::mutex mutex_;
    FileDescriptor descriptor_;       // guarded by mutex_
    FileDescriptor parent_;           // guarded by mutex_
    FileDescriptor rootAnchor_;       // guarded by mutex_
    std::string folders_;             // the pieces before the name, joined
    std::string name_;
    struct stat observed_ {};
};

} // namespace pelorin
