#include "PelorinCatalog/Export/ArchiveResourceExporter.h"

#include "PelorinCatalog/Archives/ArchiveIdentity.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

namespace pelorin {

namespace {

constexpr std::string_view kStagingBaseName = "resource";
constexpr std::size_t kMaxStagingExtension = 8;

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Proves that the download left a regular file of at least one byte under
/// `name`, and makes it private. The name is examined without following a
/// link, and the file opened for the permission change must be that same
/// file: a link or anything swapped in meanwhile counts as incomplete.
void acceptStagedFile(FileSystem& files, const StagingFolder& folder, const std::string& name) {
    const auto status = files.statAt(folder.descriptor().get(), name);
    if (!status) throw FileSystemError("examine", (folder.path() / name).string(), ENOENT);
    if (!S_ISREG(status->st_mode) || status->st_size <= 0)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    const FileDescriptor file = files.openBeneath(folder.descriptor().get(), name, O_RDONLY | O_NONBLOCK);
    const struct stat opened = files.status(file);
    if (!S_ISREG(opened.st_mode) || opened.st_ino != status->st_ino || opened.st_dev != status->st_dev ||
        opened.st_size <= 0)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    files.setMode(file, ArchiveResourceExporter::stagedFileMode);
}

} // namespace

std::string ArchiveResourceExporter::stagingNameForExtension(std::optional<std::string_view> extension) {
    if (!extension || extension->empty() || extension->size() > kMaxStagingExtension ||
        !std::all_of(extension->begin(), extension->end(), isAsciiAlphanumeric))
        return std::string(kStagingBaseName);
    return std::string(kStagingBaseName) + "." + std::string(*extension);
}

std::string ArchiveResourceExporter::stagingName(const std::optional<std::string>& uti) {
    if (!uti) return stagingNameForExtension(std::nullopt);
    const auto type = TypeIdentifier::fromIdentifier(*uti);
    return stagingNameForExtension(type ? type->preferredFilenameExtension() : std::nullopt);
}

ResourceFile ArchiveResourceExporter::exportResource(FileSystem& files, IdentifierSource& identifiers,
                                                     const ResourceFile& resource, std::string_view relativePath,
                                                     ArchiveWriter& writer, const std::filesystem::path& stagingParent,
                                                     ArchiveWriter::ExistingFilePolicy existingFile,
                                                     const Download& download, std::stop_token stop) {
    throwIfCancelled(stop);
    writer.validate();
    if (!stagingParent.is_absolute()) throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity);

    StagingFolder staging(files, identifiers, stagingParent, stagingPrefix);
    const std::string name = stagingName(resource.uti);
    const std::filesystem::path stagedFile = staging.path() / name;
    download(stagedFile);
    throwIfCancelled(stop);
    writer.validate();

    acceptStagedFile(files, staging, name);
    MetadataValue embedded = EmbeddedMetadata::read(stagedFile, resource.uti, stop);
    throwIfCancelled(stop);
    const ArchiveWriter::Published published = writer.copyFile(stagedFile, relativePath, existingFile);

    ResourceFile result = resource;
    result.relativePath = std::string(relativePath);
    result.byteSize = published.byteSize;
    result.sha256 = published.sha256;
    result.embeddedMetadata = std::move(embedded);
    return result; // the staging folder goes with `staging`

}

} // namespace pelorin
