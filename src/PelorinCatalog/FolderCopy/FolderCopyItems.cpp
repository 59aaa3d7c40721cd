// The per-item work of the folder-copy engine: copying an item's missing
// files with their digests and embedded metadata, its sidecars, and what a
// failure does to the job, the download limit and the status.

#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/FolderCopy/SidecarWriter.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <map>

namespace pelorin {

namespace {

std::string parentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool FolderCopyEngine::isSafeCatalogPath(std::string_view path) {
    if (!BackupChunk::safeRelativePath(path)) return false;
    const std::string_view first = path.substr(0, path.find('/'));
    return first != ".pelorin" && !first.starts_with(".pelorin-");
}

bool FolderCopyEngine::isDiskFull(const std::exception& error) {
    if (dynamic_cast<const BackupLocationFullError*>(&error) != nullptr) return true;
    if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) return file->isDriveFull();
    if (const auto* database = dynamic_cast<const SQLiteError*>(&error))
        return (database->code() & 0xff) == SQLITE_FULL;
    return false;
}

bool FolderCopyEngine::looksLikeThrottling(const std::exception& error) {
    std::string domain;
    if (const auto* library = dynamic_cast<const photos::PhotoLibraryError*>(&error)) {
        using Code = photos::PhotoLibraryError::Code;
        // The folder library's cloud reads are its network: their failures
        // and time-outs are what a busy service looks like.
        if (library->code() == Code::networkError || library->code() == Code::networkAccessRequired ||
            library->posixErrno() == ETIMEDOUT)
            return true;
        domain = "PHPhotosErrorDomain";
    } else if (const auto* file = dynamic_cast<const FileSystemError*>(&error)) {
        if (file->code() == ETIMEDOUT) return true;
        domain = "NSPOSIXErrorDomain";
    } else if (dynamic_cast<const Error*>(&error) != nullptr &&
               dynamic_cast<const CorruptFileError*>(&error) == nullptr &&
               dynamic_cast<const MediaReadError*>(&error) == nullptr &&
               dynamic_cast<const DecodingError*>(&error) == nullptr &&
               dynamic_cast<const EncodingError*>(&error) == nullptr &&
               dynamic_cast<const SQLiteError*>(&error) == nullptr) {
        // An error this program declares itself (the photo adapter's missing
        // item or empty file among them), whatever its text.
        return true;
    }
    std::string text = domain + " " + error.what();
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* fragment : {"network", "timed out", "timeout", "cloud", "throttl", "busy"})
        if (text.find(fragment) != std::string::npos) return true;
    return false;
}

void FolderCopyEngine::process(ExportJob job, std::stop_token stop, FolderCopyBatch& batch) {
    try {
        processSteps(job, stop, batch);
    } catch (const CancellationError&) {
        job.state = ExportState::pending;
        try {
            configuration_.catalog->save(job);
        } catch (const std::exception&) {
            // The job stays as it was; a downloading job is due again anyway.
        }
    } catch (const std::exception& e) {
        failItem(std::move(job), e);
    }
}

void FolderCopyEngine::failItem(ExportJob job, const std::exception& error) {
    const std::string id = job.assetID;
    const bool recorded = recordFailure(std::move(job), error);
    const bool full = isDiskFull(error);
    std::lock_guard lock(mutex_);
    if (!recorded) unrecorded_.insert(id);
    if (full) diskFull_ = true;
}

void FolderCopyEngine::processSteps(ExportJob& job, std::stop_token stop, FolderCopyBatch& batch) {
    Catalog& catalog = *configuration_.catalog;
    job.state = ExportState::downloading;
    std::optional<AssetRecord> record;
    // The paths of the files to copy, reserved with the claim in one write.
    std::map<size_t, std::string> reserved;
    {
        DatabaseQueue::Group group(catalog.db());
        catalog.save(job);
        record = catalog.asset(job.assetID);
        for (size_t i = 0; record && i < record->resources.size(); ++i)
            if (!record->resources[i].sha256 && !record->resources[i].relativePath)
                reserved[i] =
                    catalog.reserveLegacyExportPath(*record, static_cast<int64_t>(i), configuration_.layout, stop);
        group.commit();
    }
    if (!record) throw PhotoKitSource::SourceError::assetMissing(job.assetID);
    // Nothing this attempt writes is recorded before the batch it joins is
    // on the disk: a resumed run finds the files as strays and checks them.
    FolderCopyBatch::Finished item;
    item.job = job;

    // A file renamed in the library keeps its copy (see BackupMerge), which
    // now goes to a path of its new name.
    for (size_t i = 0; i < record->resources.size(); ++i) {
        if (!record->resources[i].sha256 || !record->resources[i].relativePath) continue;
        if (!moveRenamedCopy(*record, i, stop)) continue;
        record = catalog.storeResourceFields(*record);
        if (!record) throw PhotoKitSource::SourceError::assetMissing(job.assetID);
    }

    for (size_t i = 0; i < record->resources.size(); ++i) {
        if (record->resources[i].sha256) continue;
        const auto early = reserved.find(i);
        const std::string path =
            record->resources[i].relativePath ? *record->resources[i].relativePath
            : early != reserved.end()
                ? early->second
                : catalog.reserveLegacyExportPath(*record, static_cast<int64_t>(i), configuration_.layout, stop);
        if (!isSafeCatalogPath(path)) throw UnsafeCatalogPathError(record->id);
        const FileDigest digest = copyResource(*record, record->resources[i], path, item, stop);
        record->resources[i].relativePath = path;
        record->resources[i].byteSize = digest.bytes;
        record->resources[i].sha256 = digest.sha256;
        record->resources[i].embeddedMetadata = readEmbeddedMetadata(record->id, record->resources[i], stop);
        item.bytes += digest.bytes;
        changeAndPublish([&](Status& s) { s.progress.bytesWritten += digest.bytes; });
    }
    throwIfCancelled(stop);

    for (ResourceFile& resource : record->resources)
        if (!resource.embeddedMetadata && resource.relativePath)
            resource.embeddedMetadata = readEmbeddedMetadata(record->id, resource, stop);
    writeSidecars(*record, item);
    item.record = std::move(*record);
    batch.add(std::move(item), now());
}

void FolderCopyEngine::commitBatch(FolderCopyBatch& batch) {
    std::vector<FolderCopyBatch::Finished> items = batch.take();
    if (items.empty()) return;
    const auto failAll = [&](const std::exception& error) {
        for (FolderCopyBatch::Finished& item : items) failItem(std::move(item.job), error);
    };
    try {
        FolderCopyBatch::makeDurable(configuration_.files, configuration_.layout.root(), items);
    } catch (const std::exception& e) {
        failAll(e);
        return;
    }
    std::vector<bool> stored(items.size(), false);
    try {
        // Every record and verified job in one write.
        DatabaseQueue::Group group(catalog().db());
        for (size_t i = 0; i < items.size(); ++i) {
            ExportJob verified = items[i].job;
            verified.state = ExportState::verified;
            verified.lastError.reset();
            stored[i] = catalog().storeResourceFields(items[i].record, verified).has_value();
        }
        group.commit();
    } catch (const std::exception& e) {
        failAll(e);
        return;
    }
    int64_t verified = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        if (stored[i]) {
            ++verified;
            continue;
        }
        failItem(std::move(items[i].job), PhotoKitSource::SourceError::assetMissing(items[i].job.assetID));
    }
    changeAndPublish([&](Status& s) {
        for (int64_t i = 0; i < verified; ++i) concurrency_.recordSuccess();
        s.progress.verified += verified;
        s.progress.verifiedSinceStart += verified;
    });
}

bool FolderCopyEngine::recordFailure(ExportJob job, const std::exception& error) {
    const std::string text = error.what();
    const bool first = job.attempts == 0;
    configuration_.policy.recordFailure(job, text, now(), configuration_.random);
    bool recorded = true;
    try {
        configuration_.catalog->save(job);
    } catch (const std::exception&) {
        // The failure is still counted and shown; the job stays as stored.
        recorded = false;
    }
    const bool throttled = looksLikeThrottling(error);
    changeAndPublish([&](Status& s) {
        if (throttled) concurrency_.recordThrottle();
        if (first) s.progress.failed += 1;
        s.recentErrors.insert(s.recentErrors.begin(), text);
        if (s.recentErrors.size() > Status::maxRecentErrors) s.recentErrors.resize(Status::maxRecentErrors);
    });
    return recorded;
}

bool FolderCopyEngine::moveRenamedCopy(AssetRecord& record, size_t index, std::stop_token stop) {
    ResourceFile& resource = record.resources[index];
    const std::string from = *resource.relativePath;
    // Copies are stored under their name, perhaps with a number added: one
    // whose name does not begin with the file's is one of a renamed file.
    const std::string& name = resource.originalFilename;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem.empty() || nameOf(from).starts_with(stem)) return false;
    if (!isSafeCatalogPath(from)) throw UnsafeCatalogPathError(record.id);
    const std::string to = configuration_.catalog->reserveLegacyExportPath(record, static_cast<int64_t>(index),
                                                                           configuration_.layout, stop);
    if (to == from) return false;
    if (!isSafeCatalogPath(to)) throw UnsafeCatalogPathError(record.id);
    FileSystem& files = configuration_.files;
    const FileDescriptor root = files.openFolder(configuration_.layout.root());
    if (!files.statAt(root.get(), from)) return false; // the re-check copies it again
    if (const std::string parent = parentOf(to); !parent.empty()) makeFolders(files, root.get(), parent, 0755);
    const std::optional<ResourceFile> primary = record.primaryResource();
    const bool sidecarsFollow = primary && primary->relativePath == from;
    moveWithoutReplacing(files, root.get(), from, to);
    // Recorded at once, as the file is already whole on the disk: only the
    // move itself has to be made durable first. (Rare; a batch of its own.)
    FolderCopyBatch::Finished moved;
    moved.folders = {parentOf(from), parentOf(to)};
    FolderCopyBatch::makeDurable(files, configuration_.layout.root(), {moved});
    resource.relativePath = to;
    // The sidecars of the old name speak for nobody now; the new ones are
    // written beside the file once the item is done.
    if (sidecarsFollow) {
        for (const char* extension : {"json", "xmp"}) {
            try {
                files.removeFile(root.get(), LibraryLayout::sidecarPath(from, extension));
            } catch (const FileSystemError&) {
            }
        }
    }
    return true;
}

FileDigest FolderCopyEngine::copyResource(const AssetRecord& record, const ResourceFile& resource,
                                          const std::string& path, FolderCopyBatch::Finished& item,
                                          std::stop_token stop) {
    FileSystem& files = configuration_.files;
    const std::filesystem::path& rootPath = configuration_.layout.root();
    const FileDescriptor root = files.openFolder(rootPath);
    const std::string parent = parentOf(path);
    const std::string name = nameOf(path);
    // Created beneath the root without following links, so the download's
    // own folder walk finds only folders of ours.
    if (!parent.empty()) makeFolders(files, root.get(), parent, 0755);
    const FileDescriptor folder =
        parent.empty() ? files.duplicate(root) : files.openBeneath(root.get(), parent, O_RDONLY | O_DIRECTORY);
    // Whatever ends at `path` (a fresh download, or a stray left unsynced by
    // a crash) is made durable with the batch.
    item.files.insert(path);
    item.folders.insert(parent);
    const auto download = [&](const std::string& target) {
        return source_.download(record.id, resource.originalFilename, resource.role, resource.photoKitResourceType,
                                rootPath / (parent.empty() ? target : parent + "/" + target), {}, stop,
                                PhotoKitSource::Durability::scratch);
    };
    if (!files.statAt(folder.get(), name)) return download(name);

    // A file is already at the reserved path although the catalog never
    // recorded it: a crash between the download and its record. It is kept
    // (and its inode with it) when a fresh download has the same bytes;
    // otherwise it is set aside and the fresh file takes its place.
    const FileDescriptor stray = files.openBeneath(folder.get(), name, O_RDONLY);
    const FileDigest strayDigest = PhotoKitSource::sha256(files, stray, stop);
    const std::string fresh = TemporaryNames::forDownload(configuration_.identifiers);
    const FileDigest digest = download(fresh);
    try {
        if (digest == strayDigest) {
            files.removeFile(folder.get(), fresh);
            return strayDigest;
        }
        item.folders.insert(quarantine(path));
        moveWithoutReplacing(files, folder.get(), fresh, name);
        return digest;
    } catch (...) {
        try {
            files.removeFile(folder.get(), fresh);
        } catch (const FileSystemError&) {
            // Its temporary name marks it for the next run's sweep.
        }
        throw;
    }
}

MetadataValue FolderCopyEngine::readEmbeddedMetadata(const std::string& assetID, const ResourceFile& resource,
                                                     std::stop_token stop) {
    const std::string& path = *resource.relativePath;
    if (!isSafeCatalogPath(path)) throw UnsafeCatalogPathError(assetID);
    // The readers open the file by its path: first prove that it is a
    // regular file reached beneath the root without any link.
    const FileDescriptor root = configuration_.files.openFolder(configuration_.layout.root());
    const auto st = configuration_.files.statAt(root.get(), path);
    if (!st) throw FileSystemError("read", path, ENOENT);
    if (!S_ISREG(st->st_mode)) throw UnsafeCatalogPathError(assetID);
    return EmbeddedMetadata::read(configuration_.layout.root() / path, resource.uti, stop);
}

void FolderCopyEngine::writeSidecars(const AssetRecord& record, FolderCopyBatch::Finished& item) {
    SidecarWriter(configuration_.layout, configuration_.files, configuration_.identifiers,
                  SidecarWriter::Durability::callerSyncs)
        .write(record);
    const std::optional<ResourceFile> primary = record.primaryResource();
    if (!primary || !primary->relativePath) return;
    for (const char* extension : {"json", "xmp"})
        item.files.insert(LibraryLayout::sidecarPath(*primary->relativePath, extension));
    item.folders.insert(parentOf(*primary->relativePath));
}

} // namespace pelorin
