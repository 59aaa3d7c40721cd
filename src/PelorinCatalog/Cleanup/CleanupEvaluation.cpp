// Which items may go: the library's answer about each item, then its copies on
// the drives, proven by size or SHA-256, on enough separate devices; bursts
// stay whole. Also the record comparison of the last check before a move,
// the drive leases and the cutting into batches.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/DecodedDriveRecords.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Execution/ChunkSidecars.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <utility>

#include <sys/stat.h>

namespace pelorin {

VerificationError::VerificationError(std::string relativePath)
    : Error("the file " + std::filesystem::path(relativePath).filename().string() + " doesn't match its checksum"),
      relativePath_(std::move(relativePath)) {}

namespace {

using Reason = CleanupSkipReason;

struct Problem {
    Reason reason;
    std::string detail;
};

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

bool sameLocation(const std::optional<GeoLocation>& a, const std::optional<GeoLocation>& b) {
    if (!a || !b) return !a && !b;
    return std::fabs(a->latitude - b->latitude) <= 1e-7 && std::fabs(a->longitude - b->longitude) <= 1e-7 &&
           std::fabs(a->altitude.value_or(0) - b->altitude.value_or(0)) <= 0.01;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

} // namespace

std::set<std::string> ICloudCleanupEngine::albumIDs(const AssetRecord& record) {
    if (record.photoKitMetadata)
        if (const auto* object = record.photoKitMetadata->objectValue(); object && !object->empty()) {
            const auto it = object->find("userAlbumMemberships");
            if (it != object->end() && it->second.arrayValue()) {
                std::set<std::string> ids;
                for (const MetadataValue& album : *it->second.arrayValue()) {
                    const auto* fields = album.objectValue();
                    if (!fields) continue;
                    const auto id = fields->find("id");
                    if (id != fields->end() && id->second.stringValue()) ids.insert(*id->second.stringValue());
                }
                return ids;
            }
        }
    return asSet(record.albums);
}

std::optional<std::string> ICloudCleanupEngine::memoryDifference(const AssetRecord& backup, const AssetRecord& live) {
    if (backup.creationDate != live.creationDate) return "Capture date";
    if (backup.isFavorite != live.isFavorite) return "Favorite";
    if (backup.isHidden != live.isHidden) return "Hidden";
    if (!sameLocation(backup.location, live.location)) return "Location";
    if (albumIDs(backup) != albumIDs(live)) return "Album membership";
    if (!backup.photosDetails || !backup.photosDetails->isCaptured()) return "Photos details";
    if (!live.photosDetails || !live.photosDetails->isCaptured()) return std::nullopt;
    const PhotosDetails& b = *backup.photosDetails;
    const PhotosDetails& l = *live.photosDetails;
    if (b.title != l.title) return "Title";
    if (b.caption != l.caption) return "Caption";
    if (asSet(b.keywords) != asSet(l.keywords)) return "Keywords";
    if (b.peopleCaptured && l.peopleCaptured && asSet(b.people) != asSet(l.people)) return "People";
    if (b.libraryScope != l.libraryScope) return "Library";
    return std::nullopt;
}

std::vector<std::vector<CleanupCandidate>> ICloudCleanupEngine::batches(const std::vector<CleanupCandidate>& candidates,
                                                                       int64_t size) {
    std::vector<std::vector<CleanupCandidate>> units;
    std::map<std::string, size_t> burstUnit;
    for (const auto& c : candidates) {
        if (c.burstIdentifier) {
            const auto [it, isNew] = burstUnit.try_emplace(*c.burstIdentifier, units.size());
            if (!isNew) {
                units[it->second].push_back(c);
                continue;
            }
        }
        units.push_back({c});
    }
    std::vector<std::vector<CleanupCandidate>> result;
    std::vector<CleanupCandidate> current;
    for (auto& unit : units) {
        if (!current.empty() && static_cast<int64_t>(current.size() + unit.size()) > size) {
            result.push_back(std::move(current));
            current.clear();
        }
        current.insert(current.end(), unit.begin(), unit.end());
    }
    if (!current.empty()) result.push_back(std::move(current));
    return result;
}

void ICloudCleanupEngine::verify(const std::vector<ResourceFile>& resources, const ChunkAssetSidecar& sidecar,
                                 ArchiveWriter& lease, Verification by) {
    struct File {
        std::optional<std::string> path;
        std::optional<int64_t> size;
        std::optional<std::string> sha256;
    };
    std::vector<File> files;
    for (const auto& r : resources) files.push_back({r.relativePath, r.byteSize, r.sha256});
    for (const auto* receipt : {&sidecar.json, &sidecar.xmp})
        files.push_back({receipt->relativePath(), receipt->byteSize(), receipt->sha256()});
    for (const File& f : files) {
        if (!f.path || !f.size || !f.sha256 || *f.size < 1) throw BackupChunkError(BackupChunkError::Code::incomplete);
        if (by == Verification::sha256) {
            const auto stored = lease.digest(*f.path);
            if (stored.byteSize != *f.size || stored.sha256 != *f.sha256) throw VerificationError(*f.path);
        } else if (lease.fileSize(*f.path) != *f.size) {
            throw VerificationError(*f.path);
        }
    }
}

std::optional<std::pair<dev_t, ino_t>> ICloudCleanupEngine::catalogFile(const std::filesystem::path& folder) const {
    try {
        const auto found = access_.files.statAt(access_.files.openFolder(folder).get(), StorageHub::archiveCatalogPath);
        if (found && S_ISREG(found->st_mode)) return std::pair(found->st_dev, found->st_ino);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::pair<ICloudCleanupEngine::Leases, std::vector<std::string>>
ICloudCleanupEngine::acquireLeases(const std::vector<StorageLocation>& destinations, bool shared) {
    std::vector<const StorageLocation*> ordered;
    for (const auto& d : destinations) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const StorageLocation* a, const StorageLocation* b) {
        return a->root.identity.destinationID.uuidString() < b->root.identity.destinationID.uuidString();
    });
    Leases leases;
    std::vector<std::string> failed;
    for (const StorageLocation* d : ordered) {
        try {
            leases[d->root.identity.destinationID] =
                std::make_unique<ArchiveWriter>(d->root, shared, access_, ArchiveWriter::Options{d->name, {}});
        } catch (const std::exception&) {
            failed.push_back(d->name);
        }
    }
    return {std::move(leases), std::move(failed)};
}

void ICloudCleanupEngine::release(Leases& leases) noexcept {
    for (auto& [id, lease] : leases)
        if (lease) lease->end();
    leases.clear();
}

ICloudCleanupEngine::Evaluation ICloudCleanupEngine::evaluate(const std::vector<std::string>& ids,
                                                              const CleanupPolicy& policy, Verification by,
                                                              Leases& leases, std::stop_token stop) {
    Evaluation result;
    if (ids.empty()) return result;

    // 1. Ledger and live state.
    std::set<std::string> pending, deleted;
    for (const auto& e : hub_.catalog().ledgerEntries(std::nullopt, ids)) {
        if (e.state == CleanupEntryState::pending) pending.insert(e.assetID);
        if (e.state == CleanupEntryState::deleted) deleted.insert(e.assetID);
    }
    const auto states = target_.liveState(ids);

    // 2. What the library says.
    std::map<std::string, LiveAssetState> live;
    const auto skip = [&](const std::string& id, Reason reason, std::optional<std::string> detail = std::nullopt) {
        result.skipped.push_back({id, reason, std::move(detail)});
    };
    for (const auto& id : ids) {
        throwIfCancelled(stop);
        if (pending.contains(id)) {
            skip(id, Reason::pendingFromInterruptedRun);
            continue;
        }
        const auto it = states.find(id);
        if (it == states.end()) {
            skip(id, deleted.contains(id) ? Reason::alreadyDeleted : Reason::notInLibrary);
            continue;
        }
        const LiveAssetState& state = it->second;
        switch (state.sourceKind) {
        case AssetSourceKind::cloudShared: skip(id, Reason::sharedAlbum); continue;
        case AssetSourceKind::iTunesSynced: skip(id, Reason::syncedFromComputer); continue;
        case AssetSourceKind::unknown: skip(id, Reason::ambiguous, "Unknown source type"); continue;
        case AssetSourceKind::userLibrary: break;
        }
        if (state.record.id != id) {
            skip(id, Reason::ambiguous, "Photos returned a different item");
            continue;
        }
        if (!state.canDelete) {
            skip(id, Reason::cannotDelete);
            continue;
        }
        const auto& details = state.record.photosDetails;
        if (!details || !details->isCaptured()) {
            skip(id, Reason::libraryScopeUnknown, details ? details->reason : std::nullopt);
            continue;
        }
        if (details->libraryScope == PhotosDetails::LibraryScope::sharedLibrary) {
            skip(id, Reason::sharedLibrary);
            continue;
        }
        if (details->libraryScope == PhotosDetails::LibraryScope::unknown) {
            skip(id, Reason::libraryScopeUnknown);
            continue;
        }
        live.emplace(id, state);
    }

    // 3. Where copies are recorded.
    std::map<UUID, std::map<std::string, std::vector<UUID>>> locations;
    std::vector<std::string> liveIDs;
    for (const auto& [id, state] : live) liveIDs.push_back(id);
    auto held = hub_.catalog().replicaChunks(liveIDs, hub_.sourceLibraryID());
    for (auto it = live.begin(); it != live.end();) {
        const auto found = held.find(it->first);
        if (found == held.end()) {
            skip(it->first, Reason::notBackedUp);
            it = live.erase(it);
            continue;
        }
        for (auto& [destination, chunks] : found->second) locations[destination][it->first] = std::move(chunks);
        ++it;
    }

    // 4. Proving the copies on each destination under its own lease. A
    // batch's SHA-256 proofs read every stored file and a check decodes every
    // drive's records, so the destinations are proven side by side, each on
    // a thread of a small pool the caller joins; their findings are merged
    // in destination order, which gives the verdicts and details of one
    // destination after another.
    struct DestinationFindings {
        std::optional<std::string> unavailable;
        std::map<std::string, std::vector<Problem>> problems;
        std::map<std::string, std::vector<CleanupCopy>> copies;
    };
    const auto registered = hub_.destinations();
    std::vector<UUID> order;
    for (const auto& [destination, items] : locations) order.push_back(destination);
    std::sort(order.begin(), order.end(),
              [](const UUID& a, const UUID& b) { return a.uuidString() < b.uuidString(); });
    // Each destination's decodes are its own, created here so that the
    // provers only look them up.
    for (const UUID& destinationID : order) {
        decoded_->chunks[destinationID];
        decoded_->snapshots[destinationID];
        if (decoded_->keepCatalogs) decoded_->catalogs[destinationID];
    }
    const auto prove = [&](const UUID& destinationID, DestinationFindings& out) {
        const auto location = std::find_if(registered.begin(), registered.end(), [&](const StorageLocation& l) {
            return l.root.identity.destinationID == destinationID;
        });
        if (location == registered.end()) return;
        const std::string& name = location->name;
        const auto& items = locations.at(destinationID);
        const auto lease = leases.find(destinationID);
        std::filesystem::path folder;
        DecodedDriveRecords::OpenCatalog unkept;
        DecodedDriveRecords::OpenCatalog& catalog =
            decoded_->keepCatalogs ? decoded_->catalogs.at(destinationID) : unkept;
        OpenedArchive& archive = catalog.archive;
        bool opened = lease != leases.end() && lease->second;
        if (opened) try {
                folder = location->root.resolve(access_);
                if (!archive.catalog || !catalog.file || catalogFile(folder) != catalog.file) {
                    archive = {};
                    catalog.file = catalogFile(folder);
                    archive = hub_.openArchive(destinationID);
                    // Replaced while it was opened: which file is open is
                    // unknown, so it is not used again.
                    if (catalogFile(folder) != catalog.file) catalog.file.reset();
                }
                // The root is proven here and once more after the last file
                // below, not around each of thousands of files.
                lease->second->beginProvenReads();
            } catch (const std::exception&) {
                archive = {};
                catalog.file.reset();
                opened = false;
            }
        if (!opened) {
            out.unavailable = name;
            for (const auto& [id, chunks] : items)
                if (live.contains(id)) out.problems[id].push_back({Reason::tooFewCopies, name + " is not connected or is busy"});
            return;
        }
        ArchiveWriter& writer = *lease->second;
        struct EndProvenReads {
            ArchiveWriter& writer;
            bool ended = false;
            ~EndProvenReads() {
                if (!ended) try {
                        writer.endProvenReads();
                    } catch (const std::exception&) {
                    }
            }
        } provenReads{writer};
        std::string device(unknownCleanupDevice);
        if (devices_)
            if (auto key = devices_->physicalDeviceIdentifier(folder)) device = *key;
        std::map<UUID, std::shared_ptr<const SnapshotSidecarIndex>> snapshots;
        // A chunk holds many items and is read whole: each is read once per
        // drive, not once per member, or a check grows with the square of
        // the chunk's size. What an earlier check or batch decoded is reused
        // only where the drive still stores the very same bytes.
        std::map<UUID, std::shared_ptr<const BackupChunk>> stored;
        Catalog::DecodedChunks& decodedChunks = decoded_->chunks.at(destinationID);
        auto& decodedSnapshots = decoded_->snapshots.at(destinationID);
        // Read only once every month wanted is in: the items are judged
        // side by side.
        const auto storedChunk = [&](const UUID& chunkID) -> const BackupChunk* {
            const auto it = stored.find(chunkID);
            return it == stored.end() ? nullptr : it->second.get();
        };
        {
            // Every month this drive holds of the items, read in one
            // transaction and decoded a few at a time.
            std::vector<UUID> wanted;
            for (const auto& [id, chunkIDs] : items)
                if (live.contains(id)) wanted.insert(wanted.end(), chunkIDs.begin(), chunkIDs.end());
            throwIfCancelled(stop);
            stored = archive.catalog->chunks(wanted, decodedChunks, [](size_t count, const std::function<void(size_t)>& work) {
                sideBySide(count, maxDecodeThreads, work);
            });
            // Their metadata snapshots too: read one at a time through the
            // lease, proven and laid out side by side. A snapshot that fails
            // is recorded as none, and counts only for the items that reach it.
            std::vector<const BackupChunk*> complete;
            for (const auto& [chunkID, chunk] : stored)
                if (chunk && chunk->state() == BackupChunk::State::complete) {
                    complete.push_back(chunk.get());
                    decodedSnapshots[chunkID];
                    snapshots[chunkID];
                }
            const auto failures = sideBySide(complete.size(), maxDecodeThreads, [&](size_t i) {
                const BackupChunk& chunk = *complete[i];
                try {
                    snapshots.at(chunk.id()) = SnapshotSidecarIndex::load(chunk, writer, decodedSnapshots.at(chunk.id()));
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception&) {
                }
            });
            for (const auto& failure : failures)
                if (failure) std::rethrow_exception(failure);
        }
        // Each item is judged on its own, reading only what was decoded
        // above: the items are judged in slices side by side, each slice
        // into findings of its own, merged in slice order.
        std::vector<const std::pair<const std::string, std::vector<UUID>>*> judged;
        for (const auto& entry : items)
            if (live.contains(entry.first)) judged.push_back(&entry);
        // A batch's hundred items, each hashed whole, are worth every thread
        // too. One item can take many times another's time (a live photo's
        // film among stills), so each thread's share is cut into a few
        // slices taken as threads come free, and one long item holds up
        // no other.
        const size_t perSlice = std::clamp<size_t>(
            (judged.size() + slicesPerThread * maxDecodeThreads - 1) / (slicesPerThread * maxDecodeThreads), 1,
            itemsPerSlice);
        const size_t sliceCount = (judged.size() + perSlice - 1) / perSlice;
        std::vector<DestinationFindings> sliceFindings(sliceCount);
        const auto judge = [&](const std::string& id, const std::vector<UUID>& chunkIDs, DestinationFindings& out) {
            const AssetRecord& record = live.at(id).record;
            std::vector<const BackupChunk*> chunks;
            for (const UUID& chunkID : chunkIDs)
                if (const BackupChunk* chunk = storedChunk(chunkID); chunk && chunk->state() == BackupChunk::State::complete)
                    chunks.push_back(chunk);
            std::stable_sort(chunks.begin(), chunks.end(), [](const BackupChunk* a, const BackupChunk* b) {
                return a->completedAt().value_or(Date(-INFINITY)) > b->completedAt().value_or(Date(-INFINITY));
            });
            if (chunks.empty()) {
                out.problems[id].push_back({Reason::copyNotVerified, name + ": backup record missing on the drive"});
                return;
            }
            for (const BackupChunk* newest : chunks) {
                const BackupChunk& chunk = *newest;
                throwIfCancelled(stop);
                const auto receipt = chunk.receipts().find(id);
                if (receipt == chunk.receipts().end()) continue;
                if (!chunk.matchesSource(record)) {
                    out.problems[id].push_back({Reason::changedSinceBackup, name + " has an older version"});
                    continue;
                }
                const auto cached = snapshots.find(chunk.id());
                if (cached == snapshots.end() || !cached->second) {
                    out.problems[id].push_back({Reason::copyNotVerified, name + ": the backup's metadata file didn't verify"});
                    continue;
                }
                const auto sidecar = cached->second->sidecar(id);
                if (!sidecar) {
                    out.problems[id].push_back(
                        {Reason::notRebuildable,
                         name + ": backed up by an older version without description files \u2014 back up again"});
                    continue;
                }
                const auto rebuild = Rebuildability::evaluate(receipt->second, true);
                if (!rebuild.isRebuildable || !sidecar->rebuildability.isRebuildable) {
                    std::set<std::string> gaps;
                    for (const auto g : rebuild.missing) gaps.insert(std::string(explanation(g)));
                    for (const auto g : sidecar->rebuildability.missing) gaps.insert(std::string(explanation(g)));
                    out.problems[id].push_back({Reason::notRebuildable, joined({gaps.begin(), gaps.end()}, " ")});
                    continue;
                }
                if (const auto label = memoryDifference(receipt->second, record)) {
                    out.problems[id].push_back({Reason::changedSinceBackup, *label + " changed since the backup on " + name});
                    continue;
                }
                try {
                    verify(receipt->second.resources, *sidecar, writer, by);
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception& e) {
                    out.problems[id].push_back({Reason::copyNotVerified, name + ": " + NativeStorageError::describe(e)});
                    continue;
                }
                out.copies[id].push_back(CleanupCopy{destinationID, name, device, chunk.id(), chunk.revision(),
                                                 receipt->second.resources, sidecar->json, sidecar->xmp,
                                                 std::string(verifiedByText(by)), now()});
                break;
            }
        };
        for (const auto& failure : sideBySide(sliceCount, maxDecodeThreads, [&](size_t slice) {
                 const size_t end = std::min(judged.size(), (slice + 1) * perSlice);
                 for (size_t k = slice * perSlice; k < end; ++k)
                     judge(judged[k]->first, judged[k]->second, sliceFindings[slice]);
             }))
            if (failure) std::rethrow_exception(failure);
        for (DestinationFindings& found : sliceFindings) {
            out.problems.merge(found.problems);
            out.copies.merge(found.copies);
        }
        provenReads.ended = true;
        try {
            writer.endProvenReads();
        } catch (const std::exception& e) {
            // Swapped, renamed or moved while it was read: nothing proven on
            // it counts.
            const std::string why = name + ": " + NativeStorageError::describe(e);
            for (auto& [id, found] : out.copies)
                if (std::erase_if(found, [&](const CleanupCopy& c) { return c.destinationID == destinationID; }) > 0)
                    out.problems[id].push_back({Reason::copyNotVerified, why});
        }
        // Closes the drive's catalog before its thread takes the next one,
        // unless the run keeps it for its next batch.
        if (!decoded_->keepCatalogs) archive.catalog.reset();
    };
    std::vector<DestinationFindings> findings(order.size());
    // As if proven one after another: the first failure in destination order.
    for (const auto& failure :
         sideBySide(order.size(), maxDriveThreads, [&](size_t i) { prove(order[i], findings[i]); }))
        if (failure) std::rethrow_exception(failure);
    std::map<std::string, std::vector<Problem>> problems;
    std::map<std::string, std::vector<CleanupCopy>> copies;
    for (auto& found : findings) {
        if (found.unavailable) result.unavailable.insert(*found.unavailable);
        for (auto& [id, list] : found.problems) {
            auto& into = problems[id];
            into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        }
        for (auto& [id, list] : found.copies) {
            auto& into = copies[id];
            into.insert(into.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
        }
    }

    // 5. The decision. A copy on a device that could not be determined is no
    // separate device: two such copies may well share one disk.
    const int64_t required = policy.requiredCopies();
    for (const auto& [id, state] : live) {
        auto& found = copies[id];
        std::set<std::string> devices;
        for (const auto& c : found)
            if (c.deviceID != unknownCleanupDevice) devices.insert(c.deviceID);
        const auto count = static_cast<int64_t>(devices.size());
        if (count >= required) {
            const AssetRecord& r = state.record;
            int64_t bytes = 0;
            for (const auto& res : found.front().resources) bytes += res.byteSize.value_or(0);
            result.eligible.push_back(
                {id, r.kind, r.creationDate, r.modificationDate, r.burstIdentifier, bytes, std::move(found)});
            continue;
        }
        const auto& itemProblems = problems[id];
        Reason reason = Reason::tooFewCopies;
        if (found.empty())
            for (const Reason r : {Reason::changedSinceBackup, Reason::notRebuildable, Reason::copyNotVerified})
                if (std::any_of(itemProblems.begin(), itemProblems.end(), [&](const Problem& p) { return p.reason == r; })) {
                    reason = r;
                    break;
                }
        std::vector<std::string> parts;
        if (!found.empty()) parts.push_back(std::to_string(count) + " of " + std::to_string(required) + " separate drives verified");
        for (const auto& p : itemProblems) parts.push_back(p.detail);
        const std::string detail = joined(parts, "; ");
        skip(id, reason, detail.empty() ? std::nullopt : std::optional(detail));
    }

    // 6. Bursts go whole or not at all. A member list that is empty or lacks
    // a held item is an answer we cannot trust: the burst stays.
    std::set<std::string> bursts;
    for (const auto& c : result.eligible)
        if (c.burstIdentifier) bursts.insert(*c.burstIdentifier);
    for (const auto& burst : bursts) {
        const auto members = target_.burstMembers(burst);
        std::set<std::string> held;
        for (const auto& c : result.eligible)
            if (c.burstIdentifier == burst) held.insert(c.assetID);
        const bool heldAreMembers = std::includes(members.begin(), members.end(), held.begin(), held.end());
        const auto others = std::count_if(members.begin(), members.end(), [&](const std::string& m) { return !held.contains(m); });
        if (!members.empty() && heldAreMembers && others == 0) continue;
        const std::string detail = members.empty() || !heldAreMembers
                                       ? std::string("Photos didn't list every photo of this burst")
                                       : std::to_string(others) + " other photo(s) of this burst aren't eligible";
        for (const auto& id : held) skip(id, Reason::burstIncomplete, detail);
        std::erase_if(result.eligible, [&](const CleanupCandidate& c) { return held.contains(c.assetID); });
    }

    // The records are not read here again: moved, not copied (a batch's
    // hundred records with their metadata cost a copy each).
    for (const auto& c : result.eligible) result.liveRecords.emplace(c.assetID, std::move(live.at(c.assetID).record));
    return result;
}

} // namespace pelorin
