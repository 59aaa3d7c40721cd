#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Archives/RefusedInputError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/StandardCollation.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/SystemVolumeInfo.h"

#include <algorithm>
#include <cerrno>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

constexpr mode_t kPlainFolderMode = 0777;  // less the umask
constexpr mode_t kStagingFolderMode = 0700;
constexpr size_t kImportBatch = 200;

/// The library identity stored in the hub, or a new one written there. A
/// stored value that cannot be read or parsed counts as none.
UUID hubLibraryIdentity(Catalog& catalog, IdentifierSource& identifiers) {
    std::optional<std::string> stored;
    try {
        stored = catalog.meta(StorageHub::sourceLibraryKey);
    } catch (const std::exception&) {
        stored.reset();
    }
    if (stored) {
        if (const auto parsed = UUID::parse(*stored)) return *parsed;
    }
    const UUID fresh = UUID::newFrom(identifiers);
    catalog.setMeta(StorageHub::sourceLibraryKey, fresh.uuidString());
    return fresh;
}

/// A name an interrupted run of ours leaves in staging: "pelorin-…" folders
/// and copies, and temporary files (a photo-database copy's ".<UUID>.partial",
/// with the journal SQLite keeps beside it).
bool isLeftInStaging(std::string_view name) {
    if (name.starts_with("pelorin-") || TemporaryNames::isTemporary(name)) return true;
    constexpr std::string_view journal = "-journal";
    return name.ends_with(journal) && TemporaryNames::isTemporary(name.substr(0, name.size() - journal.size()));
}

/// Removes what interrupted runs left in staging, each on its own, a
/// failure never stopping the next.
void sweepStaging(FileSystem& files, const FileDescriptor& staging) {
    std::vector<DirectoryEntry> entries;
    try {
        entries = files.list(staging.get());
    } catch (const std::exception&) {
        return;
    }
    for (const DirectoryEntry& entry : entries) {
        if (!isLeftInStaging(entry.name)) continue;
        try {
            StagingFolder::removeEntry(files, staging, entry.name);
        } catch (const std::exception&) {
            // Left for the next opening.
        }
    }
}

/// The hub's own folder `name`, made when missing; a link or a file under
/// that name is refused with a sentence naming the hub.
FileDescriptor ownFolder(FileSystem& files, const FileDescriptor& hub, const fs::path& directory,
                         const std::string& name, mode_t mode) {
    try {
        return openOrMakeFolderBeneath(files, hub.get(), name, mode);
    } catch (const FileSystemError& e) {
        if (e.code() != ELOOP && e.code() != ENOTDIR) throw;
        throw RefusedInputError(RefusedInputError::Subject::hub, directory.string(),
                                "its “" + name + "” folder is a link or not a folder, and is never followed");
    }
}

const WallClock& systemClock() {
    static const SystemWallClock clock;
    return clock;
}

/// The record the hub keeps for an incoming verified record: the hub's own
/// analysis stays, and so do place and people unless the drive knows them.
AssetRecord mergedIntoHub(AssetRecord incoming, const AssetRecord& hub) {
    incoming.ocrText = hub.ocrText;
    incoming.labels = hub.labels;
    incoming.aiCaption = hub.aiCaption;
    incoming.perceptualHash = hub.perceptualHash;
    incoming.eventID = hub.eventID;
    if (!incoming.placeName) incoming.placeName = hub.placeName;
    if (incoming.people.empty()) incoming.people = hub.people;
    return incoming;
}

} // namespace

StorageHub::StorageHub(const fs::path& directory, const ArchiveRoot::Access& access)
    : StorageHub(directory, access, std::make_shared<SystemVolumeInfo>(access.folders.systemRoot())) {}

StorageHub::StorageHub(const fs::path& directory, const ArchiveRoot::Access& access,
                       std::shared_ptr<const VolumeInfoSource> volumes)
    : access_(access), volumeInfo_(std::move(volumes)), clock_(&systemClock()) {
    FileSystem& files = access.files;
    // The hub folder may be reached through links (the user's own layout);
    // nothing beneath it is: a "staging" that links elsewhere would have the
    // sweep delete files outside the hub.
    const FileDescriptor hub = openOrMakeFolder(files, directory, kPlainFolderMode);
    directory_ = files.resolvedPath(directory);
    try {
        catalog_ = std::make_shared<Catalog>(files, directory_ / "hub.sqlite", Catalog::Placement::local);
    } catch (const std::exception&) {
        RefusedInputError::rethrowNaming(RefusedInputError::Subject::hub, directory_.string());
    }
    sourceLibraryID_ = hubLibraryIdentity(*catalog_, access.identifiers);
    const FileDescriptor staging = ownFolder(files, hub, directory_, "staging", kStagingFolderMode);
    sweepStaging(files, staging);
    const FileDescriptor thumbnails = ownFolder(files, hub, directory_, "thumbnails", kPlainFolderMode);
    ReplicaThumbnailer::sweepLeftovers(files, thumbnails.get());
}

StorageHub::~StorageHub() = default;

std::vector<StorageLocation> StorageHub::destinations() {
    std::vector<StorageLocation> list = catalog_->storageLocations(sourceLibraryID_);
    const unicode::StandardCollation collation;
    std::stable_sort(list.begin(), list.end(), [&](const StorageLocation& a, const StorageLocation& b) {
        return collation.compare(a.name, b.name) < 0;
    });
    return list;
}

StorageLocation StorageHub::location(const UUID& destinationID) {
    for (StorageLocation& entry : destinations())
        if (entry.root.identity.destinationID == destinationID) return std::move(entry);
    throw NativeStorageError(NativeStorageError::Code::unknownDestination);
}

OpenedArchive StorageHub::openArchive(const UUID& destinationID) {
    StorageLocation registered = location(destinationID);
    fs::path folder;
    try {
        folder = registered.root.resolve(access_);
    } catch (const std::exception&) {
        throw NativeStorageError::destinationOffline(registered.name);
    }
    std::shared_ptr<Catalog> archive;
    std::optional<ArchiveIdentity> identity;
    try {
        archive = std::make_shared<Catalog>(access_.files, folder / archiveCatalogPath);
        identity = archive->archiveIdentity();
    } catch (const std::exception&) {
        // SQLite tells a drive it may not write to only as a file it could not open.
        if (!access_.files.mayWrite(folder))
            throw RefusedInputError(RefusedInputError::Subject::drive, registered.name, RefusedInputError::notWritable);
        RefusedInputError::rethrowNaming(RefusedInputError::Subject::drive, registered.name);
    }
    if (!identity || *identity != registered.root.identity)
        throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch);
    return OpenedArchive{std::move(registered), std::move(archive)};
}

void StorageHub::importIntoHub(const BackupChunk& chunk) { importIntoHub(chunk, nullptr, {}); }

void StorageHub::importIntoHub(const BackupChunk& chunk, std::stop_token stop) {
    importIntoHub(chunk, nullptr, std::move(stop));
}

void StorageHub::importEncodedIntoHub(const BackupChunk& chunk, const std::string& manifest) {
    importIntoHub(chunk, &manifest, {});
}

void StorageHub::importIntoHub(const BackupChunk& chunk, const std::string* manifest, std::stop_token stop) {
    if (chunk.state() != BackupChunk::State::complete || chunk.sourceLibraryID() != sourceLibraryID_)
        throw BackupChunkError(BackupChunkError::Code::invalidManifest);
    // The mark is written only after the last item, and a chunk row stored
    // by this very call (a first import, or one after the destination was
    // forgotten) always gets its items, whatever an old mark says.
    const std::string mark = importedChunkKey + chunk.id().uuidString();
    // Encoded a batch of items at a time, never as one tree of the whole
    // month, and heeding the stop between batches.
    std::string encoded;
    if (!manifest) encoded = JsonCoding<BackupChunk>::encodeText(chunk, stop);
    const bool stored = catalog_->importChunk(chunk, manifest ? *manifest : encoded);
    if (!stored && catalog_->meta(mark)) return;
    std::vector<AssetRecord> batch;
    Date latest = Date::now(*clock_);
    if (chunk.completedAt() && *chunk.completedAt() < latest) latest = *chunk.completedAt();
    // The receipts are keyed by item identifier in byte order already. A
    // drive's month may hold a hundred thousand items: the stop is heeded
    // once a batch, and the mark, written last, stays unwritten, so the next
    // import of the chunk writes what this one left.
    size_t read = 0;
    for (const auto& [id, receipt] : chunk.receipts()) {
        if (read++ % kImportBatch == 0) throwIfCancelled(stop);
        std::optional<Date> modified = receipt.modificationDate;
        if (modified && *modified > latest) modified = latest;
        const std::optional<AssetRecord> hub = catalog_->asset(id);
        if (hub && hub->modificationDate && modified && *hub->modificationDate > *modified) continue;
        // Copied once, only when it is written: a month's records are most
        // of what the import at the end of a run spends.
        AssetRecord incoming = receipt;
        incoming.modificationDate = modified;
        batch.push_back(hub ? mergedIntoHub(std::move(incoming), *hub) : std::move(incoming));
        if (batch.size() == kImportBatch) {
            catalog_->upsert(batch);
            batch.clear();
        }
    }
    catalog_->upsert(batch);
    catalog_->setMeta(mark, "1");
}

} // namespace pelorin
