/*
 * Serves a folder of files as a photo library. A scan reads the folder, brings the index up to
 * date and publishes an immutable snapshot, from which the fetches and data requests answer once
 * the authorization allows it. Changes hold `changeMutex_`, move or copy files beneath the root,
 * and scan again so that the next snapshot shows the result. Deletes keep a journal and creations
 * are built in an area aside, so the constructor can clear up after a process that stopped
 * partway.
 */
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"

#include "FolderPhotoLibrary/Scanning/FileTypes.h"
#include "FolderPhotoLibrary/Library/FolderFiles.h"
#include "FolderPhotoLibrary/Scanning/FolderScan.h"
#include "FolderPhotoLibrary/Index/IndexChanges.h"
#include "FolderPhotoLibrary/Scanning/ItemAssembly.h"
#include "FolderPhotoLibrary/Library/LibraryAreas.h"
#include "FolderPhotoLibrary/Index/LibraryIndex.h"
#include "FolderPhotoLibrary/Index/LibraryManifest.h"
#include "FolderPhotoLibrary/Scanning/LibrarySnapshot.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/ReadBuffer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace pelorin {

using photos::PhotoLibraryError;
using Code = photos::PhotoLibraryError::Code;
namespace RT = photos::ResourceType;

namespace {

const std::string& kState = kStateArea;
const std::string& kRestored = kRestoredArea;
const std::string& kDeleted = kDeletedArea;
const std::string& kRestoreFile = kRestoreRecordName;

// Tells a cancelled operation apart from a failed one, so that callers do not see a file system
// error when the request was merely stopped. Other errors keep their message and errno.
PhotoLibraryError fileError(const FileSystemError& e) {
    if (e.code() == ECANCELED) return PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
    return PhotoLibraryError(Code::fileSystem, e.what(), e.code());
}

/// Reads a small JSON file beneath the root; nothing when it is absent or not JSON.
std::optional<nlohmann::json> readJson(FileSystem& files, int rootFd, const std::string& relative) {
    const auto text = readSmallFile(files, rootFd, relative);
    if (!text) return std::nullopt;
    // With the last argument false the parser does not throw on bad JSON but returns a discarded
    // value, which becomes nothing below.
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

} // namespace

// What the library remembers between scans. After construction the records of the scan are read
// and changed under `changeMutex_`, while the two descriptors are only read. The authorization has
// a lock of its own, so a fetch can check it while a scan is running.
struct FolderPhotoLibrary::State {
    /// The snapshot reflects a scan of this process (not only the loaded index).
    bool scanned = false;
    /// The "library.json" bytes of the last scan.
    std::optional<std::string> manifestText;
    FileDescriptor rootFd;
    /// The state folder, opened once: the authorization is read at every
    /// fetch and every item's resources, so its path is not walked each time.
    FileDescriptor stateFd;
    /// The authorization file as last parsed, held open: while its name
    /// still gives this file, its bytes read now and found the same show
    /// that the parse stands. Guarded by `authorizationMutex`.
    struct AuthorizationRead {
        FileDescriptor file;
        // Device and inode from here are compared with what the name gives now.
        struct stat status {};
        std::string text;
        Authorization value;
    };
    std::optional<AuthorizationRead> authorization;
    std::mutex authorizationMutex;
    std::unique_ptr<LibraryIndex> index;
    // Keyed by path relative to the root, with the size, time and inode that `filesAsScanned`
    // compares.
    std::unordered_map<std::string, IndexedFile> files;
    // Keyed by the item's UUID, which is the part of a local identifier before its first slash.
    std::unordered_map<std::string, IndexedItem> items;
    /// The index's `scanStamp`.
    std::optional<std::string> indexStamp;
};

// The order counts. The root is opened first because later steps work beneath it, and the state
// folder must exist before it and the database in it are opened. A delete cut off partway is
// undone before any scan, so its files are seen in their own places. With `scanOnOpen` off,
// readers wait in `snapshot` until someone calls `rescan`.
FolderPhotoLibrary::FolderPhotoLibrary(FileSystem& files, const std::filesystem::path& root, const WallClock& clock,
                                       IdentifierSource& identifiers, Options options)
    : root_(root), files_(files), clock_(clock), identifiers_(identifiers), options_(std::move(options)),
      state_(std::make_unique<State>()), snapshot_(std::make_shared<Snapshot>()) {
    if (!options_.factsReader)
        options_.factsReader = makeDefaultMediaFactsReader(options_.localZone.value_or(TimeZone::current()));
    // hardware_concurrency may return 0 when the number is not known, so at least one worker is
    // asked for.
    if (options_.scanWorkers == 0) options_.scanWorkers = std::max(1u, std::thread::hardware_concurrency());
    state_->rootFd = files_.openFolder(root_);
    makeFolders(files_, state_->rootFd.get(), kState, 0755);
    state_->stateFd = files_.openBeneath(state_->rootFd.get(), kState, O_RDONLY | O_DIRECTORY);
    state_->index = std::make_unique<LibraryIndex>(root_ / kState / "Photos.sqlite");
    // What an earlier process recorded is loaded before the first scan, which compares the folder
    // with it and can then find that nothing changed.
    state_->files = state_->index->loadFiles();
    state_->items = state_->index->loadItems();
    state_->indexStamp = state_->index->loadScanStamp();
    rollBackInterruptedDelete();
    removeCutOffCreations();
    if (!options_.scanOnOpen) return;
    std::lock_guard lock(changeMutex_);
    rescanLocked();
}

FolderPhotoLibrary::~FolderPhotoLibrary() = default;

std::shared_ptr<const FolderPhotoLibrary::Snapshot> FolderPhotoLibrary::snapshot() const {
    // Callers holding the change lock have always passed here once before
    // taking it, or have just scanned: the wait never holds up the scan.
    std::unique_lock lock(snapshotMutex_);
    // A failed first scan ends the wait too; otherwise a reader could sit here for good.
    firstScanDone_.wait(lock, [this] { return scannedOnce_ || firstScanFailure_.has_value(); });
    // Success is tested first: `firstScanFailure_` is not cleared, so a scan that succeeds after a
    // failed one has to outweigh it.
    if (!scannedOnce_) {
        throw photos::PhotoLibraryError(photos::PhotoLibraryError::Code::fileSystem,
                                        "The photo library's folder could not be read: " + *firstScanFailure_);
    }
    // The caller shares ownership, so pointers into this snapshot stay good for as long as it is
    // held, even after a later scan has published another.
    return snapshot_;
}

void FolderPhotoLibrary::rescan(std::stop_token stop) {
    std::lock_guard lock(changeMutex_);
    try {
        rescanLocked(stop);
    } catch (const std::exception& error) {
        // Readers waiting for a first scan that did not finish are told so,
        // rather than waiting for one that may never come (at quitting).
        {
            std::lock_guard snapshotLock(snapshotMutex_);
            // Once a scan has succeeded, readers keep the last good snapshot, and a later failure
            // reaches only the caller of `rescan`.
            if (!scannedOnce_) firstScanFailure_ = error.what();
        }
        firstScanDone_.notify_all();
        throw;
    }
}

// The caller must hold `changeMutex_`. The work runs from disk to index to memory to snapshot, and
// readers go on with the old snapshot until the swap near the end.
void FolderPhotoLibrary::rescanLocked(std::stop_token stop) {
    State& st = *state_;
    const int rootFd = st.rootFd.get();
    const double now = Date::now(clock_).secondsSince1970;
    FolderScan scan =
        scanFolder(files_, rootFd, root_, st.files, *options_.factsReader, options_.scanWorkers, std::move(stop));
    std::optional<std::string> manifestText = readSmallFile(files_, rootFd, "library.json");
    // Nothing changed: same files with the same sizes, times and inodes, and
    // the same library.json. The current snapshot and index stand as they are.
    if (st.scanned && scan.unchanged && manifestText == st.manifestText) return;

    // The index was written from these very files and this library.json:
    // the items come out as it holds them (a new process's first scan of an
    // unchanged library), so no row is built only to be compared.
    const std::string stamp = scanStamp(manifestText);
    // Unlike the early return above, a snapshot still has to be built here, since this process may
    // have none yet; just the work for the database is left out.
    const bool indexCurrent = scan.unchanged && st.indexStamp == stamp;
    AssembledItems assembled = assembleItems(files_, rootFd, scan, LibraryManifest::parse(manifestText), st.items, now,
                                               identifiers_, options_.scanWorkers,
                                               indexCurrent ? ForIndex::no : ForIndex::yes);
    if (!indexCurrent) {
        LibraryIndex::Changes changes = indexChanges(scan, assembled, st.files, st.items, options_.scanWorkers);
        if (st.indexStamp != stamp) changes.scanStamp = stamp;
        st.index->apply(changes);
        // Set after `apply` has returned. If that throws, the stamp and the known files still
        // describe the old index, and the next scan compares against them again.
        st.indexStamp = stamp;
        // Has to come before the next line, which moves the items out of `assembled`.
        updateKnownFiles(st.files, scan, assembled);
        st.items = std::move(assembled.items);
    }
    st.scanned = true;
    st.manifestText = std::move(manifestText);
    {
        // Held just for the swap, so readers are not kept waiting while files are read and the
        // index is written. It is taken inside `changeMutex_`, the same order as in `rescan`.
        std::lock_guard lock(snapshotMutex_);
        snapshot_ = std::move(assembled.snapshot);
        scannedOnce_ = true;
    }
    firstScanDone_.notify_all();
}

// MARK: - Authorization

namespace {

// Accepts whole numbers from 0 to 4. A missing key, a string such as "3" or a number such as 7
// gives nothing, and the caller decides what that means.
std::optional<photos::AuthorizationStatus> statusFrom(const nlohmann::json& j, const char* key) {
    if (!j.contains(key) || !j[key].is_number_integer()) return std::nullopt;
    const int v = j[key].get<int>();
    if (v < 0 || v > 4) return std::nullopt;
    return static_cast<photos::AuthorizationStatus>(v);
}

constexpr const char* kAuthorizationFile = "authorization.json";
// 65,536 bytes, the longest authorization file that is accepted.
constexpr std::size_t kAuthorizationBytes = 64 << 10;

/// All of `file`'s bytes, up to one past `limit`. Sized for `expected`
/// bytes and grown only if there are more: it runs at every check, and the
/// answer is a few bytes long.
std::string readWhole(FileSystem& files, const FileDescriptor& file, std::size_t expected, std::size_t limit) {
    // The extra byte lets the end show without growing the buffer: with 40 bytes expected the
    // buffer holds 41, the first read can bring 40, and the next one returns 0.
    std::string text(std::min(expected, limit) + 1, '\0');
    std::size_t done = 0;
    for (;;) {
        if (done == text.size()) {
            // Stops at one byte past the limit, which is enough for the caller to see that the
            // file is too long.
            if (text.size() > limit) break;
            text.resize(std::min(text.size() * 2, limit + 1));
        }
        // Each read names its offset, so a descriptor held open between checks is read from the
        // start again each time.
        const std::size_t n = files.readAt(
            file, std::span(reinterpret_cast<uint8_t*>(text.data() + done), text.size() - done),
            static_cast<std::int64_t>(done));
        if (n == 0) break;
        done += n;
    }
    text.resize(done);
    return text;
}

} // namespace

photos::AuthorizationStatus FolderPhotoLibrary::authorizationStatus() { return currentAuthorization().status; }

// A missing file gives the default answer, while one that cannot be read, is not a regular file,
// is too long or makes no sense gives denied. The parse is reused when both the file behind the
// name and its bytes are the same as before.
FolderPhotoLibrary::Authorization FolderPhotoLibrary::currentAuthorization() {
    // Asked at every fetch and every item's resources: one status call when
    // there is no file (authorized), and one read more when the file is the
    // one parsed last, so a grant or revoke counts from the next call.
    // An unreadable answer never grants access.
    const auto deniedAuthorization = [] { return Authorization{photos::AuthorizationStatus::denied}; };
    // `status` is required and anything unusable there means denied. A missing `requestAnswer`
    // means that a later request will be answered with authorized.
    const auto authorizationFrom = [&](const std::string& text) {
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !statusFrom(j, "status")) return deniedAuthorization();
        return Authorization{*statusFrom(j, "status"),
                             statusFrom(j, "requestAnswer").value_or(photos::AuthorizationStatus::authorized)};
    };
    const int stateFd = state_->stateFd.get();
    std::optional<struct stat> found;
    try {
        found = files_.statAt(stateFd, kAuthorizationFile);
    } catch (const FileSystemError&) {
        return deniedAuthorization();
    }
    if (!found) return Authorization{};
    std::lock_guard lock(state_->authorizationMutex);
    auto& held = state_->authorization;
    try {
        // Device and inode show whether the name now leads to another file. The bytes are compared
        // as well, because a file rewritten in place keeps its inode.
        if (held && held->status.st_dev == found->st_dev && held->status.st_ino == found->st_ino &&
            S_ISREG(found->st_mode) && readWhole(files_, held->file, held->text.size(), kAuthorizationBytes) == held->text)
            return held->value;
        // Dropped before the file is opened again, so that a file refused below leaves no earlier
        // parse behind.
        held.reset();
        // Without O_NONBLOCK, opening a FIFO of this name for reading would wait for a writer. The
        // type is then checked on the opened descriptor, because the name may lead elsewhere since
        // `statAt`.
        FileDescriptor file = files_.openBeneath(stateFd, kAuthorizationFile, O_RDONLY | O_NONBLOCK);
        const struct stat status = files_.status(file);
        if (!S_ISREG(status.st_mode)) return deniedAuthorization();
        std::string text = readWhole(files_, file, static_cast<std::size_t>(status.st_size), kAuthorizationBytes);
        if (text.size() > kAuthorizationBytes) return deniedAuthorization();
        // Parsed before the next statement moves `text` into the held copy.
        const Authorization value = authorizationFrom(text);
        held = State::AuthorizationRead{std::move(file), status, std::move(text), value};
        return value;
    } catch (const FileSystemError&) {
        held.reset();
        return deniedAuthorization();
    }
}

// Writes only when the status is still undetermined: the prepared answer becomes the stored
// status, so a second request finds it settled and returns it without writing. The lock keeps two
// requests from both reaching the write.
photos::AuthorizationStatus FolderPhotoLibrary::requestAuthorization() {
    std::lock_guard lock(changeMutex_);
    const int stateFd = state_->stateFd.get();
    const Authorization a = currentAuthorization();
    if (a.status != photos::AuthorizationStatus::notDetermined) return a.status;
    const std::string text =
        nlohmann::json{{"status", static_cast<int>(a.answer)}, {"requestAnswer", static_cast<int>(a.answer)}}.dump();
    try {
        // Our own state file: replacing the previous answer is the point.
        replaceFileAtomically(files_, identifiers_, stateFd, kAuthorizationFile,
                              std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0644);
    } catch (const FileSystemError& e) {
        throw fileError(e);
    }
    return a.answer;
}

// MARK: - Fetches

namespace {

// Limited access is enough for reading. `deleteAssets` and `createAsset` ask for full
// authorization instead.
bool canRead(photos::AuthorizationStatus s) {
    return s == photos::AuthorizationStatus::authorized || s == photos::AuthorizationStatus::limited;
}

} // namespace

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(const photos::FetchOptions& options) {
    // Checked before `snapshot`, so a caller without access gets an empty answer at once and does
    // not wait for the first scan.
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    // Chosen before copied: a month of a large library, or its newest item,
    // copies only what it returns.
    std::vector<const photos::PhotoAsset*> all;
    all.reserve(snap->items.size());
    // These point into `snap`, which this function holds until the chosen assets have been copied.
    for (const auto& item : snap->items) all.push_back(&item.asset);
    std::vector<photos::PhotoAsset> fetched;
    for (const photos::PhotoAsset* asset : photos::selectFetched(std::move(all), options)) fetched.push_back(*asset);
    return fetched;
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(photos::MediaType mediaType,
                                                                const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    // Filtered by type first, so the options are applied to items of this type alone.
    for (const auto& item : snap->items)
        if (item.asset.mediaType == mediaType) out.push_back(item.asset);
    return photos::applyFetchOptions(std::move(out), options);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssets(const std::vector<std::string>& localIdentifiers,
                                                                const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    // Positions in a set drop identifiers that were given twice and put the items in the
    // snapshot's order, whatever order was asked for. Identifiers the library does not know are
    // passed over.
    std::set<size_t> positions;
    for (const auto& id : localIdentifiers)
        if (const auto it = snap->byID.find(id); it != snap->byID.end()) positions.insert(it->second);
    std::vector<photos::PhotoAsset> out;
    for (size_t i : positions) out.push_back(snap->items[i].asset);
    return photos::applyFetchOptions(std::move(out), options);
}

// Looks at the status of these items' files first and scans the whole folder only when one of them
// differs, so asking about unchanged items costs little.
void FolderPhotoLibrary::refreshItems(const std::vector<std::string>& localIdentifiers) {
    if (localIdentifiers.empty() || !canRead(authorizationStatus())) return;
    std::lock_guard lock(changeMutex_);
    if (!filesAsScanned(*snapshot(), localIdentifiers)) rescanLocked();
}

// The caller must hold `changeMutex_`, since this reads the known files. True means that no
// difference was found, not that the items exist: unknown identifiers are skipped, and so are
// paths without a record. `deleteAssets` therefore checks for missing items itself.
bool FolderPhotoLibrary::filesAsScanned(const Snapshot& snap, const std::vector<std::string>& localIdentifiers) {
    const int rootFd = state_->rootFd.get();
    for (const auto& id : localIdentifiers) {
        const auto it = snap.byID.find(id);
        if (it == snap.byID.end()) continue;
        for (const auto& path : snap.items[it->second].files) {
            const auto known = state_->files.find(path);
            if (known == state_->files.end()) continue;
            std::optional<struct stat> now;
            try {
                now = files_.statAt(rootFd, path);
            } catch (const FileSystemError&) {
                // A status that cannot be read counts as a change, so the caller scans again or
                // refuses to delete.
                return false;
            }
            // The time is compared in nanoseconds: 5 s and 7 ns become 5000000007, computed in 64
            // bits to avoid overflow. The inode shows a file that was replaced by another of the
            // same size and time.
            if (!now || static_cast<int64_t>(now->st_size) != known->second.size ||
                static_cast<int64_t>(now->st_mtim.tv_sec) * 1000000000 + now->st_mtim.tv_nsec != known->second.mtimeNs ||
                static_cast<uint64_t>(now->st_ino) != known->second.inode)
                return false;
        }
    }
    return true;
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchBurstAssets(const std::string& burstIdentifier,
                                                                     const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    for (const auto& item : snap->items)
        if (item.asset.burstIdentifier == burstIdentifier) out.push_back(item.asset);
    return photos::applyFetchOptions(std::move(out), options, false);
}

std::vector<photos::PhotoAsset> FolderPhotoLibrary::fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                                            const photos::FetchOptions& options) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAsset> out;
    for (const auto& c : snap->collections) {
        if (c.collection.localIdentifier != collectionIdentifier) continue;
        // Relies on each member of a collection being in `byID` of the same snapshot; `at` would
        // throw for one that is not.
        for (const auto& id : c.members) out.push_back(snap->items[snap->byID.at(id)].asset);
    }
    return photos::applyFetchOptions(std::move(out), options);
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchAlbums() {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.collection.kind == photos::PhotoCollection::Kind::album) out.push_back(c.collection);
    return out;
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchTopLevelUserCollections() {
    return fetchCollectionsInFolder("");
}

std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchCollectionsInFolder(const std::string& folderIdentifier) {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.parent == folderIdentifier) out.push_back(c.collection);
    return out;
}

// Answers in the snapshot's order, not in that of `ids`. An identifier that belongs to another
// kind of collection is passed over.
std::vector<photos::PhotoCollection> FolderPhotoLibrary::fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) {
    if (!canRead(authorizationStatus())) return {};
    std::vector<photos::PhotoCollection> out;
    for (const auto& c : snapshot()->collections)
        if (c.collection.kind == photos::PhotoCollection::Kind::album &&
            std::find(ids.begin(), ids.end(), c.collection.localIdentifier) != ids.end())
            out.push_back(c.collection);
    return out;
}

// An unknown item and a lack of access both give an empty list. Callers that need to know which it
// was get distinct errors from `writeData` and `requestData`.
std::vector<photos::PhotoAssetResource> FolderPhotoLibrary::resources(const std::string& assetLocalIdentifier) {
    if (!canRead(authorizationStatus())) return {};
    const auto snap = snapshot();
    std::vector<photos::PhotoAssetResource> out;
    if (const auto it = snap->byID.find(assetLocalIdentifier); it != snap->byID.end())
        for (const auto& r : snap->items[it->second].resources) out.push_back(r.resource);
    return out;
}

// MARK: - Data

std::optional<std::string> FolderPhotoLibrary::filePath(const std::string& localIdentifier, std::optional<int> type,
                                                        const std::string& originalFilename) {
    if (!canRead(authorizationStatus())) return std::nullopt;
    const auto snap = snapshot();
    const auto it = snap->byID.find(localIdentifier);
    if (it == snap->byID.end()) return std::nullopt;
    // Without a `type` the file name alone decides, and the first resource that matches is the
    // answer.
    for (const auto& r : snap->items[it->second].resources) {
        if ((type && r.resource.type != *type) || r.resource.originalFilename != originalFilename) continue;
        // No path is given for a resource marked as cloud-only, although `locate` can serve it
        // once network access is allowed.
        if (r.cloudOnly) return std::nullopt;
        return r.path;
    }
    return std::nullopt;
}

struct FolderPhotoLibrary::Located {
    // Relative to the root, ready for `openBeneath` on the root's descriptor.
    std::string path;
    // Stays 0 when the resource has no known size, so users of it must not divide by it unchecked.
    int64_t size = 0;
};

// The common first step of `writeData` and `requestData`. It fails in a fixed order: no access, no
// such item, then for a cloud-only resource no network permission, cancelled, or the failure the
// options supply; a resource that matches nothing is reported last. A cloud-only resource that
// passes these checks is served from its path like any other.
FolderPhotoLibrary::Located FolderPhotoLibrary::locate(const photos::PhotoAssetResource& resource,
                                                       const photos::ResourceRequestOptions& options,
                                                       std::stop_token stop) {
    if (!canRead(authorizationStatus()))
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    const auto snap = snapshot();
    const auto it = snap->byID.find(resource.assetLocalIdentifier);
    if (it == snap->byID.end()) throw PhotoLibraryError(Code::notFound, "The item is not in the library.");
    for (const auto& r : snap->items[it->second].resources) {
        if (r.resource.type != resource.type || r.resource.originalFilename != resource.originalFilename) continue;
        if (r.cloudOnly) {
            if (!options.networkAccessAllowed)
                throw PhotoLibraryError(Code::networkAccessRequired, "Network access is required to get this resource.");
            if (options_.cloudDelay.count() > 0) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                // Nobody notifies this condition and its predicate stays false, so the wait ends
                // when the delay is over or a stop is requested. A plain sleep could not be cut
                // short.
                cv.wait_for(lock, stop, options_.cloudDelay, [] { return false; });
            }
            // Asked even when there was no delay, and before the supplied failure, so a cancelled
            // request is reported as cancelled.
            if (stop.stop_requested()) throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            if (options_.cloudFailure)
                if (auto failure = options_.cloudFailure(r.resource)) throw *failure;
        }
        return Located{r.path, r.resource.fileSize.value_or(0)};
    }
    throw PhotoLibraryError(Code::notFound, "The resource is not in the library.");
}

// Claims the destination, copies, syncs, and removes the claim if anything from locating to
// syncing fails. A normal return means the whole resource was copied and synced; a failure to
// create the file leaves nothing to clean up.
void FolderPhotoLibrary::writeData(const photos::PhotoAssetResource& resource, const std::filesystem::path& file,
                                   const photos::ResourceRequestOptions& options, std::stop_token stop) {
    // The destination is claimed first, so an existing file fails before any
    // download and is never touched.
    const std::string name = file.filename().string();
    // Declared outside the try block because `removeClaim` needs both after a failure.
    FileDescriptor folder, out;
    try {
        folder = files_.openFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
        out = files_.createExclusive(folder.get(), name, 0644);
    } catch (const FileSystemError& e) {
        if (e.code() == EEXIST)
            throw PhotoLibraryError(Code::fileExists, "The file " + file.string() + " already exists.", e.code());
        throw PhotoLibraryError(Code::fileSystem, "The file " + file.string() + " could not be created.", e.code());
    }
    const auto removeClaim = [&] {
        // Closed first, so the file is no longer open when its name is removed.
        out.close();
        try {
            files_.removeFile(folder.get(), name);
        } catch (const FileSystemError&) {
            // Nothing more can be done; the caller's name holds a partial file.
        }
    };
    try {
        const Located loc = locate(resource, options, stop);
        const FileDescriptor in = files_.openBeneath(state_->rootFd.get(), loc.path, O_RDONLY);
        // At least 1, which keeps an unknown size of 0 from dividing by zero. With size 0 and 500
        // bytes done, 500 / 1 is capped to 1.0 below.
        const double total = static_cast<double>(std::max<int64_t>(loc.size, 1));
        copyAll(files_, in, out, [&](int64_t done) {
            // Returning false is how a stop request reaches the copy while it is under way.
            if (stop.stop_requested()) return false;
            if (options.progress) options.progress(std::min(1.0, static_cast<double>(done) / total));
            return true;
        });
        // Done inside the try block, so an error that shows up only when the data is flushed still
        // removes the claim.
        files_.sync(out);
    } catch (const FileSystemError& e) {
        removeClaim();
        throw fileError(e);
    } catch (...) {
        // Errors that `locate` throws arrive here: they already have the right form, so they go on
        // unchanged once the claim is removed.
        removeClaim();
        throw;
    }
    // Reported after the sync, so 1.0 arrives for an empty file as well. A copy may already have
    // reported 1.0 for its last bytes.
    if (options.progress) options.progress(1.0);
}

// Hands the resource to `onData` piece by piece on the calling thread, with no library lock held.
// The span is good only during the call, because the buffer is used again for the next piece. A
// false return from `onData` ends the request as cancelled, and pieces already delivered are not
// taken back.
void FolderPhotoLibrary::requestData(const photos::PhotoAssetResource& resource,
                                     const photos::ResourceRequestOptions& options,
                                     const std::function<bool(std::span<const uint8_t>)>& onData,
                                     std::stop_token stop) {
    const Located loc = locate(resource, options, stop);
    try {
        const FileDescriptor in = files_.openBeneath(state_->rootFd.get(), loc.path, O_RDONLY);
        ReadBuffer buffer(loc.size, std::size_t{1} << 20);
        int64_t done = 0;
        for (;;) {
            if (stop.stop_requested()) throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            const std::size_t n = files_.read(in, buffer.span());
            if (n == 0) break;
            done += static_cast<int64_t>(n);
            if (!onData(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n))))
                throw PhotoLibraryError(Code::userCancelled, "The request was cancelled.");
            // With an unknown size no fraction can be given, so progress stays silent. The cap
            // covers a file that has grown since the scan.
            if (options.progress && loc.size > 0)
                options.progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(loc.size)));
            // A read that does not fill the buffer is taken as the last one. With a buffer of
            // 1,048,576 bytes and a file of 2,500,000, the third read brings 402,848 bytes and
            // ends the loop without a fourth.
            if (n < buffer.size()) break;
        }
    } catch (const FileSystemError& e) {
        throw fileError(e);
    }
}

// MARK: - Changes

void FolderPhotoLibrary::deleteAssets(const std::vector<std::string>& localIdentifiers) {
    if (localIdentifiers.empty()) return;
    if (authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    // Duplicates are dropped while the order is kept. An item listed twice would have its files
    // moved twice, and the second move would not find them.
    std::vector<std::string> ids;
    for (const auto& id : localIdentifiers)
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    {
        // A first check, so the user is not asked about items that are already gone. It is
        // repeated under the lock, because a scan may have run while the question was open.
        const auto snap = snapshot();
        for (const auto& id : ids)
            if (!snap->byID.contains(id)) throw PhotoLibraryError(Code::notFound, "An item is no longer in the library.");
    }
    // The user's answer is asked for without holding any lock.
    if (options_.confirmDelete && !options_.confirmDelete(ids))
        throw PhotoLibraryError(Code::userCancelled, "The change was declined.");

    std::lock_guard lock(changeMutex_);
    const int rootFd = state_->rootFd.get();
    const auto snap = snapshot();
    // These pointers lead into `snap`, which is held to the end of the function.
    std::vector<const Snapshot::Item*> items;
    for (const auto& id : ids) {
        const auto it = snap->byID.find(id);
        if (it == snap->byID.end()) throw PhotoLibraryError(Code::notFound, "An item is no longer in the library.");
        items.push_back(&snap->items[it->second]);
    }
    // The files that would leave must be the ones the library last read:
    // an edit saved since then is not what the caller judged.
    if (!filesAsScanned(*snap, ids))
        throw PhotoLibraryError(Code::changeFailed,
                                "Nothing was deleted: an item's files changed since the library read them.");

    // Every file of every item moves, or none does. The journal names the
    // folders first, so that a crash partway is undone when the library opens.
    std::vector<std::string> folders;
    for (const auto* item : items) {
        std::string folder = kDeleted + "/" + item->uuid;
        // The same item deleted before (and put back or restored): a fresh folder.
        if (files_.statAt(rootFd, folder))
            folder = kDeleted + "/" + item->uuid + "-" + UUID::newFrom(identifiers_).uuidString();
        folders.push_back(folder);
    }
    // Pairs of original path and place in the deleted area. This list and the two below gain an
    // entry after the step it stands for has succeeded, so an undo deals only with what was really
    // done.
    std::vector<std::pair<std::string, std::string>> moved;
    std::vector<std::string> createdFolders, createdFiles;
    try {
        makeFolders(files_, rootFd, kDeleted, 0755);
        // A journal that is still there is removed first, so the one on disk names the folders of
        // this delete alone.
        if (files_.statAt(rootFd, kDeleteJournal)) files_.removeFile(rootFd, kDeleteJournal);
        writeNewFile(files_, rootFd, kDeleteJournal, nlohmann::json{{"folders", folders}}.dump(2));
        createdFiles.push_back(kDeleteJournal);
        for (size_t i = 0; i < items.size(); ++i) {
            const auto* item = items[i];
            const std::string& folder = folders[i];
            files_.makeFolder(rootFd, folder, 0755);
            createdFolders.push_back(folder);
            nlohmann::json record{{"id", item->asset.localIdentifier}, {"paths", item->files}};
            // Kept so that `putBack` can give the item its former identity. An item without an
            // index entry gets a record without these fields, and `putBack` then skips that step.
            if (const auto known = state_->items.find(item->uuid); known != state_->items.end()) {
                record["key"] = known->second.key;
                record["signature"] = known->second.signature;
                record["modificationDate"] = known->second.modificationDate;
            }
            // Written before the item's files move: after a crash this record is what tells
            // `rollBackInterruptedDelete` where each file came from.
            writeNewFile(files_, rootFd, folder + "/" + kDeletedRecordName, record.dump(2));
            createdFiles.push_back(folder + "/" + kDeletedRecordName);
            for (const auto& path : item->files) {
                // Files lie flat in the folder under their base names. `putBack` and
                // `rollBackInterruptedDelete` work out the same place from the recorded path, so
                // the three must agree.
                const std::string target = folder + "/" + baseName(path);
                moveWithoutReplacing(files_, rootFd, path, target);
                moved.emplace_back(path, target);
            }
        }
        // This step settles the delete. While the journal exists, the next opening of the library
        // moves the files back; if its removal fails, the moves are undone here.
        files_.removeFile(rootFd, kDeleteJournal);
    } catch (const FileSystemError& e) {
        undoCreation(moved, createdFiles, createdFolders);
        throw PhotoLibraryError(Code::changeFailed, std::string("Nothing was deleted: ") + e.what(), e.code());
    }
    rescanLocked();
}

// Rebuilds from the journal and the disk the lists that `deleteAssets` held in memory, and gives
// them to `undoCreation`. It runs in the constructor before the first scan. The journal may name
// folders that were never made, so what goes on the lists is checked on disk first.
void FolderPhotoLibrary::rollBackInterruptedDelete() {
    const int rootFd = state_->rootFd.get();
    const auto journal = readJson(files_, rootFd, kDeleteJournal);
    // Tested apart from the reading above: a journal that exists but cannot be parsed names no
    // folders, yet it is still removed at the end.
    if (!files_.statAt(rootFd, kDeleteJournal)) return;
    std::vector<std::pair<std::string, std::string>> moved;
    std::vector<std::string> createdFiles, createdFolders;
    if (journal && journal->contains("folders") && (*journal)["folders"].is_array()) {
        for (const auto& f : (*journal)["folders"]) {
            if (!f.is_string()) continue;
            const std::string folder = f.get<std::string>();
            // Only folders of "Recently Deleted" itself, named by the move.
            if (parentOf(folder) != kDeleted || baseName(folder).find('/') != std::string::npos) continue;
            const auto record = readJson(files_, rootFd, folder + "/" + kDeletedRecordName);
            if (record && record->contains("paths") && (*record)["paths"].is_array())
                for (const auto& p : (*record)["paths"]) {
                    if (!p.is_string()) continue;
                    const std::string path = p.get<std::string>();
                    const std::string at = folder + "/" + baseName(path);
                    // Just files that did move are taken: present in the deleted folder and
                    // missing from their old place. A path that is occupied again is left alone.
                    if (files_.statAt(rootFd, at) && !files_.statAt(rootFd, path)) moved.emplace_back(path, at);
                }
            if (files_.statAt(rootFd, folder + "/" + kDeletedRecordName))
                createdFiles.push_back(folder + "/" + kDeletedRecordName);
            if (files_.statAt(rootFd, folder)) createdFolders.push_back(folder);
        }
    }
    // Last in the list, and `undoCreation` removes files in list order after the moves. If this is
    // interrupted too, the journal is still there for the next opening.
    createdFiles.push_back(kDeleteJournal);
    undoCreation(moved, createdFiles, createdFolders);
}

// Clears the area in which `createAsset` builds a folder before renaming it into place. It has to
// run before any creation starts, as it would take away one that is being built.
void FolderPhotoLibrary::removeCutOffCreations() {
    // A folder here never reached "Restored": its item was never made.
    removeTree(files_, state_->rootFd.get(), kCreatingArea);
}

// Finds the item's folder by the identifier in its record, not by the folder's name, which carries
// a suffix when the item had been deleted before. It then moves the files back, gives the item its
// old identity and scans.
void FolderPhotoLibrary::putBack(const std::string& localIdentifier) {
    std::lock_guard lock(changeMutex_);
    const int rootFd = state_->rootFd.get();
    std::optional<std::string> folder;
    nlohmann::json record;
    if (const auto deleted = openFolderIfPresent(files_, root_ / kDeleted))
        for (const auto& entry : files_.list(deleted->get())) {
            // Some file systems do not tell the type of an entry in a listing. Those entries are
            // tried as well, and the lack of a readable record rules them out.
            if (entry.type != DirectoryEntry::Type::folder && entry.type != DirectoryEntry::Type::unknown) continue;
            const std::string candidate = kDeleted + "/" + entry.name;
            const auto r = readJson(files_, rootFd, candidate + "/" + kDeletedRecordName);
            if (r && r->value("id", std::string()) == localIdentifier && (*r)["paths"].is_array()) {
                folder = candidate;
                record = *r;
                break;
            }
        }
    if (!folder) throw PhotoLibraryError(Code::notFound, "The item is not in Recently Deleted.");

    // Pairs of place in the deleted area and original path, the other way round from `moved` in
    // `deleteAssets`. Only finished moves are listed.
    std::vector<std::pair<std::string, std::string>> back;
    try {
        for (const auto& p : record["paths"]) {
            const std::string path = p.get<std::string>();
            const std::string from = *folder + "/" + baseName(path);
            // The folder the file came from may have been removed since the delete.
            makeFolders(files_, rootFd, parentOf(path), 0755);
            moveWithoutReplacing(files_, rootFd, from, path);
            back.emplace_back(from, path);
        }
        // Removed after the last file is back, because the record is what makes the item findable
        // here and the folder has to be empty before it can go.
        files_.removeFile(rootFd, *folder + "/" + kDeletedRecordName);
        files_.removeFolder(rootFd, *folder);
    } catch (const FileSystemError& e) {
        // Goes back in reverse order, each move tried on its own, so one that fails does not keep
        // the others from returning.
        for (auto it = back.rbegin(); it != back.rend(); ++it) try {
                moveWithoutReplacing(files_, rootFd, it->second, it->first);
            } catch (const FileSystemError&) {
            }
        throw PhotoLibraryError(Code::changeFailed, std::string("Nothing was put back: ") + e.what(), e.code());
    }
    // The item's own identifier: the scan finds its files under the key it had.
    const std::string uuid = localIdentifier.substr(0, localIdentifier.find('/'));
    // An entry the library already has for this UUID is not overwritten. The entry must be in
    // place before the scan below, which is given these items to match against.
    if (record.contains("key") && record["key"].is_string() && !state_->items.contains(uuid)) {
        IndexedItem known;
        known.key = record["key"].get<std::string>();
        known.signature = record.value("signature", std::string());
        known.modificationDate = record.value("modificationDate", 0.0);
        state_->items.emplace(uuid, known);
    }
    rescanLocked();
}

// The shared way back for `deleteAssets`, `rollBackInterruptedDelete` and `createAsset`. Moves go
// back first, then created files are removed, then folders from the last made to the first, since
// a folder can be removed only when it is empty.
void FolderPhotoLibrary::undoCreation(const std::vector<std::pair<std::string, std::string>>& moved,
                                      const std::vector<std::string>& createdFiles,
                                      const std::vector<std::string>& createdFolders) {
    const int rootFd = state_->rootFd.get();
    // Each step is tried on its own: one that fails leaves its file where it
    // is (in Recently Deleted with its record), and the rest still go back.
    const auto attempt = [](auto&& step) {
        try {
            step();
        } catch (const FileSystemError&) {
        }
    };
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
        attempt([&] { moveWithoutReplacing(files_, rootFd, it->second, it->first); });
    for (const auto& f : createdFiles) attempt([&] { files_.removeFile(rootFd, f); });
    for (auto it = createdFolders.rbegin(); it != createdFolders.rend(); ++it)
        attempt([&] { files_.removeFolder(rootFd, *it); });
}

// The first type is the primary, a photo or a video; the rest may come in any order but not twice.
// Photo with paired video passes, photo with a second photo fails, and so does video with paired
// video.
bool FolderPhotoLibrary::supportsAssetResourceTypes(const std::vector<int>& types) {
    if (types.empty() || (types[0] != RT::photo && types[0] != RT::video)) return false;
    const bool photo = types[0] == RT::photo;
    std::set<int> seen{types[0]};
    for (size_t i = 1; i < types.size(); ++i) {
        const int t = types[i];
        if (!seen.insert(t).second) return false;
        const bool allowed = photo ? (t == RT::pairedVideo || t == RT::alternatePhoto || t == RT::fullSizePhoto ||
                                      t == RT::adjustmentData || t == RT::fullSizePairedVideo)
                                   : (t == RT::fullSizeVideo || t == RT::adjustmentData);
        if (!allowed) return false;
    }
    // An edited paired video needs the paired video it edits.
    if (seen.contains(RT::fullSizePairedVideo) && !seen.contains(RT::pairedVideo)) return false;
    return true;
}

// Chooses names, builds the whole item in a folder aside, renames that folder into the restored
// area and scans. Before the rename a failure is undone and the library does not show the item;
// after it the item counts as made. A repeated creation key returns the item made earlier.
std::string FolderPhotoLibrary::createAsset(const photos::AssetCreationRequest& request) {
    if (authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw PhotoLibraryError(Code::accessDenied, "Access to the photo library is not granted.");
    std::vector<int> types;
    for (const auto& r : request.resources) types.push_back(r.type);
    if (!supportsAssetResourceTypes(types))
        throw PhotoLibraryError(Code::invalidResource, "The library cannot store these resources together.");

    // Names under which the files pair again into the same item.
    const auto extensionFor = [](const photos::ResourceCreation& r, LibraryFileKind a, std::optional<LibraryFileKind> b,
                                 const char* fallback) -> std::optional<std::string> {
        // Judges a name by the kind the library would read from it, so a file cannot be stored
        // under an extension that would give it another role.
        const auto fits = [&](const std::string& name) {
            const auto t = libraryFileType(name);
            return t && (t->kind == a || (b && t->kind == *b));
        };
        // Tries the file's own extension, then that of its type identifier, then the fallback. A
        // photo whose name carries a movie extension and that has no type identifier is stored as
        // JPG. Without a fallback the answer is nothing, and the creation is refused.
        const auto dot = r.originalFilename.rfind('.');
        if (dot != std::string::npos && dot + 1 < r.originalFilename.size() && fits(r.originalFilename))
            return r.originalFilename.substr(dot + 1);
        if (r.uniformTypeIdentifier)
            if (auto ext = preferredExtension(*r.uniformTypeIdentifier); ext && fits("x." + *ext)) return ext;
        if (!fallback) return std::nullopt;
        return std::string(fallback);
    };
    const auto primaryKind = [&] {
        // There is a first resource, because an empty list was refused above. A name the library
        // does not recognise counts as a still.
        const auto t = libraryFileType(request.resources[0].originalFilename);
        return t ? t->kind : LibraryFileKind::still;
    }();
    std::vector<std::string> names;
    for (const auto& r : request.resources) {
        std::optional<std::string> ext;
        // One stem for all files makes `pairFolder` put them in one group, and "IMG_E0001" folds
        // to the same base as an edit. A live photo with an edited still becomes, for example,
        // IMG_0001.HEIC, IMG_0001.MOV and IMG_E0001.JPG.
        std::string stem = "IMG_0001";
        switch (r.type) {
        case RT::photo:
            ext = extensionFor(r, LibraryFileKind::still, LibraryFileKind::raw, "JPG");
            break;
        case RT::alternatePhoto:
            // The alternate pairs only as the RAW beside a non-RAW still.
            ext = primaryKind == LibraryFileKind::raw ? std::nullopt : extensionFor(r, LibraryFileKind::raw, std::nullopt, nullptr);
            break;
        case RT::fullSizePhoto:
            stem = "IMG_E0001";
            ext = extensionFor(r, LibraryFileKind::still, std::nullopt, "JPG");
            break;
        case RT::video:
        case RT::pairedVideo:
            ext = extensionFor(r, LibraryFileKind::movie, std::nullopt, "MOV");
            break;
        case RT::fullSizeVideo:
        case RT::fullSizePairedVideo:
            stem = "IMG_E0001";
            ext = extensionFor(r, LibraryFileKind::movie, std::nullopt, "MOV");
            break;
        case RT::adjustmentData:
            // A user's XMP sidecar comes back as one, so it describes the item again.
            ext = extensionFor(r, LibraryFileKind::adjustment, LibraryFileKind::sidecar, "AAE");
            break;
        default:
            break;
        }
        // Nothing here means a type the switch does not handle, or an alternate that is not a RAW
        // beside a non-RAW still.
        if (!ext) throw PhotoLibraryError(Code::invalidResource, "A resource of this kind cannot be stored.");
        names.push_back(stem + "." + *ext);
    }
    if (types[0] == RT::photo && primaryKind == LibraryFileKind::raw &&
        libraryFileType(names[0])->kind != LibraryFileKind::raw)
        throw PhotoLibraryError(Code::invalidResource, "A resource of this kind cannot be stored.");

    // Albums are recorded by their path, so the item rejoins them by name.
    const auto snap = snapshot();
    // An identifier that matches no album is left out, and the item is created without it.
    nlohmann::json albums = nlohmann::json::array();
    for (const auto& id : request.albumIdentifiers)
        for (const auto& c : snap->collections)
            if (c.collection.kind == photos::PhotoCollection::Kind::album && c.collection.localIdentifier == id)
                albums.push_back(c.path);

    // Names both folders and is recorded as the item's `id`; the identifier returned at the end is
    // built from it.
    const std::string uuid = UUID::newFrom(identifiers_).uuidString();
    const std::string aside = kCreatingArea + "/" + uuid;
    const std::string folder = kRestored + "/" + uuid;
    nlohmann::json record{{"id", uuid}, {"favorite", request.isFavorite}, {"hidden", request.isHidden}, {"albums", albums}};
    if (request.creationKey) record["creationKey"] = *request.creationKey;
    if (request.creationDate) record["creationDate"] = *request.creationDate;
    if (request.location) {
        record["location"] = {{"latitude", request.location->latitude}, {"longitude", request.location->longitude}};
        // A negative vertical accuracy marks the altitude as not valid, so it is not recorded.
        if (request.location->verticalAccuracy >= 0) record["location"]["altitude"] = request.location->altitude;
    }
    // Maps each stored name to the one the caller gave, such as "IMG_0001.HEIC" to "Holiday.heic",
    // as the stored names say nothing of it.
    for (size_t i = 0; i < names.size(); ++i) record["names"][names[i]] = request.resources[i].originalFilename;

    std::lock_guard lock(changeMutex_);
    // Asked again for a creation it already made: that item, not a second one.
    if (request.creationKey) {
        // Read again under the lock, not taken from `snap` above: of two calls with the same key,
        // the second waits for the first and then finds its item here.
        const auto made = snapshot();
        if (const auto it = made->byCreationKey.find(*request.creationKey); it != made->byCreationKey.end())
            return made->items[it->second].asset.localIdentifier;
    }
    const int rootFd = state_->rootFd.get();
    std::vector<std::string> created, createdFolders;
    try {
        makeFolders(files_, rootFd, kRestored, 0755);
        makeFolders(files_, rootFd, kCreatingArea, 0755);
        files_.makeFolder(rootFd, aside, 0755);
        createdFolders.push_back(aside);
        // The library copies; the caller's files stay where they are.
        for (size_t i = 0; i < names.size(); ++i) {
            const std::filesystem::path& file = request.resources[i].file;
            const FileDescriptor sourceFolder =
                files_.openFolder(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
            const FileDescriptor source = files_.openBeneath(sourceFolder.get(), file.filename().string(), O_RDONLY);
            const std::string target = aside + "/" + names[i];
            const FileDescriptor out = files_.createExclusive(rootFd, target, 0644);
            // Listed as soon as it exists and before the copy, so a copy that fails partway has
            // its partial file removed.
            created.push_back(target);
            copyAll(files_, source, out, {});
            // Each file is synced while still aside, so the rename does not show an item whose
            // data has yet to reach the disk.
            files_.sync(out);
        }
        // The record is whole or absent, and the folder synced with it.
        const std::string text = record.dump(2);
        publishNewFile(files_, identifiers_, files_.openBeneath(rootFd, aside, O_RDONLY | O_DIRECTORY).get(),
                       kRestoreFile, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        created.push_back(aside + "/" + kRestoreFile);
        // The whole item appears under its name at once, never replacing one.
        files_.renameNoReplace(rootFd, aside, folder);
    } catch (const FileSystemError& e) {
        // The paths on these lists lie under `aside`, which still holds if the rename itself was
        // what failed. The caller's source files are not on them.
        undoCreation({}, created, createdFolders);
        throw PhotoLibraryError(Code::changeFailed, std::string("The item could not be created: ") + e.what(),
                                e.code());
    }
    // Made: a failed sync of its new name is no reason to answer otherwise.
    try {
        files_.sync(files_.openBeneath(rootFd, kRestored, O_RDONLY | O_DIRECTORY));
    } catch (const FileSystemError&) {
    }
    rescanLocked();
    // The same form that `putBack` takes apart at the first slash.
    const std::string id = uuid + "/L0/001";
    // The answer is given only once the scan has really produced the item, so the caller can fetch
    // it by this identifier straight away.
    if (!snapshot()->byID.contains(id))
        throw PhotoLibraryError(Code::changeFailed, "The created item could not be read back.");
    return id;
}

// Tells whether an item with this creation key is in the current snapshot, and which one. It looks
// in the same table as `createAsset` does, but it takes no change lock and makes nothing.
std::optional<std::string> FolderPhotoLibrary::createdAsset(const std::string& creationKey) {
    const auto snap = snapshot();
    const auto it = snap->byCreationKey.find(creationKey);
    if (it == snap->byCreationKey.end()) return std::nullopt;
    return snap->items[it->second].asset.localIdentifier;
}

} // namespace pelorin
