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
#include <stdexcept>
#include <utility>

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
/// Returns the file's size.
/// The staged file, open for reading, once it is found to be a regular file
/// that is not empty; its size is the status's.
FileDescriptor acceptStagedFile(FileSystem& files, const StagingFolder& folder, const std::string& name,
                                struct stat& opened) {
    const auto status = files.statAt(folder.descriptor().get(), name);
    if (!status) throw FileSystemError("examine", (folder.path() / name).string(), ENOENT);
    if (!S_ISREG(status->st_mode) || status->st_size <= 0)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    FileDescriptor file = files.openBeneath(folder.descriptor().get(), name, O_RDONLY | O_NONBLOCK);
    opened = files.status(file);
    if (!S_ISREG(opened.st_mode) || opened.st_ino != status->st_ino || opened.st_dev != status->st_dev ||
        opened.st_size <= 0)
        throw BackupChunkError(BackupChunkError::Code::incomplete);
    files.setMode(file, ArchiveResourceExporter::stagedFileMode);
    return file;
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

ArchiveResourceExporter::Staged::Staged(std::shared_ptr<StagingFolder> folder, std::string name,
                                        ResourceFile resource, std::int64_t byteSize)
    : folder_(std::move(folder)), name_(std::move(name)), resource_(std::move(resource)), byteSize_(byteSize) {}

ArchiveResourceExporter::Staged::Staged(Staged&&) noexcept = default;

ArchiveResourceExporter::Staged& ArchiveResourceExporter::Staged::operator=(Staged&& other) noexcept {
    if (this != &other) {
        removeStagedFile();
        folder_ = std::move(other.folder_);
        name_ = std::move(other.name_);
        resource_ = std::move(other.resource_);
        byteSize_ = other.byteSize_;
        accepted_ = std::move(other.accepted_);
        embedded_ = std::move(other.embedded_);
        prepared_ = std::move(other.prepared_);
    }
    return *this;
}

ArchiveResourceExporter::Staged::~Staged() { removeStagedFile(); }

void ArchiveResourceExporter::Staged::removeStagedFile() noexcept {
    prepared_.reset();
    accepted_.reset();
    if (!folder_) return;
    try {
        folder_->files().removeFile(folder_->descriptor().get(), name_);
    } catch (const std::exception&) {
        // Left for the folder's own removal, or the next sweep of staging.
    }
    folder_.reset(); // the folder goes with the last file staged in it
}

void ArchiveResourceExporter::Staged::prove(std::stop_token stop) {
    // Read through the descriptor the file was accepted by (at its own
    // offsets, so a copy made through it later still starts at the start):
    // no open of its own.
    const std::filesystem::path file = folder_->path() / name_;
    embedded_ = accepted_ ? EmbeddedMetadata::readFrom(accepted_->get(), file, resource_.uti, {}, stop)
                          : EmbeddedMetadata::read(file, resource_.uti, stop);
}

void ArchiveResourceExporter::Staged::prepare(std::string_view relativePath, ArchiveWriter& writer,
                                              std::stop_token stop) {
    if (!embedded_) throw std::logic_error("A staged resource was copied before its embedded metadata was read.");
    if (!folder_) throw std::logic_error("A staged resource was copied twice.");
    prepared_.reset();
    std::optional<FileDescriptor> accepted = std::exchange(accepted_, std::nullopt);
    prepared_ = accepted ? writer.prepareCopy(folder_->descriptor(), name_, std::move(*accepted), relativePath, stop)
                         : writer.prepareCopy(folder_->descriptor(), name_, relativePath, stop);
    // The copy holds the bytes now: the staged file goes, handed by the
    // thread that copied it to the folder's own rather than removed on the
    // one that publishes; it stays in the folder (and counts as staged)
    // until it is gone, and the folder's removal waits for that.
    folder_->removeLater(name_);
    folder_.reset();
}

ResourceFile ArchiveResourceExporter::Staged::publish(std::string_view relativePath, ArchiveWriter& writer,
                                                      ArchiveWriter::ExistingFilePolicy existingFile,
                                                      std::stop_token stop) {
    if (!embedded_) throw std::logic_error("A staged resource was published before its embedded metadata was read.");
    throwIfCancelled(stop);
    std::optional<ArchiveWriter::Prepared> prepared = std::exchange(prepared_, std::nullopt);
    const bool samePath = prepared && prepared->relativePath() == relativePath;
    if (!samePath && !folder_)
        throw std::logic_error("A staged resource was published at another path than the one it was copied for.");
    const ArchiveWriter::Published published =
        samePath ? writer.publishPrepared(std::move(*prepared), existingFile)
                 : writer.copyFile(folder_->path() / name_, relativePath, existingFile);

    ResourceFile result = resource_;
    result.relativePath = std::string(relativePath);
    result.byteSize = published.byteSize;
    result.sha256 = published.sha256;
    result.embeddedMetadata = std::move(*embedded_);
    embedded_.reset();
    return result;
}

ArchiveResourceExporter::Staged ArchiveResourceExporter::stage(FileSystem& files, IdentifierSource& identifiers,
                                                               const ResourceFile& resource, ArchiveWriter& writer,
                                                               const std::filesystem::path& stagingParent,
                                                               const Download& download, std::stop_token stop) {
    throwIfCancelled(stop);
    writer.validate();
    if (!stagingParent.is_absolute()) throw ArchiveIdentityError(ArchiveIdentityError::Kind::invalidIdentity);

    auto staging = std::make_shared<StagingFolder>(files, identifiers, stagingParent, stagingPrefix);
    return stageNamed(files, std::move(staging), stagingName(resource.uti), resource, writer, download, stop);
}

ArchiveResourceExporter::Staged ArchiveResourceExporter::stageInto(FileSystem& files,
                                                                   std::shared_ptr<StagingFolder> folder,
                                                                   const ResourceFile& resource,
                                                                   ArchiveWriter& writer, const Download& download,
                                                                   std::stop_token stop) {
    throwIfCancelled(stop);
    writer.validate();
    std::string name = folder->uniqueName(stagingName(resource.uti));
    return stageNamed(files, std::move(folder), std::move(name), resource, writer, download, stop);
}

ArchiveResourceExporter::Staged ArchiveResourceExporter::stageNamed(FileSystem& files,
                                                                std::shared_ptr<StagingFolder> folder,
                                                                std::string name, const ResourceFile& resource,
                                                                ArchiveWriter& writer, const Download& download,
                                                                std::stop_token stop) {
    // Owned from here on, so that whatever the download left under the name
    // goes on every way out.
    Staged staged(std::move(folder), std::move(name), resource, 0);
    download(staged.folder_->path() / staged.name_);
    throwIfCancelled(stop);
    writer.validate();
    struct stat accepted {};
    staged.accepted_ = acceptStagedFile(files, *staged.folder_, staged.name_, accepted);
    staged.byteSize_ = static_cast<std::int64_t>(accepted.st_size);
    return staged;
}

ResourceFile ArchiveResourceExporter::exportResource(FileSystem& files, IdentifierSource& identifiers,
                                                     const ResourceFile& resource, std::string_view relativePath,
                                                     ArchiveWriter& writer, const std::filesystem::path& stagingParent,
                                                     ArchiveWriter::ExistingFilePolicy existingFile,
                                                     const Download& download, std::stop_token stop) {
    Staged staged = stage(files, identifiers, resource, writer, stagingParent, download, stop);
    staged.prove(stop);
    return staged.publish(relativePath, writer, existingFile, stop);
}

} // namespace pelorin
