// Registering, renaming and forgetting destinations.

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/TextTrimming.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "Platform/Files/FileSystemError.h"

#include <algorithm>
#include <sqlite3.h>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

/// A folder as the file system knows it, whatever the spelling of its path.
using FolderKey = std::pair<uint64_t, uint64_t>;

FolderKey keyOf(const struct stat& status) {
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

/// The status of the entry at the absolute, link-free `path`, not following a
/// link at its end; nothing when there is no such entry.
std::optional<struct stat> statusAt(FileSystem& files, const fs::path& path) {
    const FileDescriptor top = files.openFolder("/");
    const fs::path below = path.relative_path();
    if (below.empty()) return files.status(top);
    try {
        return files.statAt(top.get(), below.string());
    } catch (const FileSystemError& e) {
        throw FileSystemError(e.operation(), path.string(), e.code());
    }
}

/// The folder at the absolute, link-free `folder` followed by each of its
/// parents up to "/". Walking the real parents makes another spelling of
/// the same folder (a case-insensitive drive) meet the same keys.
std::vector<FolderKey> folderAndParents(FileSystem& files, const fs::path& folder) {
    std::vector<FolderKey> chain;
    fs::path at = folder;
    while (true) {
        if (const auto status = statusAt(files, at)) chain.push_back(keyOf(*status));
        if (at == at.root_path() || at.empty()) break;
        at = at.parent_path();
    }
    return chain;
}

bool contains(const std::vector<FolderKey>& chain, const FolderKey& key) {
    return std::find(chain.begin(), chain.end(), key) != chain.end();
}

/// `path` without a trailing separator ("/a/b/" is "/a/b"), so that its
/// parent is the real parent folder.
fs::path withoutTrailingSeparator(fs::path path) {
    const std::string text = path.string();
    if (text.size() > 1 && text.back() == '/') return fs::path(text.substr(0, text.size() - 1));
    return path;
}

/// `name` with every byte that begins no UTF-8 sequence read as Latin-1. A
/// folder named by an older system (a Latin-1 "été") is offered under its
/// folder name; kept as it is, that name could not be stored in any record,
/// and the drive would be half registered when that came to light.
std::string readableName(const std::string& name) {
    if (unicode::isValidUTF8(name)) return name;
    std::string text;
    for (size_t at = 0; at < name.size();) {
        const auto lead = static_cast<unsigned char>(name[at]);
        const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (length > 0 && at + length <= name.size() &&
            unicode::isValidUTF8(std::string_view(name).substr(at, length))) {
            text.append(name, at, length);
            at += length;
        } else {
            text += static_cast<char>(0xC0 | (lead >> 6));
            text += static_cast<char>(0x80 | (lead & 0x3F));
            ++at;
        }
    }
    return text;
}

std::string trimmedName(const std::string& name) {
    const std::string trimmed(unicode::trimmingWhitespaceAndNewlines(readableName(name)));
    if (trimmed.empty()) throw NativeStorageError(NativeStorageError::Code::invalidName);
    return trimmed;
}

} // namespace

StorageLocation StorageHub::addDestination(const fs::path& folder, const std::string& name, std::stop_token stop) {
    return registerDestination(folder, name, false, std::move(stop));
}

void StorageHub::refuseNestedFolder(const fs::path& folder) {
    FileSystem& files = access_.files;
    const auto folderStatus = statusAt(files, folder);
    if (!folderStatus) throw NativeStorageError::destinationOffline(folder.filename().string());
    const FolderKey chosen = keyOf(*folderStatus);
    const std::vector<FolderKey> chosenChain = folderAndParents(files, folder);

    // The hub folder, any folder around it (the home folder) or in it.
    const std::vector<FolderKey> hubChain = folderAndParents(files, directory_);
    if (contains(hubChain, chosen) || (!hubChain.empty() && contains(chosenChain, hubChain.front())))
        throw NativeStorageError::nestedDestination(internalDataName);

    for (const StorageLocation& registered : destinations()) {
        fs::path at;
        try {
            at = registered.root.resolve(access_);
        } catch (const std::exception&) {
            continue;  // disconnected or changed: no longer where it was
        }
        const std::vector<FolderKey> otherChain = folderAndParents(files, at);
        if (otherChain.empty() || otherChain.front() == chosen) continue;
        if (contains(chosenChain, otherChain.front()) || contains(otherChain, chosen))
            throw NativeStorageError::nestedDestination(registered.name);
    }
}

StorageLocation StorageHub::registerDestination(const fs::path& chosen, const std::string& name, bool allowLegacy,
                                                std::stop_token stop) {
    FileSystem& files = access_.files;
    const std::string trimmed = trimmedName(name);

    fs::path folder;
    try {
        folder = withoutTrailingSeparator(files.resolvedPath(chosen));
    } catch (const std::exception&) {
        throw NativeStorageError::destinationOffline(trimmed);
    }
    std::optional<struct stat> status;
    try {
        status = statusAt(files, folder);
    } catch (const std::exception&) {
        status.reset();
    }
    if (!status || !S_ISDIR(status->st_mode)) throw NativeStorageError::destinationOffline(trimmed);
    if (!files.mayWrite(folder)) throw NativeStorageError::notWritable(trimmed);
    // Refused before the marker is written: a folder whose catalog could
    // never be opened would otherwise keep a marker of a drive no hub knows.
    if ((folder / archiveCatalogPath).string().size() >= static_cast<size_t>(sqlite3_vfs_find(nullptr)->mxPathname))
        throw RefusedInputError(RefusedInputError::Subject::drive, trimmed, RefusedInputError::pathTooLong);

    std::optional<struct stat> markerStatus;
    {
        const FileDescriptor opened = files.openFolder(folder);
        if (!allowLegacy) {
            std::optional<struct stat> legacy;
            try {
                legacy = files.statAt(opened.get(), legacyCatalogPath);
            } catch (const FileSystemError&) {
                // A link or a file where the catalog's folder belongs.
                RefusedInputError::rethrowNaming(RefusedInputError::Subject::drive, trimmed);
            }
            if (legacy) throw NativeStorageError(NativeStorageError::Code::legacyBackupFolder);
        }
        refuseNestedFolder(folder);
        markerStatus = files.statAt(opened.get(), ArchiveRoot::markerName);
    }

    ArchiveIdentity identity{sourceLibraryID_, UUID::newFrom(access_.identifiers)};
    if (markerStatus) {
        const ArchiveIdentity found = ArchiveRoot::readMarker(folder, files);
        if (found.sourceLibraryID != sourceLibraryID_)
            throw NativeStorageError(NativeStorageError::Code::foreignArchive);
        identity = found;
    }

    const ArchiveRoot root = ArchiveRoot::registerFolder(folder, identity, access_);
    // A refusal from here on says what stays of the registration on the drive.
    const bool markerAdded = !markerStatus;
    bool catalogOpened = false;
    try {
        // The archive connection closes when this handle goes, on success and
        // on every failure alike.
        Catalog archive(files, folder / archiveCatalogPath);
        catalogOpened = true;
        archive.bindArchive(identity.sourceLibraryID, identity.destinationID);
        archive.registerStorage(root, trimmed, access_);
        catalog_->registerStorage(root, trimmed, access_);
        importCompletedChunks(archive, stop);
    } catch (const std::exception& e) {
        const std::string problem = RefusedInputError::problemOf(e);
        if (problem.empty()) throw;
        throw RefusedInputError::afterRegistrationBegan(trimmed, problem, markerAdded, catalogOpened);
    }
    return StorageLocation{trimmed, root};
}

void StorageHub::renameDestination(const UUID& destinationID, const std::string& name) {
    const std::string trimmed = trimmedName(name);
    const StorageLocation registered = location(destinationID);
    try {
        registered.root.resolve(access_);
    } catch (const std::exception&) {
        throw NativeStorageError::destinationOffline(registered.name);
    }
    const OpenedArchive opened = openArchive(destinationID);
    // The drive first: should the hub's write fail, the drive already carries
    // the new name and the next registration brings the hub along.
    opened.catalog->registerStorage(registered.root, trimmed, access_);
    catalog_->registerStorage(registered.root, trimmed, access_);
}

int64_t StorageHub::forgetDestination(const UUID& destinationID) {
    location(destinationID);
    return catalog_->forgetStorage(destinationID, sourceLibraryID_);
}

} // namespace pelorin
