// The way back: a deleted item is rebuilt from a verified drive copy, staged
// in a private folder on this computer, created anew in the photo library and
// recorded in its ledger entry. Drives are only read.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Export/StagingFolder.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>

namespace pelorin {

namespace {
// Tries recordRestored makes to save an entry, one straight after the other without a pause.
constexpr int ledgerSaveAttempts = 3;
}

// Builds the staged name from the index and a checked extension, never from the original filename,
// which travels in the request instead. The index keeps two resources of one copy apart. Index 2
// with the extension heic gives 2-resource.heic; an unknown type, or an extension that is empty or
// longer than 8 characters, gives just 2-resource.
std::string ICloudCleanupEngine::stagedName(size_t index, const ResourceFile& resource) {
    std::string name = std::to_string(index) + "-resource";
    if (!resource.uti) return name;
    const auto type = TypeIdentifier::fromIdentifier(*resource.uti);
    if (!type) return name;
    const auto extension = type->preferredFilenameExtension();
    if (!extension || extension->empty() || extension->size() > 8) return name;
    // Only ASCII letters and digits pass, so no slash or dot from a type's extension can become
    // part of the path.
    if (!std::all_of(extension->begin(), extension->end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
        return name;
    return name + "." + std::string(*extension);
}

// Copies one resource from the drive into a new file while withVerifiedResource holds it open. The
// bytes go through in pieces, so memory use depends on stageChunkBytes and not on the size of a
// video.
void ICloudCleanupEngine::stage(const ResourceFile& resource, ArchiveWriter& lease, FileSystem& files,
                                const std::filesystem::path& to) {
    lease.withVerifiedResource(resource, [&](VerifiedArchiveResource& stored) {
        const FileDescriptor folder = files.openFolder(to.parent_path());
        const FileDescriptor file = files.createExclusive(folder.get(), to.filename().string(), 0600);
        // The last piece is the remainder: 10 bytes in pieces of 4 would go as 4, 4 and 2. An
        // empty resource skips the loop and still leaves an empty file for the library to take.
        for (int64_t offset = 0; offset < stored.byteSize();) {
            const int64_t count = std::min(stageChunkBytes, stored.byteSize() - offset);
            const auto bytes = stored.read(offset, count);
            files.write(file, bytes);
            offset += count;
        }
    });
}

// Runs on the worker while the busy flag is held. Results are keyed by entry ID: a repeated ID
// collapses into one, and an ID the ledger doesn't hold gets no result at all. Entries are handled
// in ledger order, not in the order asked for.
std::map<std::string, CleanupRestoreResult> ICloudCleanupEngine::restoreLocked(
    const std::vector<std::string>& entryIDs, PhotoLibraryRestoreTarget& into, const std::filesystem::path& staging,
    std::stop_token stop) {
    const std::set<std::string> wanted(entryIDs.begin(), entryIDs.end());
    std::vector<CleanupLedgerEntry> kept;
    for (auto& e : hub_.catalog().ledgerEntries())
        if (wanted.contains(e.id())) kept.push_back(std::move(e));
    std::vector<std::string> ids;
    for (const auto& e : kept) ids.push_back(e.assetID);
    // One library query covers all wanted entries, instead of one for each.
    const auto present = target_.liveState(ids);

    std::map<std::string, CleanupRestoreResult> results;
    for (auto& entry : kept) {
        throwIfCancelled(stop);
        // This answer stands when the entry has no copies or when every one of them is passed
        // over.
        CleanupRestoreResult result = CleanupRestoreResult::noCopyAvailable();
        // The order of these tests matters: the ledger state, then an item already in the library,
        // then an item made by an earlier, interrupted restore. Only when all three find nothing
        // is a new item created.
        if (entry.state != CleanupEntryState::deleted) {
            result = CleanupRestoreResult::notRestorable(entry.state == CleanupEntryState::restored ? "Already restored."
                                                                                                   : "It wasn't deleted.");
        } else if (present.contains(entry.assetID)) {
            result = CleanupRestoreResult::alreadyInPhotos();
        } else if (auto adopted = adoptEarlierRestore(entry, into)) {
            result = std::move(*adopted);
        } else {
            // Taken as a copy because recordRestored assigns to entry while the name inside the
            // current copy is still in use.
            const auto copies = entry.candidate.copies;
            for (const auto& copy : copies) {
                // Tells a failure before the library made the item from one after it. If the item
                // exists but its ledger entry couldn't be saved, the kind is failed and this flag
                // alone stops the loop.
                bool created = false;
                // A copy that can't be reached doesn't overwrite an earlier answer: if the first
                // copy failed and the second drive is absent, the first failure is reported. A
                // later success replaces it.
                if (auto attempt = restoreFromCopy(entry, copy, into, staging, stop, created);
                    attempt.kind != CleanupRestoreResult::Kind::noCopyAvailable)
                    result = attempt;
                // Once the library made an item, no other copy may make a second.
                if (created || result.kind == CleanupRestoreResult::Kind::restored) break;
            }
        }
        results.insert_or_assign(entry.id(), result);
    }
    return results;
}

// Works in two stages with different outcomes. A drive that can't be opened gives noCopyAvailable;
// once it is open, an error while reading, checking, staging or creating gives failed with its
// description. In both cases the caller may go on to the next copy.
CleanupRestoreResult ICloudCleanupEngine::restoreFromCopy(CleanupLedgerEntry& entry, const CleanupCopy& copy,
                                                          PhotoLibraryRestoreTarget& into,
                                                          const std::filesystem::path& staging, std::stop_token stop,
                                                          bool& created) {
    std::optional<StorageLocation> location;
    std::unique_ptr<ArchiveWriter> lease;
    try {
        location = hub_.location(copy.destinationID);
        lease = std::make_unique<ArchiveWriter>(location->root, true, access_,
                                                ArchiveWriter::Options{location->name, stop});
    } catch (const std::exception&) {
        return CleanupRestoreResult::noCopyAvailable(); // passed over without a word
    }
    std::optional<std::string> newID;
    try {
        openOrMakeFolder(access_.files, staging, 0700);
        // Each attempt has a folder of its own, so files staged from a failed copy don't mix with
        // the next one's. It must live until into.restore returns, because the request holds paths
        // inside it.
        StagingFolder attempt(access_.files, access_.identifiers, staging, "pelorin-restore-");
        const auto bytes = lease->read(copy.sidecarJSON.relativePath(), maxSidecarBytes);
        crypto::Sha256 hash;
        hash.update(bytes);
        // The sidecar must match the size and hash kept in the ledger entry before a byte of it is
        // parsed.
        if (static_cast<int64_t>(bytes.size()) != copy.sidecarJSON.byteSize() || hash.finishHex() != copy.sidecarJSON.sha256())
            throw BackupChunkError(BackupChunkError::Code::incomplete);
        const auto record = JSONDecoder::pelorin().decode<AssetRecord>(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // An intact sidecar can still describe another item; its ID must be the one that was
        // deleted.
        if (record.id != entry.assetID) throw BackupChunkError(BackupChunkError::Code::invalidManifest);
        // The entry ID goes along so that adoptEarlierRestore can later ask the library for the
        // item made under it.
        RestoreRequest request{entry.assetID, record, {}, entry.id()};
        for (size_t i = 0; i < copy.resources.size(); ++i) {
            const ResourceFile& file = copy.resources[i];
            const auto path = attempt.path() / stagedName(i, file);
            stage(file, *lease, access_.files, path);
            request.resources.push_back({file.role, path, file.originalFilename, file.uti});
        }
        // Before the library is asked: a process cut off from here on leaves
        // this note, and the next restore looks for the item it may have made.
        hub_.catalog().setMeta(std::string(restoreIntentKey) + entry.id(), copy.destinationName);
        newID = into.restore(request);
        created = true;
    } catch (const CancellationError&) {
        // Without this clause the next one could report a cancellation as a failed copy, and the
        // loop would try another drive.
        throw;
    } catch (const std::exception& e) {
        return CleanupRestoreResult::failed(NativeStorageError::describe(e));
    }
    // The drive is let go before the ledger is written, since nothing more is read from it.
    lease->end();
    return recordRestored(entry, *newID, copy.destinationName);
}

// Returns no value when the caller should restore from a copy, and a result when the matter is
// settled. The library is asked only if a note exists.
std::optional<CleanupRestoreResult> ICloudCleanupEngine::adoptEarlierRestore(CleanupLedgerEntry& entry,
                                                                            PhotoLibraryRestoreTarget& into) {
    std::optional<std::string> destinationName;
    std::optional<std::string> made;
    try {
        destinationName = hub_.catalog().meta(std::string(restoreIntentKey) + entry.id());
        if (!destinationName) return std::nullopt;
        made = into.restoredItem(entry.id());
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        // Not knowing whether the item exists must end this entry: returning no value here would
        // send the caller on to create a possible duplicate.
        return CleanupRestoreResult::failed(NativeStorageError::describe(e));
    }
    // The note was written but the library knows no such item, so the earlier attempt stopped
    // before creating one.
    if (!made) return std::nullopt;
    return recordRestored(entry, *made, *destinationName);
}

// Changes a copy and assigns it to entry only after the save succeeds, so a failed save leaves the
// caller's entry marked deleted, as the ledger has it.
CleanupRestoreResult ICloudCleanupEngine::recordRestored(CleanupLedgerEntry& entry, const std::string& newID,
                                                         const std::string& destinationName) {
    auto updated = entry;
    updated.state = CleanupEntryState::restored;
    updated.restoredAs = newID;
    updated.restoredAt = now();
    updated.note = "Restored to Photos from " + destinationName + ".";
    std::string lastError;
    for (int attempt = 0; attempt < ledgerSaveAttempts; ++attempt) {
        try {
            hub_.catalog().saveLedger({updated});
            entry = updated;
            // The entry names its item now; a note that outlives this is
            // never read again (only deleted entries are restored).
            try {
                hub_.catalog().setMeta(std::string(restoreIntentKey) + entry.id(), std::nullopt);
            } catch (const std::exception&) {
            }
            return CleanupRestoreResult::restored(newID);
        } catch (const std::exception& e) {
            lastError = NativeStorageError::describe(e);
        }
    }
    // The text names the new item because it does exist. The intent note is still in place, so a
    // later restore of this entry can adopt the item instead of making another.
    return CleanupRestoreResult::failed("Restored to Photos as " + newID + ", but the deletion record couldn't be updated (" +
                                        lastError + ").");
}

} // namespace pelorin
