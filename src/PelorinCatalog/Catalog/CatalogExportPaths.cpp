// Stable export-path reservations: every resource file the system writes gets
// its relative path from the catalog once and keeps it. Chunk paths inside a
// destination archive are fixed by the chunk, the member and resource
// positions and the library-copy layout; legacy paths in a folder copy are the
// layout's path with a collision counter. Each handed-out path is recorded
// with its owner; rows are only ever added.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Catalog/CatalogQueryError.h"
#include "PelorinCatalog/Archives/StorageLocation.h"
#include "PelorinCatalog/Catalog/StoredRecord.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Layout/LibraryLayout.h"

#include <charconv>
#include <cmath>

namespace pelorin {

namespace {

[[noreturn]] void invalidManifest() { throw BackupChunkError(BackupChunkError::Code::invalidManifest); }
[[noreturn]] void mismatch() { throw ArchiveIdentityError(ArchiveIdentityError::Kind::mismatch); }
[[noreturn]] void invalidQuery() { throw CatalogQueryError(CatalogQueryError::Kind::invalidQuery); }

/// Where every folder-copy path lies: the layout's resource folder.
constexpr std::string_view libraryFolder = "Library/";

/// The shortest text that reads back as the same double; an integral value
/// keeps one zero after the point ("1700000000.0").
std::string doubleText(double value) {
    char buffer[128];
    // Plain digits for the range of capture dates, the exponent form beyond.
    const double magnitude = std::fabs(value);
    const bool plain = value == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
    const auto result = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                              : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eni") == std::string::npos) text += ".0";
    return text;
}

/// Compact JSON array of texts: the stored form of an owner key.
std::string ownerKey(std::initializer_list<std::string> elements) {
    Json array = Json::array();
    for (const auto& e : elements) array.push_back(e);
    return array.dump();
}

std::optional<std::string> pathOfOwner(SQLiteDatabase& db, const std::string& owner) {
    auto s = db.prepare("SELECT path FROM exportPath WHERE ownerKey=?");
    s.bind(1, owner);
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

void insertPath(SQLiteDatabase& db, const std::string& path, const std::string& owner) {
    auto s = db.prepare("INSERT INTO exportPath(pathKey,path,ownerKey) VALUES (?,?,?)");
    s.bindAll(Catalog::pathKey(path), path, owner);
    s.run();
}

/// The start every legacy owner key of the item `id` shares: "[" and its
/// first element with the comma after it.
std::string ownerPrefix(const std::string& id) {
    std::string one = ownerKey({id});
    one.back() = ',';
    return one;
}

/// The resource whose path the sidecars follow: the first original, else the first.
int64_t primaryIndex(const AssetRecord& asset) {
    for (size_t i = 0; i < asset.resources.size(); ++i)
        if (asset.resources[i].role == ResourceRole::original) return static_cast<int64_t>(i);
    return 0;
}

/// `path` without the extension of its last component, as the sidecar path
/// cuts it.
std::string stemOf(const std::string& path) {
    const std::string sidecar = LibraryLayout::sidecarPath(path, "x");
    return sidecar.substr(0, sidecar.size() - 2);
}

} // namespace

std::string Catalog::chunkOwnerKey(const UUID& sourceLibraryID, const UUID& destinationID, const UUID& chunkID,
                                   const std::string& assetID, int64_t resourceIndex) {
    return ownerKey({"chunk-v1", sourceLibraryID.uuidString(), destinationID.uuidString(), chunkID.uuidString(),
                     assetID, std::to_string(resourceIndex)});
}

std::string Catalog::legacyOwnerKey(const AssetRecord& asset, int64_t resourceIndex) {
    const ResourceFile& resource = asset.resources.at(static_cast<size_t>(resourceIndex));
    return ownerKey({asset.id, asset.creationDate ? doubleText(asset.creationDate->secondsSince1970) : "undated-version",
                     std::to_string(resourceIndex), resource.originalFilename, std::string(rawValue(resource.role)),
                     resource.photoKitResourceType ? std::to_string(*resource.photoKitResourceType) : std::string()});
}

std::map<std::string, std::vector<std::string>> Catalog::reserveChunkExportPaths(const UUID& chunkID,
                                                                                const ArchiveRoot& root,
                                                                                std::stop_token stop,
                                                                                const ArchiveRoot::Access& access) {
    return reserveChunkPaths(chunkID, root, std::nullopt, stop, access);
}

std::string Catalog::reserveChunkExportPath(const UUID& chunkID, const std::string& assetID, int64_t resourceIndex,
                                            const ArchiveRoot& root, std::stop_token stop,
                                            const ArchiveRoot::Access& access) {
    const auto paths = reserveChunkPaths(chunkID, root, std::make_pair(assetID, resourceIndex), stop, access);
    const auto it = paths.find(assetID);
    if (it == paths.end() || it->second.empty()) invalidManifest();
    return it->second.front();
}

std::map<std::string, std::vector<std::string>> Catalog::reserveChunkPaths(
    const UUID& chunkID, const ArchiveRoot& root, const std::optional<std::pair<std::string, int64_t>>& only,
    std::stop_token stop, const ArchiveRoot::Access& access) {
    throwIfCancelled(stop);
    // The folder must still be the registered one before anything is written.
    const auto location = root.resolve(access);
    auto result = db_->write([&](SQLiteDatabase& db) {
        keepChunkCacheAcross();
        throwIfCancelled(stop);
        const auto identity = archiveIdentity(db);
        if (!identity || *identity != root.identity) mismatch();

        auto registered = db.prepare("SELECT record FROM storageLocation WHERE id=?");
        registered.bind(1, root.identity.destinationID.uuidString());
        if (!registered.step()) mismatch();
        const auto stored = decodeStoredRecord<StorageLocation>(registered.text(0));
        if (stored.root.identity != root.identity || stored.root.volumeID != root.volumeID ||
            stored.root.inode != root.inode)
            mismatch();

        const StoredChunk* chunk = currentChunk(chunkID, db);
        if (!chunk) mismatch();
        const BackupChunk& c = chunk->chunk;
        if (c.sourceLibraryID() != root.identity.sourceLibraryID || c.destinationID() != root.identity.destinationID ||
            c.state() != BackupChunk::State::running)
            invalidManifest();
        const auto& members = c.members();
        if (only) {
            const auto member = std::find_if(members.begin(), members.end(),
                                             [&](const AssetRecord& m) { return m.id == only->first; });
            if (member == members.end() || only->second < 0 ||
                only->second >= static_cast<int64_t>(member->resources.size()))
                invalidManifest();
        }

        const std::string chunkText = c.id().uuidString();
        auto findOwner = db.prepare("SELECT path FROM exportPath WHERE ownerKey=?");
        auto insert = db.prepare("INSERT INTO exportPath(pathKey,path,ownerKey) VALUES (?,?,?)");
        std::map<std::string, std::vector<std::string>> paths;
        // Asked of the machine once for the chunk: each asking reads the
        // system's zone setting anew, which costs more than the rest of a path.
        std::optional<TimeZone> machineZone;
        for (size_t i = 0; i < members.size(); ++i) {
            const AssetRecord& member = members[i];
            if (only && member.id != only->first) continue;
            for (size_t j = 0; j < member.resources.size(); ++j) {
                if (only && static_cast<int64_t>(j) != only->second) continue;
                throwIfCancelled(stop);
                const std::string slot =
                    "resources/" + chunkText + "/" + std::to_string(i) + "/" + std::to_string(j) + "/";
                const std::string owner = chunkOwnerKey(c.sourceLibraryID(), c.destinationID(), c.id(), member.id,
                                                        static_cast<int64_t>(j));
                findOwner.reset();
                findOwner.bind(1, owner);
                std::string path;
                if (findOwner.step()) {
                    // The day folder of an item without a zone follows the
                    // machine's zone, so the path computed now may differ from
                    // the one reserved before a zone change; the reserved one
                    // stays, as long as it lies in this resource's own slot.
                    path = findOwner.text(0);
                    if (!path.starts_with(slot) || !BackupChunk::safeRelativePath(path)) invalidManifest();
                } else {
                    if (!machineZone) machineZone = TimeZone::current();
                    path = slot + LibraryLayout::relativePath(member.resources[j], member, {}, *machineZone);
                    if (!BackupChunk::safeRelativePath(path)) invalidManifest();
                    insert.reset();
                    insert.bindAll(pathKey(path), path, owner);
                    insert.run();
                }
                paths[member.id].push_back(std::move(path));
            }
        }

        throwIfCancelled(stop);
        // Proven again before the paths count: the folder must not have been
        // swapped while they were chosen.
        if (root.resolve(access) != location) throw ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged);
        return paths;
    });
    return result;
}

std::string Catalog::reserveLegacyExportPath(const AssetRecord& asset, int64_t resourceIndex,
                                             const LibraryLayout& layout, std::stop_token stop) {
    (void)layout;  // the layout's paths do not depend on the copy's root
    throwIfCancelled(stop);
    if (asset.id.empty() || resourceIndex < 0 || resourceIndex >= static_cast<int64_t>(asset.resources.size()))
        invalidQuery();
    const std::string owner = legacyOwnerKey(asset, resourceIndex);
    const std::string base =
        LibraryLayout::relativePath(asset.resources[static_cast<size_t>(resourceIndex)], asset, {});
    size_t start = 0;
    while (true) {
        const size_t end = std::min(base.find('/', start), base.size());
        const std::string_view piece(base.data() + start, end - start);
        if (piece.empty() || piece == "." || piece == "..") invalidQuery();
        if (end == base.size()) break;
        start = end + 1;
    }
    const size_t lastSlash = base.rfind('/');
    const size_t nameStart = lastSlash == std::string::npos ? 0 : lastSlash + 1;
    const size_t dot = base.rfind('.');
    // A name whose only dot is its first character (".hidden") or its last
    // ("name.") has no extension.
    const bool hasExtension = dot != std::string::npos && dot > nameStart && dot + 1 < base.size();
    const std::string stem = hasExtension ? base.substr(0, dot) : base;
    const std::string extension = hasExtension ? base.substr(dot + 1) : std::string();
    const std::string baseKey = pathKey(base);
    const bool isPrimary = resourceIndex == primaryIndex(asset);
    // The owner keys of this item's own reservations all begin so.
    const std::string ownItem = ownerPrefix(asset.id);

    return db_->write([&](SQLiteDatabase& db) {
        throwIfCancelled(stop);
        if (auto existing = pathOfOwner(db, owner)) {
            // Read back from a catalog that may come from a drive: a reserved
            // path must still be a safe one inside the copy's library folder.
            if (!existing->starts_with(libraryFolder) || !BackupChunk::safeRelativePath(*existing)) invalidQuery();
            return *existing;
        }
        int64_t i = 0;
        auto next = db.prepare("SELECT nextSuffix FROM exportPathNext WHERE baseKey=?");
        next.bind(1, baseKey);
        if (next.step()) i = next.int64(0);
        const auto candidate = [&](int64_t n) {
            if (n == 0) return base;
            return stem + "_" + std::to_string(n) + (hasExtension ? "." + extension : std::string());
        };
        auto taken = db.prepare("SELECT EXISTS(SELECT 1 FROM exportPath WHERE pathKey=?)");
        auto sameStem = db.prepare("SELECT ownerKey FROM exportPath WHERE pathKey >= ? AND pathKey < ?");
        const auto isTaken = [&](const std::string& path) {
            taken.reset();
            taken.bind(1, pathKey(path));
            if (taken.step() && taken.int64(0) != 0) return true;
            if (!isPrimary) return false;
            // Every key that begins with "<stem>.": the "." and the "/" that
            // follows it in byte order bound the range.
            const std::string stemKey = pathKey(stemOf(path));
            sameStem.reset();
            sameStem.bindAll(stemKey + ".", stemKey + "/");
            while (sameStem.step())
                if (sameStem.isNull(0) || !sameStem.text(0).starts_with(ownItem)) return true;
            return false;
        };
        std::string path = candidate(i);
        while (true) {
            if (!isTaken(path)) break;
            throwIfCancelled(stop);
            ++i;
            path = candidate(i);
        }
        insertPath(db, path, owner);
        auto counter = db.prepare(
            "INSERT INTO exportPathNext(baseKey,nextSuffix) VALUES (?,?) ON CONFLICT(baseKey) DO UPDATE SET "
            "nextSuffix=excluded.nextSuffix");
        counter.bindAll(baseKey, i + 1);
        counter.run();
        return path;
    });
}

} // namespace pelorin
