#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"

namespace pelorin {

namespace {

/// The one current record of `member`, still the item the chunk planned.
AssetRecord rescannedMember(const BackupChunk& chunk, const std::string& member, ChunkResourceSource& source) {
    std::vector<AssetRecord> found = source.scan({member});
    if (found.size() != 1 || found.front().id != member || !chunk.matchesSource(found.front()))
        throw BackupChunkError(BackupChunkError::Code::sourceChanged);
    return std::move(found.front());
}

/// Downloads one resource; an error of the item itself (not of access,
/// space, the destination, the chunk or a stop) becomes a sentence that names
/// the item and its file, so the user knows what to fix.
void downloadNamingTheItem(ChunkResourceSource& source, const AssetRecord& record, std::int64_t index,
                           const std::filesystem::path& staged, std::stop_token stop) {
    try {
        source.download(record, index, staged, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const NativeStorageError&) {
        throw;
    } catch (const ArchiveIdentityError&) {
        throw;
    } catch (const BackupChunkError&) {
        throw;
    } catch (const std::exception& e) {
        const auto& name = record.resources.at(static_cast<size_t>(index)).originalFilename;
        throw NativeStorageError::cannotContinue(
            "The backup stopped because \u201C" + (name.empty() ? std::string("a file") : name) + "\u201D (item " +
            record.id + ") could not be read from the photo library: " + e.what() +
            ". Repair or remove that item, then resume the backup.");
    }
}

} // namespace

ResourceExporter archiveResourceExporter(FileSystem& files, IdentifierSource& identifiers) {
    return [&files, &identifiers](const ResourceFile& resource, const std::string& relativePath, ArchiveWriter& writer,
                                  const std::filesystem::path& stagingParent, ArchiveWriter::ExistingFilePolicy policy,
                                  const std::function<void(const std::filesystem::path&)>& download,
                                  std::stop_token stop) {
        return ArchiveResourceExporter::exportResource(files, identifiers, resource, relativePath, writer,
                                                       stagingParent, policy, download, stop);
    };
}

ChunkResourceCoordinator::ChunkResourceCoordinator(Catalog& catalog, ArchiveExecution& execution,
                                                   const ArchiveRoot::Access& access, ResourceExporter exporter)
    : catalog_(catalog), execution_(execution), access_(access), exporter_(std::move(exporter)) {}

void ChunkResourceCoordinator::runResources(const UUID& id, const ArchiveRoot& root, ChunkResourceSource& source,
                                            const std::filesystem::path& stagingParent, bool resumeInterrupted,
                                            const ArchiveExecution::CaptureStep& captureMetadata,
                                            std::stop_token stop) {
    const UUID library = source.sourceLibraryID();
    if (!(library == root.identity.sourceLibraryID)) throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    const std::optional<BackupChunk> chunk = catalog_.chunk(id);
    if (!chunk || !(chunk->sourceLibraryID() == library) || !(chunk->destinationID() == root.identity.destinationID))
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    throwIfCancelled(stop);
    source.validate();
    if (execution_.repairLostCompletion(id, library, root, stop)) return;

    const auto scan = [&](const std::set<std::string>& ids) {
        source.validate();
        std::vector<AssetRecord> records = source.scan(ids);
        source.validate();
        return records;
    };
    const auto exportItems = [&](const std::set<std::string>& requested, ArchiveWriter& writer) {
        return exportMembers(*chunk, requested, writer, root, source, stagingParent, stop);
    };
    const auto capture = [&](ArchiveWriter& writer) {
        source.validate();
        std::string path = captureMetadata(writer);
        source.validate();
        return path;
    };
    execution_.runArchived(id, library, root, resumeInterrupted, scan, exportItems, capture, stop);
}

std::vector<AssetRecord> ChunkResourceCoordinator::exportMembers(const BackupChunk& chunk,
                                                                 const std::set<std::string>& requested,
                                                                 ArchiveWriter& writer, const ArchiveRoot& root,
                                                                 ChunkResourceSource& source,
                                                                 const std::filesystem::path& stagingParent,
                                                                 std::stop_token stop) {
    const std::map<std::string, std::vector<std::string>> paths =
        catalog_.reserveChunkExportPaths(chunk.id(), root, stop, access_);
    std::vector<AssetRecord> exported;
    exported.reserve(chunk.members().size());
    for (const AssetRecord& member : chunk.members()) {
        throwIfCancelled(stop);
        source.validate();
        if (!requested.contains(member.id)) throw BackupChunkError(BackupChunkError::Code::sourceChanged);
        AssetRecord record = rescannedMember(chunk, member.id, source);
        const auto reserved = paths.find(record.id);
        if (reserved == paths.end() || reserved->second.size() != record.resources.size())
            throw BackupChunkError(BackupChunkError::Code::invalidManifest);
        for (size_t j = 0; j < record.resources.size(); ++j) {
            const auto download = [&](const std::filesystem::path& staged) {
                throwIfCancelled(stop);
                source.validate();
                downloadNamingTheItem(source, record, static_cast<std::int64_t>(j), staged, stop);
                source.validate();
                // Only compared: the record stored is the one scanned before.
                rescannedMember(chunk, member.id, source);
            };
            record.resources[j] = exporter_(record.resources[j], reserved->second[j], writer, stagingParent,
                                            ArchiveWriter::ExistingFilePolicy::reuseIfIdentical, download, stop);
        }
        exported.push_back(std::move(record));
    }
    source.validate();
    return exported;
}

} // namespace pelorin
