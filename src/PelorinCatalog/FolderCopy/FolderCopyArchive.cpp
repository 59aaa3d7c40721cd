// The folder copy's care of what it already stored: the re-check of every
// stored file after the downloads, setting aside files that no longer match
// the catalog, and sweeping temporary files a crash left behind.

#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <cerrno>
#include <fcntl.h>

namespace pelorin {

namespace {

constexpr const char* quarantineFolder = ".pelorin/quarantine";

/// Errors that say nothing usable is at the stored path.
bool isGone(const FileSystemError& e) { return e.code() == ENOENT || e.code() == ELOOP || e.code() == ENOTDIR; }

} // namespace

void FolderCopyEngine::verifyArchive(std::stop_token stop) {
    Catalog& catalog = *configuration_.catalog;
    std::optional<std::string> cursor;
    bool anyRepaired = false;
    do {
        throwIfCancelled(stop);
        const Page<AssetRecord> page = catalog.assetRecords(cursor, recheckPageSize, stop);
        for (const AssetRecord& record : page.items) {
            throwIfCancelled(stop);
            if (recheck(record, stop)) anyRepaired = true;
        }
        cursor = page.nextCursor;
    } while (cursor);
    // Every file was checked; the repaired items are due again, and this
    // run does not call itself complete.
    if (anyRepaired) throw CorruptFileError();
}

bool FolderCopyEngine::recheck(const AssetRecord& record, std::stop_token stop) {
    FileSystem& files = configuration_.files;
    const FileDescriptor root = files.openFolder(configuration_.layout.root());
    AssetRecord repaired = record;
    bool changed = false;
    for (ResourceFile& resource : repaired.resources) {
        // Not copied yet (awaiting a retry): nothing stored to check.
        if (!resource.sha256 || !resource.byteSize) continue;
        if (!resource.relativePath || !isSafeCatalogPath(*resource.relativePath)) {
            const UnsafeCatalogPathError error(record.id);
            catalog().save(ExportJob{record.id, ExportState::failed, 0, std::string(error.what()), std::nullopt});
            return true;
        }
        const std::string& path = *resource.relativePath;
        std::optional<FileDigest> digest;
        try {
            const FileDescriptor file = files.openBeneath(root.get(), path, O_RDONLY);
            digest = PhotoKitSource::sha256(files, file, stop);
        } catch (const FileSystemError& e) {
            if (!isGone(e)) throw;
        }
        if (digest && digest->bytes == *resource.byteSize && digest->sha256 == *resource.sha256) continue;
        if (digest || files.statAt(root.get(), path)) quarantine(path);
        resource.byteSize.reset();
        resource.sha256.reset();
        resource.embeddedMetadata.reset();
        changed = true;
    }
    if (!changed) return false;
    catalog().storeResourceFields(
        repaired, ExportJob{record.id, ExportState::failed, 0, std::string(integrityFailedText), std::nullopt});
    return true;
}

std::string FolderCopyEngine::quarantine(const std::string& path) {
    FileSystem& files = configuration_.files;
    const FileDescriptor root = files.openFolder(configuration_.layout.root());
    makeFolders(files, root.get(), quarantineFolder, 0700);
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A fresh identifier in front keeps every set-aside file; the name is
    // shortened so that both fit in one file name.
    if (name.size() > 200) name.resize(200);
    const std::string target = std::string(quarantineFolder) + "/" +
                               TemporaryNames::uuidText(configuration_.identifiers.newIdentifier()) + "-" + name;
    moveWithoutReplacing(files, root.get(), path, target);
    return quarantineFolder;
}

void FolderCopyEngine::sweepLeftovers() {
    FileSystem& files = configuration_.files;
    const FileDescriptor root = files.openFolder(configuration_.layout.root());
    // Depth-first through the copy's own folders; links are never followed.
    std::vector<std::string> folders{"Library", ".pelorin/source-metadata"};
    while (!folders.empty()) {
        const std::string relative = std::move(folders.back());
        folders.pop_back();
        std::optional<FileDescriptor> folder;
        try {
            folder = files.openBeneath(root.get(), relative, O_RDONLY | O_DIRECTORY);
        } catch (const FileSystemError& e) {
            if (isGone(e)) continue;
            throw;
        }
        sweepTemporaryFiles(files, folder->get());
        for (const DirectoryEntry& entry : files.list(folder->get())) {
            bool isFolder = entry.type == DirectoryEntry::Type::folder;
            if (entry.type == DirectoryEntry::Type::unknown) {
                const auto st = files.statAt(folder->get(), entry.name);
                isFolder = st && S_ISDIR(st->st_mode);
            }
            if (isFolder) folders.push_back(relative + "/" + entry.name);
        }
    }
}

} // namespace pelorin
