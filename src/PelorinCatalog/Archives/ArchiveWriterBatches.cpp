// Batches of publishes: their beginning, commits and end.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/FileSystemKind.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pelorin {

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

ArchiveWriter::Cut::Cut(Cut&& other) noexcept
    : files_(other.files_), pending_(std::exchange(other.pending_, {})), wholeVolume_(other.wholeVolume_),
      batch_(other.batch_), number_(other.number_) {}

ArchiveWriter::Cut& ArchiveWriter::Cut::operator=(Cut&& other) noexcept {
    if (this == &other) return *this;
    discard();
    files_ = other.files_;
    pending_ = std::exchange(other.pending_, {});
    wholeVolume_ = other.wholeVolume_;
    batch_ = other.batch_;
    number_ = other.number_;
    return *this;
}

ArchiveWriter::Cut::~Cut() { discard(); }

void ArchiveWriter::Cut::discard() noexcept {
    for (Pending& p : pending_) {
        p.file.close();
        if (files_ && p.descriptor && !p.temporary.empty())
            archive_writing::removeQuietly(*files_, p.descriptor->get(), p.temporary);
    }
    pending_.clear();
}

ArchiveWriter::Cut ArchiveWriter::cutBatch() {
    std::lock_guard lock(mutex_);
    return cutLocked();
}

ArchiveWriter::Cut ArchiveWriter::cutLocked() {
    Cut cut;
    cut.files_ = &files_;
    cut.pending_ = std::exchange(pending_, {});
    cut.wholeVolume_ = wholeVolumeSync_;
    cut.batch_ = batchNumber_;
    cut.number_ = ++cuts_;
    return cut;
}

ArchiveWriter::Committed ArchiveWriter::commitBatch() {
    // Cut while holding the commit's own lock, so that no cut taken later
    // is committed first.
    std::lock_guard committing(commitMutex_);
    Cut cut = [this] {
        std::lock_guard lock(mutex_);
        return cutLocked();
    }();
    return commitLocked(cut);
}

ArchiveWriter::Committed ArchiveWriter::commit(Cut cut) {
    std::lock_guard committing(commitMutex_);
    return commitLocked(cut);
}

ArchiveWriter::Committed ArchiveWriter::commitLocked(Cut& cut) {
    // The syncs and names below run outside the lease's lock, so that the
    // files of the next commit are written and prepared meanwhile; a second
    // commit, and the end of the batch or lease, wait for this one.
    Committed out;
    if (cut.pending_.empty()) {
        // Nothing to name, but a cut taken before it comes too late now.
        lastCommitted_ = std::max(lastCommitted_, cut.number_);
        return out;
    }
    std::vector<Pending>& pending = cut.pending_;
    // Those of `pending`, each once: a folder the batch let go and opened
    // again is a second descriptor of it.
    std::vector<std::pair<const FileDescriptor*, const std::string*>> folders;
    {
        std::lock_guard lock(mutex_);
        if (cut.files_ != &files_ || !descriptor_) fail(Kind::rootChanged);
        // A name given out of order could take the place of the file an
        // earlier publish meant for it; a batch that ended no longer holds
        // what the cut's files were checked against.
        if (!batch_ || cut.batch_ != batchNumber_ || cut.number_ <= lastCommitted_)
            throw std::logic_error("An archive batch's publishes were committed out of order or after its end.");
        lastCommitted_ = cut.number_;
        std::set<const FileDescriptor*> seen;
        for (const Pending& p : pending)
            if (seen.insert(p.descriptor.get()).second) folders.emplace_back(p.descriptor.get(), &p.folder);
    }
    const bool wholeVolume = cut.wholeVolume_;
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
            if (!found || !archive_writing::sameFile(*found, files_.status(*folder))) fail(Kind::rootChanged);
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
            p.temporary.clear(); // named (or the same bytes already were), and gone
        }
    } catch (...) {
        out.error = spaceAware(std::current_exception());
    }
    // What was not named goes with the cut.
    std::vector<Pending> given = std::move(pending);
    pending.assign(std::make_move_iterator(given.begin() + static_cast<std::ptrdiff_t>(named)),
                   std::make_move_iterator(given.end()));
    cut.discard();
    if (named == 0) return out;
    try {
        if (wholeVolume) {
            files_.syncFileSystem(descriptor_);
        } else {
            std::set<const FileDescriptor*> synced;
            for (std::size_t i = 0; i < named; ++i)
                if (synced.insert(given[i].descriptor.get()).second) syncFolder(files_, *given[i].descriptor);
        }
        proveInFull(root);
        out.named = named;
    } catch (...) {
        // Named, but not known to survive a crash: none counts.
        if (!out.error) out.error = spaceAware(std::current_exception());
    }
    return out;
}

void ArchiveWriter::endBatch() noexcept {
    // A commit running meanwhile ends first: the folders it names in are
    // the batch's.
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
        if (p.descriptor) archive_writing::removeQuietly(files_, p.descriptor->get(), p.temporary);
    }
    pending_.clear();
}

} // namespace pelorin
