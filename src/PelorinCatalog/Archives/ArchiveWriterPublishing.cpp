// Publishing files whole, at once or prepared ahead for a batch.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {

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

    archive_writing::HashedWrite write(files_, next, [this] { stopCheck(); });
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
    archive_writing::HashedWrite write(files_, next, [this] { stopCheck(); });
    FileDescriptor file;
    const std::string temporary = writeTemporaryFile(files_, access_.identifiers, folder, name, std::ref(write), file);
    const Published published{write.total(), write.finishHex()};
    if (wholeVolumeSync_) {
        // Synced with the whole drive at the commit: nothing to keep open.
        if (const int error = file.close(); error != 0) {
            archive_writing::removeQuietly(files_, folder, temporary);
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
    archive_writing::removeQuietly(*files_, folder_->get(), temporary_);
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
        archive_writing::HashedWrite write(files_, next, check);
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
    archive_writing::SourceReader reader(files_, source);
    return prepare(relativePath, [&] { return reader.next(); }, stop);
}

ArchiveWriter::Prepared ArchiveWriter::prepareCopy(const FileDescriptor& sourceFolder, std::string_view name,
                                                   std::string_view relativePath, std::stop_token stop) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        fail(Kind::invalidIdentity);
    if (shared_) fail(Kind::readOnlyLease);
    throwIfCancelled(stop);
    archive_writing::SourceReader reader(files_, sourceFolder.get(), name);
    return prepare(relativePath, [&] { return reader.next(); }, stop);
}

ArchiveWriter::Prepared ArchiveWriter::prepareCopy(const FileDescriptor& sourceFolder, std::string_view name,
                                                   FileDescriptor opened, std::string_view relativePath,
                                                   std::stop_token stop) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        fail(Kind::invalidIdentity);
    if (shared_) fail(Kind::readOnlyLease);
    throwIfCancelled(stop);
    archive_writing::SourceReader reader(files_, sourceFolder.get(), name, std::move(opened));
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
    archive_writing::SourceReader reader(files_, source);
    return publish(relativePath, policy, [&] { return reader.next(); });
}

} // namespace pelorin
