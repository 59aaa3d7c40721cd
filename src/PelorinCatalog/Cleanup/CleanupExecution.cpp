// Executing a confirmed check batch by batch: each batch proven again by
// SHA-256 under exclusive drive leases, recorded as pending in the hub and on
// every drive holding a copy, re-read from the library, moved, and its
// outcome recorded in the hub and on the drives.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/CleanupLedgerEncoding.h"
#include "PelorinCatalog/Cleanup/DecodedDriveRecords.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Execution/ProofPool.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace pelorin {

namespace {

const char* const ledgerNote = "Not deleted: the ledger couldn't be written to every drive.";
const char* const changedNote = "Changed in Photos while Pelorin was checking it; not deleted.";
const char* const movedNote = "Moved to Recently Deleted in Photos.";

/// The re-check just before a move: the item as evaluation read it and as
/// the library reports it now must agree on everything a rebuild needs.
bool unchanged(const AssetRecord& evaluated, const LiveAssetState& fresh) {
    if (fresh.sourceKind != AssetSourceKind::userLibrary || !fresh.canDelete) return false;
    const AssetRecord& now = fresh.record;
    if (evaluated.modificationDate.has_value() != now.modificationDate.has_value()) return false;
    if (evaluated.modificationDate && evaluated.modificationDate->secondsSince1970 != now.modificationDate->secondsSince1970)
        return false;
    if (evaluated.resources.size() != now.resources.size()) return false;
    if (!now.photosDetails || !now.photosDetails->isCaptured() ||
        now.photosDetails->libraryScope != PhotosDetails::LibraryScope::personal)
        return false;
    return !ICloudCleanupEngine::memoryDifference(evaluated, now);
}

/// The files every copy of a candidate holds, when the copies agree on
/// them (the same names, sizes and digests); nothing when they don't, as
/// then a deleted item could come back as another version than left.
std::optional<std::vector<CopiedFile>> agreedCopiedFiles(const CleanupCandidate& candidate) {
    std::optional<std::vector<CopiedFile>> agreed;
    for (const auto& copy : candidate.copies) {
        std::vector<CopiedFile> files;
        for (const auto& r : copy.resources)
            files.push_back({r.originalFilename, r.byteSize.value_or(0), r.sha256.value_or("")});
        const auto order = [](const CopiedFile& a, const CopiedFile& b) {
            return std::tie(a.originalFilename, a.byteSize, a.sha256) < std::tie(b.originalFilename, b.byteSize, b.sha256);
        };
        std::sort(files.begin(), files.end(), order);
        if (agreed && *agreed != files) return std::nullopt;
        agreed = std::move(files);
    }
    return agreed;
}

} // namespace

bool ICloudCleanupEngine::writeLedgerFile(ArchiveWriter& lease, const std::string& relativePath,
                                          const CleanupLedgerFile& file) {
    std::string text;
    try {
        text = JSONEncoder::pelorin().encode(file);
    } catch (const std::exception&) {
        return false;
    }
    return writeLedgerText(lease, relativePath, text);
}

bool ICloudCleanupEngine::writeLedgerText(ArchiveWriter& lease, const std::string& relativePath,
                                          const std::string& text) {
    try {
        lease.write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), relativePath);
        return true;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

void ICloudCleanupEngine::refreshCounts(CleanupRun& run) {
    std::tie(run.deleted, run.notDeleted) = hub_.catalog().cleanupRunCounts(run.id);
}

CleanupRun ICloudCleanupEngine::executeLocked(const CleanupPreview& preview, const ProgressHandler& onProgress,
                                              std::stop_token stop) {
    const auto report = [&](const CleanupProgress& p) {
        if (onProgress) onProgress(p);
    };
    hub_.catalog().setMeta(std::string(previewUsedKey) + preview.id.uuidString(), now().iso8601());
    reconcileLocked();
    // The drives' catalogs stay open from batch to batch, and close when
    // the run ends, however it ends.
    struct KeepCatalogs {
        DecodedDriveRecords& decoded;
        explicit KeepCatalogs(DecodedDriveRecords& d) : decoded(d) { decoded.keepCatalogs = true; }
        ~KeepCatalogs() {
            decoded.keepCatalogs = false;
            decoded.catalogs.clear();
        }
    } keepCatalogs(*decoded_);

    CleanupRun run;
    run.id = newID();
    run.previewID = preview.id;
    run.startedAt = now();
    run.selection = preview.selection;
    run.policy = preview.policy;
    hub_.catalog().saveCleanupRun(run);

    const auto cut = batches(preview.eligible, preview.policy.effectiveBatchSize());
    std::set<UUID> folderOn;
    CleanupProgress progress;
    progress.batchCount = static_cast<int64_t>(cut.size());
    report(progress);

    for (size_t i = 0; i < cut.size(); ++i) {
        if (stopRequested_.load() || stop.stop_requested()) {
            run.state = CleanupRunState::stopped;
            break;
        }
        progress.batch = static_cast<int64_t>(i) + 1;
        progress.phase = "Verifying copies";
        report(progress);
        try {
            runBatch(run, static_cast<int64_t>(i), cut[i], preview.policy, folderOn, stop);
            progress.deleted = run.deleted;
            progress.notDeleted = run.notDeleted;
            progress.skipped = static_cast<int64_t>(run.skippedAtDeletion.size());
            progress.phase = "Recorded";
            report(progress);
            if (i + 1 == cut.size()) run.state = CleanupRunState::finished;
        } catch (const std::exception& e) {
            const auto* cleanup = dynamic_cast<const CleanupError*>(&e);
            run.state = cleanup && cleanup->code() == CleanupError::Code::declinedByUser ? CleanupRunState::stopped
                                                                                          : CleanupRunState::failed;
            run.lastError = NativeStorageError::describe(e);
            break;
        }
    }

    try {
        refreshCounts(run);
    } catch (const std::exception&) {
    }
    run.finishedAt = now();
    hub_.catalog().saveCleanupRun(run);
    progress.phase = std::string(rawValue(run.state));
    report(progress);
    return run;
}

void ICloudCleanupEngine::runBatch(CleanupRun& run, int64_t index, const std::vector<CleanupCandidate>& batch,
                                   const CleanupPolicy& policy, std::set<UUID>& folderOn, std::stop_token stop) {
    const UUID& runID = run.id;
    std::vector<std::string> ids;
    for (const auto& c : batch) ids.push_back(c.assetID);
    const auto destinations = hub_.destinations();
    auto leases = acquireLeases(destinations, false).first;
    struct Release {
        Leases& leases;
        ~Release() { ICloudCleanupEngine::release(leases); }
    } releaseAtEnd{leases};

    Evaluation evaluation = evaluate(ids, policy, Verification::sha256, leases, stop);
    run.skippedAtDeletion.insert(run.skippedAtDeletion.end(), evaluation.skipped.begin(), evaluation.skipped.end());
    Catalog& catalog = hub_.catalog();
    if (evaluation.eligible.empty()) {
        refreshCounts(run);
        catalog.saveCleanupRun(run);
        return;
    }

    const Date recordedAt = now();
    // The candidates move into their entries: the evaluation's are not read
    // again.
    std::vector<CleanupLedgerEntry> entries;
    entries.reserve(evaluation.eligible.size());
    for (auto& candidate : evaluation.eligible) {
        CleanupLedgerEntry e;
        e.runID = runID;
        e.batch = index;
        e.assetID = candidate.assetID;
        e.candidate = std::move(candidate);
        e.recordedAt = recordedAt;
        entries.push_back(std::move(e));
    }
    // The batch's entries are written four times over (to the hub before and
    // after the move, in the pending and the outcome file): their candidates,
    // nearly all of their bytes, are encoded once for all of it.
    // Spread over a few threads: a batch's hundreds of entries are
    // encoded before each of its hub saves, the drives waiting.
    const CleanupLedgerEncoding encoding(entries, [](size_t count, const std::function<void(size_t)>& work) {
        ProofPool::forEachIndex(count, 25, work);
    });
    std::vector<std::string> pendingTexts = encoding.entryTexts(entries);
    catalog.saveLedger(entries, pendingTexts);

    std::map<std::string, UUID> drivesByText;
    for (const auto& e : entries)
        for (const auto& copy : e.candidate.copies) drivesByText.emplace(copy.destinationID.uuidString(), copy.destinationID);
    std::vector<UUID> drives;
    for (const auto& [text, id] : drivesByText) drives.push_back(id);

    const std::string folder = runFolder(runID) + "/batch-" + std::to_string(index);
    const auto fileOf = [&](std::string_view kind) {
        return CleanupLedgerFile{1, std::string(kind), runID, index, hub_.sourceLibraryID(), now(), entries};
    };
    // A file's frame, its entries given as text.
    const auto frameOf = [&](std::string_view kind) {
        return CleanupLedgerFile{1, std::string(kind), runID, index, hub_.sourceLibraryID(), now(), {}};
    };

    // Pending, on every drive that holds a copy, before anything moves.
    std::vector<UUID> pendingOn;
    std::optional<std::string> ledgerFailure;
    // One file, the same on every drive: encoded once.
    std::string pendingText;
    try {
        pendingText = encoding.fileText(frameOf(CleanupLedgerFile::pendingKind), pendingTexts);
    } catch (const std::exception& e) {
        ledgerFailure = NativeStorageError::describe(e);
    }
    if (!ledgerFailure) {
        // The drives take it side by side, each syncing on its own; every
        // drive is tried, and the first refusal in drive order is the
        // batch's. A drive that took it gets its closing record below
        // whatever the others did.
        std::vector<std::optional<std::string>> refusals(drives.size());
        std::vector<char> took(drives.size(), 0);
        const auto failures = sideBySide(drives.size(), maxDriveThreads, [&](size_t k) {
            const UUID& drive = drives[k];
            const auto lease = leases.find(drive);
            if (lease == leases.end()) {
                refusals[k] = CleanupError::ledgerWriteFailed("drive not locked").what();
                return;
            }
            try {
                // The run's folder is new on the drive: without it durable,
                // a power cut could take the pending file with it. Once a run.
                if (!folderOn.contains(drive)) lease->second->makeFolderDurable(runFolder(runID));
                lease->second->write(
                    std::span(reinterpret_cast<const uint8_t*>(pendingText.data()), pendingText.size()),
                    folder + "-pending.json");
                took[k] = 1;
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                refusals[k] = NativeStorageError::describe(e);
            }
        });
        for (size_t k = 0; k < drives.size(); ++k)
            if (took[k]) {
                folderOn.insert(drives[k]);
                pendingOn.push_back(drives[k]);
            }
        for (const auto& failure : failures)
            if (failure) std::rethrow_exception(failure);
        for (const auto& refusal : refusals)
            if (refusal) {
                ledgerFailure = refusal;
                break;
            }
    }
    if (ledgerFailure) {
        for (auto& e : entries) {
            e.state = CleanupEntryState::notDeleted;
            e.note = ledgerNote;
        }
        // The drives that took the pending file get its closing record too,
        // so no drive holds a pending file without an outcome. The files go
        // first: until the hub records the outcome the entries stay pending,
        // and a crash in between is settled (and closed on the drives) by
        // the next reconcile.
        std::vector<UUID> closedOn;
        for (const UUID& drive : pendingOn)
            if (writeLedgerFile(*leases.at(drive), folder + "-outcome.json", fileOf(CleanupLedgerFile::outcomeKind)))
                closedOn.push_back(drive);
        for (auto& e : entries) e.outcomeWrittenTo = closedOn;
        catalog.saveLedger(entries);
        throw CleanupError::ledgerWriteFailed(*ledgerFailure);
    }
    for (auto& e : entries) e.pendingWrittenTo = drives;
    std::vector<std::string> recorded;
    // The pending texts, written everywhere they go, become the entries'
    // records with the drives filled in.
    for (size_t i = 0; i < entries.size(); ++i) {
        recorded.push_back(entries[i].assetID);
        CleanupLedgerEncoding::fillDrives(pendingTexts[i], "pendingWrittenTo", drives);
    }
    catalog.saveLedger(entries, pendingTexts);

    // The last look before the move.
    const std::vector<std::string>& eligibleIDs = recorded;
    const auto fresh = target_.liveState(eligibleIDs);
    std::set<std::string> changed;
    std::vector<std::string> toDelete;
    for (const auto& id : eligibleIDs) {
        const auto evaluated = evaluation.liveRecords.find(id);
        const auto current = fresh.find(id);
        if (evaluated == evaluation.liveRecords.end() || current == fresh.end() || !unchanged(evaluated->second, current->second))
            changed.insert(id);
        else
            toDelete.push_back(id);
    }
    // The bytes that leave are bytes the copies hold: each file that would
    // move is read in full now. A file saved since the check (an editor
    // rewriting it in place) keeps its item, whatever the records say.
    std::map<std::string, std::string> notAsCopied;
    if (!toDelete.empty()) {
        std::map<std::string, std::vector<CopiedFile>> copied;
        for (const auto& e : entries)
            if (std::find(toDelete.begin(), toDelete.end(), e.assetID) != toDelete.end()) {
                if (auto files = agreedCopiedFiles(e.candidate))
                    copied.emplace(e.assetID, std::move(*files));
                else
                    notAsCopied.emplace(e.assetID, "its copies on the drives aren't the same version");
            }
        notAsCopied.merge(target_.filesNotAsCopied(copied));
        std::erase_if(toDelete, [&](const std::string& id) { return notAsCopied.contains(id); });
    }
    std::optional<std::string> moveError;
    if (!toDelete.empty()) try {
            target_.moveToRecentlyDeleted(toDelete);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            moveError = NativeStorageError::describe(e);
        }
    const auto after = target_.liveState(eligibleIDs);

    const Date settledAt = now();
    bool anyDeleted = false;
    for (auto& e : entries) {
        if (!after.contains(e.assetID)) {
            e.state = CleanupEntryState::deleted;
            e.note = movedNote;
            e.deletedAt = settledAt;
            anyDeleted = true;
        } else {
            e.state = CleanupEntryState::notDeleted;
            const auto notCopied = notAsCopied.find(e.assetID);
            e.note = changed.contains(e.assetID)    ? std::string(changedNote)
                     : notCopied != notAsCopied.end() ? "Not deleted: " + notCopied->second + "."
                     : moveError                    ? "Photos didn't delete it: " + *moveError
                                                    : std::string("Photos kept it.");
        }
    }

    // The outcome files before the hub's record of the outcome, as above: a
    // crash between them leaves the entries pending for the next reconcile,
    // never a drive with a pending file and no closing one.
    std::vector<UUID> outcomeOn;
    std::optional<std::vector<std::string>> outcomeTexts;
    std::optional<std::string> outcome;
    try {
        outcomeTexts = encoding.entryTexts(entries);
        outcome = encoding.fileText(frameOf(CleanupLedgerFile::outcomeKind), *outcomeTexts);
    } catch (const std::exception&) {
        // Then no drive takes it, and the entries record none.
    }
    if (outcome) {
        std::vector<char> took(drives.size(), 0);
        for (const auto& failure : sideBySide(drives.size(), maxDriveThreads, [&](size_t k) {
                 if (const auto lease = leases.find(drives[k]); lease != leases.end())
                     took[k] = writeLedgerText(*lease->second, folder + "-outcome.json", *outcome);
             }))
            if (failure) std::rethrow_exception(failure);
        for (size_t k = 0; k < drives.size(); ++k)
            if (took[k]) outcomeOn.push_back(drives[k]);
    }
    for (auto& e : entries) e.outcomeWrittenTo = outcomeOn;
    // The run's record goes with the outcome it counts. The entries read as
    // in the outcome file but for the drives that took it (an entry that
    // could not be encoded fails here as it did there).
    if (outcomeTexts) {
        for (std::string& text : *outcomeTexts) CleanupLedgerEncoding::fillDrives(text, "outcomeWrittenTo", outcomeOn);
    } else {
        outcomeTexts = encoding.entryTexts(entries);
    }
    catalog.saveLedgerAndRun(entries, *outcomeTexts, run);

    if (moveError && !toDelete.empty() && !anyDeleted) throw CleanupError::declinedByUser(*moveError);
}

} // namespace pelorin
