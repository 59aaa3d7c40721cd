/*
 * Turns a folder scan into the library's snapshot: files are paired into items, items get stable
 * identifiers, and each is built from its facts, the manifest and any restore record. Pairing and
 * identifiers come first and run on one thread, because each identifier depends on those already
 * taken. Building then runs in parallel, every item writing only to its own position. A final
 * serial pass collects albums, marks burst representatives and fills the lookup maps, so the order
 * of the results does not depend on the number of workers. Index rows and maps are made only on
 * request.
 */
#include "FolderPhotoLibrary/Scanning/ItemAssembly.h"

#include "FolderPhotoLibrary/Scanning/FileTypes.h"
#include "FolderPhotoLibrary/Library/FolderPairing.h"
#include "FolderPhotoLibrary/Library/LibraryAreas.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

namespace pelorin {

namespace {

// An item between pairing and building. File numbers in it are positions in scan.files, so it is
// only meaningful together with the scan it came from.
struct PendingItem {
    PairedItem paired;
    std::string dir;
    /// Root-relative key: the folder and the pairing key.
    std::string key;
    // Empty until assignIdentifiers sets it; that function takes empty to mean "still without an
    // identifier".
    std::string uuid;
    // The folder's restore record, if it has one. Every item paired in that folder carries the
    // same position and its own copy of the record.
    std::optional<size_t> restoreFile;
    std::optional<RestoreRecord> restore;
};

/// What an item's build gives besides its snapshot item and index row,
/// which it writes in place.
struct BuiltItem {
    // Filled only when an index row was asked for; otherwise left as constructed.
    IndexedItem indexed;
    std::vector<AlbumPath> albums;
};

template <class T>
void addOnce(std::vector<T>& list, const T& value) {
    // A linear search that keeps the order of first appearance, which later becomes the order of
    // the collections.
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

/// A stable identifier in local-identifier form for a folder or album path.
std::string collectionID(const char* kind, const AlbumPath& path, const char* suffix) {
    // Hashes the kind and path, so the same album has the same identifier in every scan and a
    // renamed one gets another. The separator keeps {"ab", "c"} apart from {"a", "bc"}, and the
    // kind keeps a folder apart from an album of the same path. The first 32 hex digits are laid
    // out 8-4-4-4-12 like a UUID.
    std::string text = kind;
    for (const auto& p : path) text += '\x1f' + p;
    std::string h = crypto::sha256Hex(text).substr(0, 32);
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
           h.substr(20, 12) + suffix;
}

/// Pairs folder by folder; positions in the result refer to `scan.files`.
std::vector<PendingItem> pairFolders(FileSystem& files, int rootFd, const FolderScan& scan) {
    // An ordered map, so folders, and with them the items of the snapshot, come in the same order
    // for the same files.
    std::map<std::string, std::vector<size_t>> byDir;
    for (size_t i = 0; i < scan.files.size(); ++i) byDir[scan.files[i].dir].push_back(i);
    std::vector<PendingItem> pending;
    // At most one item per file; the pages of a bound never reached are never touched.
    pending.reserve(scan.files.size());
    for (auto& [dir, positions] : byDir) {
        std::vector<std::string> names;
        names.reserve(positions.size());
        std::optional<size_t> restoreFile;
        for (size_t i : positions) {
            names.push_back(scan.files[i].name);
            if (scan.files[i].name == kRestoreRecordName) restoreFile = i;
        }
        std::optional<RestoreRecord> restore;
        if (restoreFile) restore = RestoreRecord::read(files, rootFd, scan.files[*restoreFile].path);
        for (auto& p : pairFolder(names)) {
            // pairFolder numbers files within the names it was given. If this folder holds scan
            // positions {4, 9}, its file 1 becomes 9.
            for (auto& r : p.resources) r.file = positions[r.file];
            for (auto& s : p.sidecars) s = positions[s];
            // The folder is part of the key, so files of the same name in two folders stay
            // separate items. It is built before p is moved from.
            std::string key = dir.empty() ? p.key : dir + "/" + p.key;
            pending.push_back(PendingItem{std::move(p), dir, std::move(key), "", restoreFile, restore});
        }
    }
    return pending;
}

/// The same key keeps its identifier; otherwise a renamed file brings its
/// item's identifier; a restored folder uses the one it was given; the rest
/// get new ones.
void assignIdentifiers(std::vector<PendingItem>& pending, const FolderScan& scan,
                       const std::unordered_map<std::string, IndexedItem>& knownItems,
                       IdentifierSource& identifiers) {
    // Views into `knownItems` and into the pending items' own identifiers,
    // which neither move nor change while these live.
    std::unordered_map<std::string_view, std::string_view> oldByKey;
    // Turns the index around, from item key to identifier, for the first pass.
    oldByKey.reserve(knownItems.size());
    for (const auto& [uuid, item] : knownItems) oldByKey[item.key] = uuid;
    std::unordered_set<std::string_view> taken;
    taken.reserve(pending.size());
    // This pass covers all items before any rename is considered. An item still at its old key
    // thus keeps its identifier, even if a file carried from it now belongs to an earlier item.
    for (auto& p : pending) {
        const auto it = oldByKey.find(p.key);
        if (it != oldByKey.end() && taken.insert(it->second).second) p.uuid = it->second;
    }
    for (auto& p : pending) {
        if (!p.uuid.empty()) continue;
        for (const auto& r : p.paired.resources) {
            const std::string& c = scan.carriedItem[r.file];
            // The first resource whose former item is known and not yet claimed decides. When one
            // item's files were split over two, the first gets the old identifier and the other
            // goes on to the next steps.
            if (const auto known = c.empty() ? knownItems.end() : knownItems.find(c);
                known != knownItems.end() && taken.insert(known->first).second) {
                p.uuid = c;
                break;
            }
        }
        if (!p.uuid.empty()) continue;
        // A record shared by several items can give its identifier to one only; insert fails for
        // the others, whose uuid is cleared so that they get new ones. Text that is not a UUID is
        // ignored.
        if (p.restore && p.restore->id) {
            if (const auto given = UUID::parse(*p.restore->id)) {
                p.uuid = given->uuidString();
                if (taken.insert(p.uuid).second) continue;
                p.uuid.clear();
            }
        }
        // Repeats until the identifier is unused in this scan. On success the set holds a view of
        // p.uuid, so the string must not change afterwards and pending must not grow.
        do {
            p.uuid = UUID::newFrom(identifiers).uuidString();
        } while (!taken.insert(p.uuid).second);
    }
}

/// Facts of the primary file, with its XMP sidecars taking precedence.
MediaFacts itemFacts(const PendingItem& p, const FolderScan& scan) {
    // The first resource is the primary file; pairing must give at least one. With several
    // sidecars, a later one overrides an earlier one's title, caption, keywords and people.
    MediaFacts f = scan.facts[p.paired.resources.front().file];
    for (size_t s : p.paired.sidecars) {
        const MediaFacts& x = scan.facts[s];
        if (x.title) f.title = x.title;
        if (x.caption) f.caption = x.caption;
        if (!x.keywords.empty()) f.keywords = x.keywords;
        if (!x.people.empty()) f.people = x.people;
        // The offset is replaced along with the date, even by an unset one, so that the two always
        // come from the same source.
        if (x.creationDate && (!f.creationDate || f.creationDateIsMainDateTime)) {
            f.creationDate = x.creationDate;
            f.timeZoneOffsetSeconds = x.timeZoneOffsetSeconds;
        }
        // Unlike the text fields, a sidecar's place only fills a gap and never replaces one
        // already known.
        if (!f.location && x.location) f.location = x.location;
    }
    return f;
}

/// Resources in pairing order, then sidecars not among them and the
/// restore record; each file once.
std::vector<size_t> filesOf(const PendingItem& p) {
    // This list feeds the item's file paths, the manifest lookups and the modification signature.
    // As the restore record is in it, changing the record also counts as a change to each item of
    // its folder.
    std::vector<size_t> files;
    for (const auto& r : p.paired.resources) files.push_back(r.file);
    for (size_t s : p.paired.sidecars)
        if (std::find(files.begin(), files.end(), s) == files.end()) files.push_back(s);
    if (p.restoreFile) files.push_back(*p.restoreFile);
    return files;
}

// Needs item.asset.localIdentifier to be set, as it is copied into each resource.
void addResources(LibrarySnapshot::Item& item, const PendingItem& p, const FolderScan& scan) {
    for (const auto& r : p.paired.resources) {
        const ScannedFile& file = scan.files[r.file];
        std::string original = file.name;
        // A restored file may be stored under another name; the record maps it back to the
        // original, and names it does not list stay as they are.
        if (p.restore) {
            const auto n = p.restore->names.find(file.name);
            if (n != p.restore->names.end()) original = n->second;
        }
        const auto type = libraryFileType(file.name);
        // The comparison with the cloud area includes the slash, so a folder whose name merely
        // begins like the area's is not taken for it.
        item.resources.push_back(LibrarySnapshot::Resource{
            photos::PhotoAssetResource{item.asset.localIdentifier, r.type, original, type ? type->typeIdentifier : "",
                                       file.size},
            file.path, file.path.starts_with(kCloudArea + "/")});
    }
}

/// Date, place, size and duration; a restore record's date and place win.
void applyFacts(photos::PhotoAsset& a, const MediaFacts& f, const std::optional<RestoreRecord>& restore) {
    // mediaType must already be set, as the duration at the end depends on it.
    std::optional<double> created;
    if (f.creationDate) created = f.creationDate->secondsSince1970;
    std::optional<MediaFacts::Location> location = f.location;
    if (restore) {
        if (restore->creationDate) created = restore->creationDate;
        if (restore->location) location = restore->location;
    }
    a.creationDate = created;
    if (location) {
        photos::PhotoLocation l;
        l.latitude = location->latitude;
        l.longitude = location->longitude;
        l.altitude = location->altitude.value_or(0);
        // A negative vertical accuracy marks the altitude as invalid, which tells a missing
        // altitude, stored as 0, from a real height of 0.
        l.verticalAccuracy = location->altitude ? 0 : -1;
        l.timestamp = created.value_or(0);
        a.location = l;
    }
    a.pixelWidth = f.pixelWidth;
    a.pixelHeight = f.pixelHeight;
    // Only videos report a duration, 0 if unknown; any found for another kind of item is ignored.
    a.duration = a.mediaType == photos::MediaType::video ? f.duration.value_or(0) : 0;
}

/// Flags, burst and albums from library.json (any file of the item names
/// them), then from the restore record. Returns the item's albums.
std::vector<AlbumPath> applyGroupings(photos::PhotoAsset& a, const std::vector<size_t>& files, const FolderScan& scan,
                                      const LibraryManifest& manifest, const std::optional<RestoreRecord>& restore) {
    std::vector<AlbumPath> albums;
    // Resources come first in `files`, then sidecars. Where several of them set the same flag the
    // last one wins, while burst selections are combined and albums are merged.
    for (size_t fi : files) {
        const std::string& path = scan.files[fi].path;
        if (const auto fl = manifest.flags.find(path); fl != manifest.flags.end()) {
            if (fl->second.favorite) a.isFavorite = *fl->second.favorite;
            if (fl->second.hidden) a.isHidden = *fl->second.hidden;
            if (fl->second.sourceType) a.sourceType = *fl->second.sourceType;
        }
        if (const auto b = manifest.bursts.find(path); b != manifest.bursts.end()) {
            a.burstIdentifier = b->second.id;
            a.burstSelectionTypes |= b->second.selection;
        }
        if (const auto al = manifest.albums.find(path); al != manifest.albums.end())
            for (const auto& ap : al->second) addOnce(albums, ap);
    }
    if (restore) {
        // The record's flags replace the manifest's even when they are false; its albums are added
        // to the others.
        a.isFavorite = restore->favorite;
        a.isHidden = restore->hidden;
        for (const auto& ap : restore->albums)
            if (!ap.empty()) addOnce(albums, ap);
    }
    return albums;
}

/// Plain keywords; "Family|Trip" keywords are album paths and go to `albums`.
std::vector<std::string> plainKeywords(const std::vector<std::string>& keywords, std::vector<AlbumPath>& albums) {
    std::vector<std::string> plain;
    for (const auto& k : keywords) {
        if (k.find('|') == std::string::npos) {
            plain.push_back(k);
            continue;
        }
        // "Family|Trip" is cut at position 6 into "Family" and, from 7 to the end, "Trip". Empty
        // pieces are skipped, so "|Trip|" gives {"Trip"}, and a keyword made only of bars is
        // neither an album nor a plain keyword.
        AlbumPath ap;
        size_t start = 0;
        for (;;) {
            const size_t bar = k.find('|', start);
            std::string piece = k.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (!piece.empty()) ap.push_back(piece);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (!ap.empty()) addOnce(albums, ap);
    }
    return plain;
}

/// The identity of the item's files and its modification date: kept while the
/// files are the same files, `now` once they change, the newest file time for
/// a new item.
std::pair<std::string, double> modificationOf(const std::vector<size_t>& files, const FolderScan& scan,
                                              const std::unordered_map<std::string, IndexedItem>& knownItems,
                                              const std::string& uuid, double now) {
    std::vector<std::string> identity;
    int64_t newestNs = 0;
    for (size_t fi : files) {
        const ScannedFile& f = scan.files[fi];
        // Paths are left out on purpose of the comparison: moving a file with the same inode, size
        // and time does not change the item. Inode 7, size 100 and time 5 give "7:100:5".
        identity.push_back(std::to_string(f.inode) + ":" + std::to_string(f.size) + ":" + std::to_string(f.mtimeNs));
        newestNs = std::max(newestNs, f.mtimeNs);
    }
    // Sorted so that a different pairing order of the same files gives the same signature.
    std::sort(identity.begin(), identity.end());
    std::string signature;
    for (const auto& s : identity) signature += s + "|";
    const auto old = knownItems.find(uuid);
    // Nanoseconds to seconds. This date is kept on later scans until the signature changes.
    if (old == knownItems.end()) return {signature, static_cast<double>(newestNs) / 1e9};
    if (old->second.signature == signature) return {signature, old->second.modificationDate};
    // Taking the larger value keeps the date from going backwards when the clock was set back.
    return {signature, std::max(now, old->second.modificationDate)};
}

// Runs after the asset is complete, since most columns are copied from it. The keywords are passed
// in because f.keywords still contains the album paths that plainKeywords took out.
IndexRow indexRowOf(const LibrarySnapshot::Item& item, const PendingItem& p, const MediaFacts& f, double modified,
                    std::vector<std::string> keywords) {
    const auto& a = item.asset;
    IndexRow row;
    row.uuid = p.uuid;
    row.modificationDate = modified;
    row.creationDate = a.creationDate;
    row.kind = a.mediaType == photos::MediaType::video ? 1 : 0;
    row.kindSubtype = (a.mediaSubtypes & photos::MediaSubtype::photoLive) ? 2 : 0;
    row.favorite = a.isFavorite;
    row.hidden = a.isHidden;
    if (a.location) {
        row.latitude = a.location->latitude;
        row.longitude = a.location->longitude;
    }
    row.width = a.pixelWidth;
    row.height = a.pixelHeight;
    row.duration = a.duration;
    row.burstIdentifier = a.burstIdentifier;
    row.directory = p.dir;
    // The stored name of the primary file, not the original name a restore record may give; at
    // least one resource is required.
    row.filename = baseName(item.resources.front().path);
    row.title = f.title;
    row.caption = f.caption;
    row.timeZoneOffsetSeconds = f.timeZoneOffsetSeconds;
    row.keywords = std::move(keywords);
    row.people = f.people;
    return row;
}

/// Builds the item of `p` into `item` and, when given, `row`, both freshly made.
BuiltItem buildItem(const PendingItem& p, const FolderScan& scan, const LibraryManifest& manifest,
                    const std::unordered_map<std::string, IndexedItem>& knownItems, double now,
                    LibrarySnapshot::Item& item, IndexRow* row) {
    // The steps depend on each other: the identifier and media type come before addResources and
    // applyFacts, which read them, and canDelete follows applyGroupings, which may change
    // sourceType.
    BuiltItem built;
    item.uuid = p.uuid;
    auto& a = item.asset;
    a.localIdentifier = p.uuid + "/L0/001";
    a.mediaType = p.paired.mediaType;
    a.mediaSubtypes = p.paired.mediaSubtypes;
    a.playbackStyle = p.paired.playbackStyle;
    a.hasAdjustments = p.paired.hasAdjustments;

    addResources(item, p, scan);
    const std::vector<size_t> files = filesOf(p);
    for (size_t f : files) item.files.push_back(scan.files[f].path);

    const MediaFacts f = itemFacts(p, scan);
    applyFacts(a, f, p.restore);
    if (p.restore && p.restore->creationKey) item.creationKey = *p.restore->creationKey;
    built.albums = applyGroupings(a, files, scan, manifest, p.restore);
    // Needed even without a row, because it also adds the albums named by keywords.
    std::vector<std::string> keywords = plainKeywords(f.keywords, built.albums);
    a.canDelete = a.sourceType == photos::SourceType::userLibrary;

    auto [signature, modified] = modificationOf(files, scan, knownItems, p.uuid, now);
    a.modificationDate = modified;
    if (row) {
        *row = indexRowOf(item, p, f, modified, std::move(keywords));
        built.indexed = IndexedItem{p.key, modified, std::move(signature), ""};
    }
    return built;
}

/// The frame that stands for a burst is the first user pick, else the first
/// automatic pick, else the earliest frame.
void markBurstRepresentatives(LibrarySnapshot& snap) {
    // Grouped by burst identifier; a group exists only once it has a member, so members.front()
    // below is valid.
    std::map<std::string, std::vector<size_t>> bursts;
    for (size_t i = 0; i < snap.items.size(); ++i)
        if (snap.items[i].asset.burstIdentifier) bursts[*snap.items[i].asset.burstIdentifier].push_back(i);
    for (auto& [id, members] : bursts) {
        // Dated frames come first, by date, and undated ones last. The stable sort leaves equal
        // frames in snapshot order, so the choice is repeatable.
        std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
            const auto& a = snap.items[x].asset.creationDate;
            const auto& b = snap.items[y].asset.creationDate;
            if (!a || !b) return a.has_value() && !b.has_value();
            return *a < *b;
        });
        std::optional<size_t> chosen;
        // The kind of pick is the outer loop, so a user pick beats an earlier automatic one. With
        // an automatic pick at second 10 and a user pick at 11, the frame at 11 is chosen.
        for (uint64_t bit : {photos::BurstSelectionType::userPick, photos::BurstSelectionType::autoPick}) {
            for (size_t m : members)
                if (!chosen && (snap.items[m].asset.burstSelectionTypes & bit)) chosen = m;
        }
        snap.items[chosen.value_or(members.front())].asset.representsBurst = true;
    }
}

/// Folders and albums in first-appearance order, with their members.
void buildCollections(LibrarySnapshot& snap, const std::vector<AlbumPath>& albumOrder,
                      const std::vector<std::vector<AlbumPath>>& itemAlbums) {
    // Maps a path to its position in snap.collections. Positions are used because push_back may
    // move the elements.
    std::map<AlbumPath, size_t> collectionIndex;
    for (const auto& path : albumOrder) {
        std::string parent;
        // Every proper prefix of the path is a folder: {"A", "B", "C"} gives folders {"A"} and
        // {"A", "B"}, then album "C" inside the second. A path of one component has no folder and
        // keeps an empty parent. Parents are always added before their children.
        for (size_t depth = 1; depth < path.size(); ++depth) {
            AlbumPath folderPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth));
            AlbumPath key = folderPath;
            key.insert(key.begin(), "\x01" "folder"); // apart from any album of the same path
            if (!collectionIndex.contains(key)) {
                collectionIndex[key] = snap.collections.size();
                snap.collections.push_back(LibrarySnapshot::Collection{
                    photos::PhotoCollection{collectionID("folder", folderPath, "/L0/020"),
                                            photos::PhotoCollection::Kind::folder, folderPath.back()},
                    parent, folderPath, {}});
            }
            parent = snap.collections[collectionIndex[key]].collection.localIdentifier;
        }
        // An album needs at least one component, as path.back() is its name. A path listed twice
        // is added once.
        if (!collectionIndex.contains(path)) {
            collectionIndex[path] = snap.collections.size();
            snap.collections.push_back(LibrarySnapshot::Collection{
                photos::PhotoCollection{collectionID("album", path, "/L0/040"), photos::PhotoCollection::Kind::album,
                                        path.back()},
                parent, path, {}});
        }
    }
    // Members follow the item order. Every album of an item must be in albumOrder, or `at` throws;
    // assembleItems adds them all beforehand.
    for (size_t i = 0; i < snap.items.size(); ++i)
        for (const auto& ap : itemAlbums[i])
            snap.collections[collectionIndex.at(ap)].members.push_back(snap.items[i].asset.localIdentifier);
}

} // namespace

// Calls body once for each index below count, from several threads and in no fixed order, so calls
// for different indexes must not disturb each other. Returns after all threads have finished. If a
// call throws, indexes not yet taken are skipped and the first exception is rethrown here.
void forEachInParallel(size_t count, unsigned workers, const std::function<void(size_t)>& body) {
    constexpr size_t kPerThread = 512;
    // One thread per 512 full entries, within the worker limit: 2000 entries with 8 workers give 3
    // threads, and fewer than 1024 stay on the calling thread. The max keeps the upper bound of
    // clamp from falling below 1.
    const size_t threads = std::clamp<size_t>(count / kPerThread, 1, std::max(1u, workers));
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    const auto work = [&] {
        try {
            for (size_t i = next++; i < count; i = next++) body(i);
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
            // Moves the counter to the end, so the other threads find nothing more to take.
            next = count;
        }
    };
    {
        std::vector<std::jthread> helpers;
        // Starts at 1 because the calling thread does a share itself. The helpers are joined at
        // the end of this block, so `failure` can be read afterwards without the lock.
        for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
}

namespace {

/// Builds every pending item, each from its own files alone, into the
/// snapshot's items and (for the index) the index rows at the same
/// positions: built where they stay, a large library's items are not moved
/// (and their memory not touched) twice.
std::vector<BuiltItem> buildItems(const std::vector<PendingItem>& pending, const FolderScan& scan,
                                  const LibraryManifest& manifest,
                                  const std::unordered_map<std::string, IndexedItem>& knownItems, double now,
                                  unsigned workers, std::vector<LibrarySnapshot::Item>& items,
                                  std::vector<IndexRow>* rows) {
    // All three lists get their full size before the threads start; growing one during the build
    // would move elements other threads are writing to.
    items.resize(pending.size());
    if (rows) rows->resize(pending.size());
    std::vector<BuiltItem> built(pending.size());
    forEachInParallel(pending.size(), workers, [&](size_t i) {
        built[i] = buildItem(pending[i], scan, manifest, knownItems, now, items[i], rows ? &(*rows)[i] : nullptr);
    });
    return built;
}

} // namespace

AssembledItems assembleItems(FileSystem& files, int rootFd, const FolderScan& scan, const LibraryManifest& manifest,
                             const std::unordered_map<std::string, IndexedItem>& knownItems, double now,
                             IdentifierSource& identifiers, unsigned workers, ForIndex forIndex) {
    // Order matters: identifiers must be final before building, which derives the local identifier
    // from them and looks up the earlier modification date by them.
    std::vector<PendingItem> pending = pairFolders(files, rootFd, scan);
    assignIdentifiers(pending, scan, knownItems, identifiers);

    AssembledItems out;
    out.snapshot = std::make_shared<LibrarySnapshot>();
    LibrarySnapshot& snap = *out.snapshot;
    const bool indexed = forIndex == ForIndex::yes;
    if (indexed) {
        out.items.reserve(pending.size());
        out.itemOfFile.reserve(scan.files.size());
    }
    // The manifest's order comes first; albums known only from keywords or restore records follow
    // in item order.
    std::vector<AlbumPath> albumOrder = manifest.albumOrder;
    std::vector<std::vector<AlbumPath>> itemAlbums;
    itemAlbums.reserve(pending.size());
    std::vector<BuiltItem> builtItems =
        buildItems(pending, scan, manifest, knownItems, now, workers, snap.items, indexed ? &out.rows : nullptr);
    // Serial, so that album order follows item order and not the order in which threads finished.
    for (size_t i = 0; i < pending.size(); ++i) {
        const PendingItem& p = pending[i];
        BuiltItem& built = builtItems[i];
        for (const auto& ap : built.albums) addOnce(albumOrder, ap);
        itemAlbums.push_back(std::move(built.albums));
        if (!indexed) continue;
        // A restore record belongs to each item of its folder, but maps to the last of them here.
        for (const auto& path : snap.items[i].files) out.itemOfFile[path] = p.uuid;
        out.items.emplace(p.uuid, std::move(built.indexed));
    }
    markBurstRepresentatives(snap);
    // Needs albumOrder and itemAlbums complete, the latter with one entry per item at the same
    // position.
    buildCollections(snap, albumOrder, itemAlbums);
    snap.byID.reserve(snap.items.size());
    // Both maps hold positions in snap.items, which must not be reordered from here on.
    for (size_t i = 0; i < snap.items.size(); ++i) snap.byID.emplace(snap.items[i].asset.localIdentifier, i);
    // emplace keeps the first entry, so if two items share a creation key, the earlier one is
    // found.
    for (size_t i = 0; i < snap.items.size(); ++i)
        if (!snap.items[i].creationKey.empty()) snap.byCreationKey.emplace(snap.items[i].creationKey, i);
    return out;
}

} // namespace pelorin
