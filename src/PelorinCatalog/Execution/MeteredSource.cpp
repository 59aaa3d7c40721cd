#include "PelorinCatalog/Execution/MeteredSource.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Saturating.h"

#include <algorithm>
#include <optional>
#include <system_error>

namespace pelorin {

MeteredSource::MeteredSource(ChunkResourceSource& base, ArchiveRoot root, std::string name, int64_t reserveBytes,
                             RunnerActivity& runner, const ArchiveRoot::Access& access)
    : base_(base), root_(std::move(root)), name_(std::move(name)), reserveBytes_(reserveBytes), runner_(runner),
      access_(access) {}

std::filesystem::path MeteredSource::provenDestination() const {
    const std::filesystem::path folder = access_.folders.resolve(root_.bookmark);
    const ArchiveRoot::PhysicalIdentity found = ArchiveRoot::physicalIdentity(folder, access_);
    // Where inodes are made up at mount time the file system and the marker
    // are what know the folder.
    if (found.volumeID != root_.volumeID || (found.stableInodes && found.inode != root_.inode))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
    if (!(ArchiveRoot::readMarker(folder, access_.files) == root_.identity))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
    return folder;
}

void MeteredSource::download(const AssetRecord& asset, std::int64_t resourceIndex,
                             const std::filesystem::path& destination, std::stop_token stop) {
    const ResourceFile& resource = asset.resources.at(static_cast<size_t>(resourceIndex));
    const int64_t incoming = resource.byteSize.value_or(0);
    runner_.waitForInternalSpace(incoming, stop);

    const std::filesystem::path folder = provenDestination();
    const std::optional<int64_t> free = runner_.spaceProvider().availableBytes(folder);
    {
        // Downloads run side by side: the ones let through and still under
        // way count as taken too, so two of them never share the same room.
        std::lock_guard lock(mutex_);
        if (free && saturatingSub(saturatingSub(saturatingSub(*free, stagedBytesLocked()), arriving_), incoming) <
                        reserveBytes_)
            throw NativeStorageError::insufficientSpace(name_);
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

    const int64_t copied = regularFileSize(destination);
    std::lock_guard lock(mutex_);
    staged_[destination] = std::max(copied, incoming);
}

int64_t MeteredSource::regularFileSize(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return 0;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : static_cast<int64_t>(size);
}

int64_t MeteredSource::stagedBytesLocked() {
    int64_t total = 0;
    for (auto it = staged_.begin(); it != staged_.end();) {
        // A staged file is removed once it is published (or discarded).
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(it->first, error))) {
            it = staged_.erase(it);
            continue;
        }
        total = saturatingAdd(total, it->second);
        ++it;
    }
    return total;
}

} // namespace pelorin
