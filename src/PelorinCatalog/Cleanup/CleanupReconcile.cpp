// Settling what an interruption left open: pending entries take the state
// the library shows now, the drives that hold the run's pending files get a
// reconciled ledger file, and runs still marked running become interrupted.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Hub/StorageHub.h"

#include <algorithm>

namespace pelorin {

void ICloudCleanupEngine::sweepLedgerLeftovers() {
    auto leases = acquireLeases(hub_.destinations(), false).first;
    try {
        for (auto& [id, lease] : leases) try {
                lease->sweepLeftovers(ledgerFolder);
            } catch (const CancellationError&) {
                throw;
            } catch (const std::exception&) {
            }
    } catch (...) {
        release(leases);
        throw;
    }
    release(leases);
}

int64_t ICloudCleanupEngine::reconcileLocked() {
    // A ledger write a kill cut off left its temporary file beside the
    // records; no publish of ours runs while the drive's lease is ours.
    sweepLedgerLeftovers();
    Catalog& catalog = hub_.catalog();
    auto pending = catalog.ledgerEntries(CleanupEntryState::pending);
    int64_t settled = 0;
    if (!pending.empty()) {
        std::vector<std::string> ids;
        for (const auto& e : pending) ids.push_back(e.assetID);
        const auto present = target_.liveState(ids);
        const Date reconciledAt = now();
        for (auto& e : pending) {
            if (present.contains(e.assetID)) {
                e.state = CleanupEntryState::notDeleted;
                e.note = "The run was interrupted before Photos deleted it.";
            } else {
                e.state = CleanupEntryState::deleted;
                e.note = "Gone from Photos; confirmed after an interrupted run.";
                e.deletedAt = reconciledAt;
            }
        }
        // The hub records the settled states only once the drives hold their
        // reconciled files (below, run by run): a crash in between leaves the
        // entries pending, and the next reconcile settles and writes them again.
        settled = static_cast<int64_t>(pending.size());

        std::map<UUID, std::vector<CleanupLedgerEntry>> byRun;
        std::vector<UUID> runOrder;
        for (auto& e : pending) {
            if (!byRun.contains(e.runID)) runOrder.push_back(e.runID);
            byRun[e.runID].push_back(e);
        }
        for (const UUID& runID : runOrder) {
            auto& group = byRun[runID];
            const std::string folder = runFolder(runID);
            // The drives the run's pending files reached: those recorded, and
            // any other drive of the entries' copies that holds one (a crash
            // between writing them and recording where they went leaves the
            // record empty).
            std::set<UUID> recorded, copyDrives;
            std::set<int64_t> batches;
            for (const auto& e : group) {
                recorded.insert(e.pendingWrittenTo.begin(), e.pendingWrittenTo.end());
                for (const auto& c : e.candidate.copies) copyDrives.insert(c.destinationID);
                batches.insert(e.batch);
            }
            std::vector<StorageLocation> targets;
            for (const auto& d : hub_.destinations()) {
                const UUID& id = d.root.identity.destinationID;
                if (recorded.contains(id) || copyDrives.contains(id)) targets.push_back(d);
            }
            auto leases = acquireLeases(targets, false).first;
            const auto holdsPendingFile = [&](ArchiveWriter& lease) {
                for (const int64_t b : batches) try {
                        lease.fileSize(folder + "/batch-" + std::to_string(b) + "-pending.json");
                        return true;
                    } catch (const std::exception&) {
                    }
                return false;
            };
            std::vector<UUID> written;
            const CleanupLedgerFile file{1, std::string(CleanupLedgerFile::reconciledKind), runID, group.front().batch,
                                         hub_.sourceLibraryID(), now(), group};
            for (auto& [id, lease] : leases) {
                if (!recorded.contains(id) && !holdsPendingFile(*lease)) continue;
                CleanupLedgerFile stamped = file;
                stamped.writtenAt = now();
                // A drive recorded as holding a pending file may have lost
                // the run's folder to a power cut before it was made durable.
                try {
                    lease->makeFolderDurable(folder);
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                    continue;
                }
                if (writeLedgerFile(*lease, folder + "/reconciled-" + newID().uuidString() + ".json", stamped))
                    written.push_back(id);
            }
            std::sort(written.begin(), written.end(),
                      [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
            for (auto& e : group) e.outcomeWrittenTo = written;
            try {
                catalog.saveLedger(group);
            } catch (...) {
                release(leases);
                throw;
            }
            release(leases);
        }
    }

    for (auto& run : catalog.cleanupRuns()) {
        if (run.state != CleanupRunState::running) continue;
        run.state = CleanupRunState::interrupted;
        run.finishedAt = now();
        refreshCounts(run);
        catalog.saveCleanupRun(run);
    }
    return settled;
}

} // namespace pelorin
