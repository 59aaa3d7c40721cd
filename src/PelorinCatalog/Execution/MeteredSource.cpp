#include "PelorinCatalog/Execution/MeteredSource.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Saturating.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>

namespace pelorin {

MeteredSource::MeteredSource(ChunkResourceSource& base, ArchiveRoot root, std::string name, int64_t reserveBytes,
                             RunnerActivity& runner, const ArchiveRoot::Access& access)
    : base_(base), root_(std::move(root)), name_(std::move(name)), reserveBytes_(reserveBytes), runner_(runner),
      access_(access) {}

namespace {

/// The same file, not written since: identity, size and both times.
bool unchangedFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

/// "a/b" for "/a/b/"; empty for "/" or a path that is not absolute.
std::string belowTop(const std::filesystem::path& folder) {
    if (!folder.is_absolute()) return {};
    std::string below = folder.relative_path().string();
    while (!below.empty() && below.back() == '/') below.pop_back();
    return below;
}

} // namespace

bool MeteredSource::stillAtItsPlace(const ProvenFolder& proven) {
    // Every name on the way, asked of the folder held before it, still names
    // the folder held after it, and none of them is a link: the same answer
    // a walk from "/" without links would give, without opening anything.
    for (std::size_t i = 0; i < proven.names.size(); ++i) {
        const auto now = access_.files.statAt(proven.chain[i].get(), proven.names[i]);
        const struct stat& held = proven.statuses[i + 1];
        if (!now || !S_ISDIR(now->st_mode) || now->st_dev != held.st_dev || now->st_ino != held.st_ino) return false;
    }
    return true;
}

std::filesystem::path MeteredSource::provenDestination() {
    const std::filesystem::path folder = access_.folders.resolve(root_.bookmark);
    std::lock_guard lock(proofMutex_);
    if (proven_ && proven_->path == folder) {
        try {
            // The proven folder still at its place, reached without links,
            // and its marker the very file that was read.
            if (stillAtItsPlace(*proven_)) {
                const auto marker = access_.files.statAt(proven_->folder().get(), ArchiveRoot::markerName);
                if (marker && unchangedFile(*marker, proven_->markerStatus)) return folder;
            }
        } catch (const FileSystemError&) {
            // The full proof below reports what is wrong.
        }
    }
    return proveInFull(folder);
}

std::filesystem::path MeteredSource::proveInFull(const std::filesystem::path& folder) {
    proven_.reset();
    const ArchiveRoot::PhysicalIdentity found = ArchiveRoot::physicalIdentity(folder, access_);
    // Where inodes are made up at mount time the file system and the marker
    // are what know the folder.
    if (found.volumeID != root_.volumeID || (found.stableInodes && found.inode != root_.inode))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
    // Held open from here, so the quick proofs compare this very folder.
    ProvenFolder held;
    held.path = folder;
    held.belowTop = belowTop(folder);
    if (!held.belowTop.empty()) {
        // Each folder on the way held open, one name at a time from "/", so
        // that the quick proofs can ask each held folder for the next name
        // rather than walk the whole path again.
        held.chain.push_back(access_.files.openFolder("/"));
        held.statuses.push_back(access_.files.status(held.chain.back()));
        for (const auto& part : std::filesystem::path(held.belowTop)) {
            held.names.push_back(part.string());
            try {
                held.chain.push_back(access_.files.openBeneath(held.chain.back().get(), held.names.back(), O_PATH | O_DIRECTORY));
            } catch (const FileSystemError& e) {
                if (e.code() == ELOOP || e.code() == ENOTDIR) throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
                throw;
            }
            held.statuses.push_back(access_.files.status(held.chain.back()));
        }
        if (static_cast<uint64_t>(held.statuses.back().st_ino) != found.inode)
            throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
    }
    const auto markerBefore =
        held.belowTop.empty() ? std::nullopt : access_.files.statAt(held.folder().get(), ArchiveRoot::markerName);
    if (!(ArchiveRoot::readMarker(folder, access_.files) == root_.identity))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
    const auto markerAfter =
        held.belowTop.empty() ? std::nullopt : access_.files.statAt(held.folder().get(), ArchiveRoot::markerName);
    // A marker written while it was read is read again next time.
    if (markerBefore && markerAfter && unchangedFile(*markerBefore, *markerAfter)) {
        held.markerStatus = *markerAfter;
        proven_ = std::move(held);
    }
    return folder;
}

void MeteredSource::download(const AssetRecord& asset, std::int64_t resourceIndex,
                             const std::filesystem::path& destination, std::stop_token stop) {
    const ResourceFile& resource = asset.resources.at(static_cast<size_t>(resourceIndex));
    const int64_t incoming = resource.byteSize.value_or(0);
    runner_.waitForInternalSpace(incoming, stop);

    const std::filesystem::path folder = provenDestination();
    {
        std::unique_lock lock(mutex_);
        // The free space is read without the lock, and a staged file may be
        // published meanwhile: its bytes would then be missing from the free
        // space read before it. So every file staged before the read counts,
        // whether it is still listed after it or was found gone meanwhile;
        // those staged since count too, which can only refuse early.
        const auto stagedAroundARead = [&] {
            const uint64_t goneBefore = goneBytes_;
            lock.unlock();
            const std::optional<int64_t> free = runner_.spaceProvider().availableBytes(folder);
            lock.lock();
            const int64_t staged = saturatingAdd(stagedBytes_, static_cast<int64_t>(goneBytes_ - goneBefore));
            // Downloads run side by side: the ones let through and still under
            // way count as taken too, so two of them never share the same room.
            return !free ||
                   saturatingSub(saturatingSub(saturatingSub(*free, staged), arriving_), incoming) >= reserveBytes_;
        };
        // The files listed are examined only now and then, or when the
        // figure that still counts them all would refuse: most are gone by
        // then, and the space is read once more after.
        if (staged_.size() >= examineAt_) forgetRemovedLocked();
        if (!stagedAroundARead()) {
            forgetRemovedLocked();
            if (!stagedAroundARead()) throw NativeStorageError::insufficientSpace(name_);
        }
        arriving_ = saturatingAdd(arriving_, incoming);
    }
    struct Arrived {
        MeteredSource& source;
        int64_t bytes;
        ~Arrived() {
            std::lock_guard lock(source.mutex_);
            source.arriving_ -= bytes;
        }
    } arrived{*this, incoming};

    base_.download(asset, resourceIndex, destination, stop);

    std::lock_guard lock(mutex_);
    const int64_t bytes = std::max(regularFileSizeLocked(destination), incoming);
    auto [it, added] = staged_.try_emplace(destination, bytes);
    if (!added) {
        stagedBytes_ -= it->second;
        it->second = bytes;
    }
    stagedBytes_ += bytes;
}

std::optional<struct stat> MeteredSource::stagedStatusLocked(const std::filesystem::path& file) {
    const std::filesystem::path parent = file.parent_path();
    const std::string name = file.filename().string();
    for (bool reopened = false;; reopened = true) {
        auto held = stagingFolders_.find(parent);
        if (held == stagingFolders_.end() || reopened) {
            std::optional<FileDescriptor> opened = openFolderIfPresent(access_.files, parent);
            if (!opened) {
                stagingFolders_.erase(parent);
                return std::nullopt;
            }
            held = stagingFolders_.insert_or_assign(parent, std::move(*opened)).first;
        }
        try {
            if (auto status = access_.files.statAt(held->second.get(), name)) return status;
        } catch (const FileSystemError& e) {
            if (e.code() != ENOENT) throw;
        }
        // Absent: unless the folder held open was removed (and perhaps made
        // again) since, in which case the one now at its path is asked.
        if (reopened || access_.files.status(held->second).st_nlink > 0) return std::nullopt;
    }
}

int64_t MeteredSource::regularFileSizeLocked(const std::filesystem::path& file) {
    try {
        const auto status = stagedStatusLocked(file);
        return status && S_ISREG(status->st_mode) ? static_cast<int64_t>(status->st_size) : 0;
    } catch (const FileSystemError&) {
        return 0;
    }
}

void MeteredSource::forgetRemovedLocked() {
    for (auto it = staged_.begin(); it != staged_.end();) {
        // A staged file is removed once it is published (or discarded); one
        // that cannot be examined still counts.
        bool gone = false;
        try {
            gone = !stagedStatusLocked(it->first);
        } catch (const FileSystemError&) {
        }
        if (gone) {
            stagedBytes_ -= it->second;
            goneBytes_ += static_cast<uint64_t>(it->second);
            it = staged_.erase(it);
            continue;
        }
        ++it;
    }
    // Examined again once as many more were let through as are left: a few
    // examinations of each file at most, whatever the length of the run.
    examineAt_ = 2 * staged_.size() + kExamineEvery;
}

} // namespace pelorin
