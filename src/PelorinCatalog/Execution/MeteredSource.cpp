#include "PelorinCatalog/Execution/MeteredSource.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Foundation/Saturating.h"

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
    if (const auto free = runner_.spaceProvider().availableBytes(folder)) {
        if (saturatingSub(*free, incoming) < reserveBytes_) throw NativeStorageError::insufficientSpace(name_);
    }

    base_.download(asset, resourceIndex, destination, stop);

    int64_t copied = 0;
    std::error_code error;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(destination, error))) {
        const auto size = std::filesystem::file_size(destination, error);
        if (!error) copied = static_cast<int64_t>(size);
    }
    runner_.recordCopied(copied);
}

} // namespace pelorin
