// Where an item is stored and which copy can be read now: the replica index,
// the chunk records and the registered destinations, and verified reads of a
// chosen copy.

#include "PelorinCatalog/Archives/ArchiveWriter.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <algorithm>

namespace pelorin {

namespace {

// Joins replica rows to the chunk records they came from and to the drives registered for a
// library, and answers four kinds of question with that: read one copy, list the copies, pick a
// readable one, sum up each destination. A candidate list filters rows by file and by item version
// before it tests the drive, and the pick walks that list and opens the first archive that lets
// itself be read. The verified read trusts no row as it stands: it checks it against the current
// chunk before the drive is touched.
[[noreturn]] void invalidManifest() { throw BackupChunkError(BackupChunkError::Code::invalidManifest); }

// The most rows one replica lookup asks for; copies beyond it take no part in the answers built on
// that lookup.
constexpr int kReplicaLimit = 500;

/// Connected: the bookmark resolves without mounting anything and the folder
/// found is the registered one with the registered marker. Any failure only
/// means "not connected"; no lease, no lock.
bool isConnected(const StorageLocation& location, const ArchiveRoot::Access& access) {
    try {
        location.root.resolve(access);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Null when no registered destination has this id. The result points into `locations`, so the
// caller's vector must outlive it and stay unchanged.
const StorageLocation* registeredHolder(const std::vector<StorageLocation>& locations, const UUID& destinationID) {
    const auto it = std::find_if(locations.begin(), locations.end(), [&](const StorageLocation& l) {
        return l.root.identity.destinationID == destinationID;
    });
    return it == locations.end() ? nullptr : &*it;
}

/// The same file of the same item: the digest and what describes the file
/// agree; where it is stored and its embedded metadata may differ.
bool isSameResource(const ResourceFile& stored, const ResourceFile& wanted) {
    // Without the first test, two files that both lack a digest would compare equal here and pass
    // as the same file on size and name alone.
    return stored.sha256 && stored.sha256 == wanted.sha256 && stored.role == wanted.role &&
           stored.byteSize == wanted.byteSize && stored.originalFilename == wanted.originalFilename &&
           stored.photoKitResourceType == wanted.photoKitResourceType && stored.uti == wanted.uti;
}

/// The row describes its chunk's current complete record exactly.
void requireCurrent(const ResourceReplica& replica, const std::optional<BackupChunk>& chunk) {
    if (!chunk || chunk->state() != BackupChunk::State::complete ||
        chunk->sourceLibraryID() != replica.sourceLibraryID || chunk->destinationID() != replica.destinationID ||
        chunk->revision() != replica.revision)
        invalidManifest();
    // The map key and the receipt's own id must both name the item, so a receipt filed under
    // another item's key is refused.
    const auto receipt = chunk->receipts().find(replica.assetID);
    if (receipt == chunk->receipts().end() || receipt->second.id != replica.assetID) invalidManifest();
    const auto& resources = receipt->second.resources;
    // The range is tested before the cast: an index of -1 would otherwise become a huge unsigned
    // number. With 2 resources only 0 and 1 reach the comparison, which then wants the whole
    // resource to be equal, not just its digest.
    if (replica.resourceIndex < 0 || replica.resourceIndex >= static_cast<int64_t>(resources.size()) ||
        !(resources[static_cast<size_t>(replica.resourceIndex)] == replica.resource) ||
        chunk->metadataSnapshot().has_value() != replica.metadataBytesBound)
        invalidManifest();
}

} // namespace

// Runs `body` on the verified resource while the archive reader is open. A stale row, a missing
// chunk and an unregistered destination all end in the same invalidManifest error.
void Catalog::withResourceReplica(const ResourceReplica& replica, const ArchiveRoot::Access& access,
                                  std::stop_token stop, const std::function<void(VerifiedArchiveResource&)>& body) {
    throwIfCancelled(stop);
    requireCurrent(replica, chunk(replica.chunkID));
    const auto locations = storageLocations(replica.sourceLibraryID);
    const StorageLocation* holder = registeredHolder(locations, replica.destinationID);
    if (!holder) invalidManifest();
    withArchiveReader(holder->root, access, {holder->name, stop},
                      [&](ArchiveWriter& lease) { lease.withVerifiedResource(replica.resource, body); });
}

// The copies of one file of `item`, connected ones first. Rows whose chunk holds another version
// of the item, or whose destination is no longer registered, are left out; copies on disconnected
// drives stay in, marked offline.
std::vector<ReplicaCandidate> Catalog::replicaCandidates(const AssetRecord& item, const ResourceFile& resource,
                                                         const UUID& sourceLibraryID,
                                                         const ArchiveRoot::Access& access) {
    // A file without a digest can't be matched to any copy, so the catalog isn't asked.
    if (!resource.sha256) return {};
    const auto locations = storageLocations(sourceLibraryID);
    // Remembers the verdict per chunk, negative ones too, so that several rows of one chunk load
    // and compare its record once.
    std::map<UUID, bool> chunkMatches;
    std::vector<ReplicaCandidate> candidates;
    for (ResourceReplica& replica : replicas(item.id, sourceLibraryID, kReplicaLimit)) {
        if (!isSameResource(replica.resource, resource)) continue;
        auto match = chunkMatches.find(replica.chunkID);
        if (match == chunkMatches.end()) {
            const auto stored = chunk(replica.chunkID);
            match = chunkMatches.emplace(replica.chunkID, stored && stored->matchesSource(item)).first;
        }
        if (!match->second) continue;
        const StorageLocation* holder = registeredHolder(locations, replica.destinationID);
        if (!holder) continue;
        // The row is given away here, so the holder has to be looked up by its destination before
        // this point.
        candidates.push_back(ReplicaCandidate{std::move(replica), *holder, isConnected(*holder, access)});
    }
    // Stable, so that within the online and the offline group the order of the lookup is kept:
    // offline A, online B, offline C, online D becomes B, D, A, C.
    std::stable_partition(candidates.begin(), candidates.end(), [](const ReplicaCandidate& c) { return c.isOnline; });
    return candidates;
}

// The first connected copy whose archive really opens, or nothing when none does. The answer holds
// for the moment of the test only, as the reader is closed again before it is returned.
std::optional<ResourceReplica> Catalog::readableReplica(const AssetRecord& item, const ResourceFile& resource,
                                                        const UUID& sourceLibraryID,
                                                        const ArchiveRoot::Access& access, std::stop_token stop) {
    for (const ReplicaCandidate& candidate : replicaCandidates(item, resource, sourceLibraryID, access)) {
        if (!candidate.isOnline) continue;
        try {
            // The empty body makes the opening itself the test; no resource is read or hashed
            // here.
            withArchiveReader(candidate.location.root, access, {candidate.location.name, stop},
                              [](ArchiveWriter&) {});
            // Handled apart from other failures, so that a cancelled search ends at once and isn't
            // taken for one more unreadable copy.
            return candidate.replica;
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (const std::exception&) {
            // Busy, moved or gone since the test: the next copy may do.
        }
    }
    return std::nullopt;
}

// One entry per destination that holds rows of the item, registered or not. The item itself may be
// missing from the catalog; then no entry is marked as the current version.
std::vector<AssetStorageLocation> Catalog::storageProvenance(const std::string& assetID, const UUID& sourceLibraryID,
                                                             const ArchiveRoot::Access& access) {
    const auto current = asset(assetID);
    const auto locations = storageLocations(sourceLibraryID);
    const auto rows = replicas(assetID, sourceLibraryID, kReplicaLimit);

    // A row is compared with the last group only, so this relies on the lookup returning the rows
    // of one destination next to each other. The groups point into `rows`, which must not change
    // while they are used.
    std::vector<std::pair<UUID, std::vector<const ResourceReplica*>>> groups;
    for (const ResourceReplica& row : rows) {
        if (groups.empty() || groups.back().first != row.destinationID) groups.push_back({row.destinationID, {}});
        groups.back().second.push_back(&row);
    }
    // Each chunk is loaded once, and a missing one is kept as an empty entry, so the `at` below
    // finds every row's chunk.
    std::map<UUID, std::optional<BackupChunk>> chunks;
    for (const ResourceReplica& row : rows)
        if (!chunks.contains(row.chunkID)) chunks.emplace(row.chunkID, chunk(row.chunkID));

    std::vector<AssetStorageLocation> result;
    for (const auto& [destinationID, group] : groups) {
        AssetStorageLocation out;
        out.destinationID = destinationID.uuidString();
        const StorageLocation* holder = registeredHolder(locations, destinationID);
        out.name = holder ? holder->name : "Unregistered destination";
        out.isOnline = holder && isConnected(*holder, access);

        const BackupChunk* newest = nullptr;
        // Resource positions already counted. If two chunks on one drive both hold positions 0 and
        // 1 of 100 and 50 bytes, the entry reports 2 resources and 150 bytes, not 4 and 300.
        std::set<int64_t> positions;
        // Starts true and is cleared by a single row without a digest or without a complete chunk,
        // while one matching chunk is enough for the current version.
        out.verifiedAtBackup = true;
        for (const ResourceReplica* row : group) {
            const auto& stored = chunks.at(row->chunkID);
            if (stored) {
                // A chunk without a completion date ranks below any dated one, yet still becomes
                // the newest when nothing else is there. On equal dates the earlier row wins.
                const double at = stored->completedAt() ? stored->completedAt()->secondsSince1970 : -1e300;
                const double best =
                    newest && newest->completedAt() ? newest->completedAt()->secondsSince1970 : -1e300;
                if (!newest || at > best) newest = &*stored;
            }
            if (positions.insert(row->resourceIndex).second) out.bytes += row->resource.byteSize.value_or(0);
            if (!row->resource.sha256 || !stored || stored->state() != BackupChunk::State::complete)
                out.verifiedAtBackup = false;
            if (current && stored && stored->matchesSource(*current)) out.isCurrentVersion = true;
        }
        out.resourceCount = static_cast<int64_t>(positions.size());
        if (newest) {
            out.chunkName = newest->name();
            out.backedUpAt = newest->completedAt();
        }
        result.push_back(std::move(out));
    }
    return result;
}

std::vector<StorageDestinationSummary> Catalog::destinationSummaries(const UUID& sourceLibraryID,
                                                                     const ArchiveRoot::Access& access) {
    const auto locations = storageLocations(sourceLibraryID);
    struct Totals {
        int64_t assets = 0, resources = 0, bytes = 0, chunks = 0;
    };
    // Counts rows, so copies in several chunks add up, unlike in storageProvenance: one item with
    // 2 files in 2 chunks gives 1 asset, 4 resources and 2 chunks.
    const auto totals = db_->read([&](SQLiteDatabase& db) {
        auto s = db.prepare(
            "SELECT destinationID, COUNT(DISTINCT assetID) AS assets, COUNT(*) AS resources,\n"
            "       COALESCE(SUM(json_extract(record, '$.resource.byteSize')), 0) AS bytes,\n"
            "       COUNT(DISTINCT chunkID) AS chunks\n"
            "FROM resourceReplica WHERE sourceID = ? GROUP BY destinationID");
        s.bind(1, sourceLibraryID.uuidString());
        std::map<std::string, Totals> byDestination;
        auto number = [&](int column) { return s.isNull(column) ? 0 : s.int64(column); };
        while (s.step()) byDestination[s.text(0)] = Totals{number(1), number(2), number(3), number(4)};
        return byDestination;
    });
    std::vector<StorageDestinationSummary> result;
    for (const StorageLocation& location : locations) {
        StorageDestinationSummary summary;
        summary.id = location.root.identity.destinationID.uuidString();
        summary.name = location.name;
        summary.chunkNames = db_->read([&](SQLiteDatabase& db) {
            // `IS NULL` yields 0 or 1, so chunks with a start come first in order of it, those
            // without one last, and names settle ties.
            auto s = db.prepare(
                "SELECT json_extract(record, '$.name') FROM backupChunk\n"
                "WHERE id IN (SELECT DISTINCT chunkID FROM resourceReplica WHERE destinationID = ?)\n"
                "ORDER BY json_extract(record, '$.selection.start') IS NULL, "
                "json_extract(record, '$.selection.start'), json_extract(record, '$.name')");
            s.bind(1, summary.id);
            std::vector<std::string> names;
            while (s.step()) {
                // One nameless chunk fails the whole call; no shortened list is returned.
                if (s.isNull(0))
                    throw DecodingError(DecodingError::Kind::valueNotFound, "backupChunk.name", "A chunk has no name.");
                names.push_back(s.text(0));
            }
            return names;
        });
        summary.isOnline = isConnected(location, access);
        // A registered destination without replica rows has no totals and is still listed.
        if (const auto it = totals.find(summary.id); it != totals.end()) {
            summary.assetCount = it->second.assets;
            summary.resourceCount = it->second.resources;
            summary.storedBytes = it->second.bytes;
            summary.completeChunks = it->second.chunks;
        }
        result.push_back(std::move(summary));
    }
    return result;
}

} // namespace pelorin
