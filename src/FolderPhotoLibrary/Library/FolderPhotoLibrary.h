#pragma once
// The folder photo library: a folder tree of photos and videos served through
// the platform photo-library interface. Files pair into items by base name;
// items keep "<UUID>/L0/001" identifiers across rescans and renames; dates,
// sizes and places come from embedded metadata; flags, bursts, source types and
// albums from an optional "library.json" at the root. State lives in
// "<root>/.pelorin-photo-library/": the index "Photos.sqlite", "cloud/" (items
// whose bytes count as only in the cloud), "Recently Deleted/<UUID>/",
// "Restored/<UUID>/" and "authorization.json".
//
// A scan reads the facts of new and changed files, and builds the items of a
// large library, with a pool of worker threads (`Options::scanWorkers`);
// everything else, the index writes included, happens on the scanning thread.
//
// Thread-safety: every member may be called from any thread. Readers work on
// an immutable snapshot taken under a short lock (waiting for the first scan
// of a library opened without one); scans and changes run one at
// a time under the change lock, which also guards the index. No callback is
// called while a lock is held.

#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

struct LibrarySnapshot;
class IdentifierSource;
class WallClock;

class FolderPhotoLibrary : public photos::PhotoLibrary {
public:
    struct Options {
        /// Defaults to the exiv2 reader. Called from several threads at once.
        std::shared_ptr<const MediaFactsReader> factsReader;
        /// The zone of this computer, in which the default reader reads a
        /// camera's capture time written without an offset; absent: the
        /// process's zone.
        std::optional<TimeZone> localZone;
        /// Threads that read facts and build items during a scan; 0 means one per core.
        unsigned scanWorkers = 0;
        /// Time a cloud-only resource takes before its bytes arrive.
        std::chrono::milliseconds cloudDelay{0};
        /// Decides whether a cloud download fails, and how.
        std::function<std::optional<photos::PhotoLibraryError>(const photos::PhotoAssetResource&)> cloudFailure;
        /// Asked before a move to Recently Deleted; false means the user declined.
        std::function<bool(const std::vector<std::string>& localIdentifiers)> confirmDelete;
        /// False: the constructor only opens the index, and the first scan is
        /// the first `rescan()` (a program runs it on a worker so its window
        /// need not wait for a large folder). Until that scan has finished,
        /// every reader waits for it, so nobody sees a library emptier than
        /// its folder.
        bool scanOnOpen = true;
    };

    /// Opens the library at `root` (which must be a folder) and, unless told
    /// otherwise, scans it.
    /// `clock` stamps modification dates; `identifiers` names new items and
    /// the folders of deleted and restored ones; every file call goes through
    /// `files`. All three must outlive the library. Throws FileSystemError or
    /// SQLiteError when the root or index cannot be used.
    FolderPhotoLibrary(FileSystem& files, const std::filesystem::path& root, const WallClock& clock,
                       IdentifierSource& identifiers, Options options);
    FolderPhotoLibrary(FileSystem& files, const std::filesystem::path& root, const WallClock& clock,
                       IdentifierSource& identifiers)
        : FolderPhotoLibrary(files, root, clock, identifiers, Options{}) {}
    ~FolderPhotoLibrary() override;

    const std::filesystem::path& root() const { return root_; }
    /// Brings the library up to date with the folder: reads only new or
    /// changed files (size, mtime, inode). A stop requested through `stop`
    /// ends it with CancellationError between two files' reads, the library
    /// and its index left as they were. While no scan has finished yet, a
    /// failed or stopped one releases the readers waiting for it: they throw
    /// PhotoLibraryError `fileSystem` with its reason (as do readers arriving
    /// before a later scan succeeds).
    void rescan(std::stop_token stop = {});

    /// Moves an item of "Recently Deleted" back to where it was, under its
    /// own identifier (as the user recovering it would). PhotoLibraryError
    /// `notFound` when no deleted item has that identifier; `changeFailed`
    /// when a file cannot go back (a file now at its place is never
    /// replaced), with every file moved so far returned to "Recently Deleted".
    void putBack(const std::string& localIdentifier);
    /// Where the library keeps the file of an item's resource (by its
    /// `ResourceType` number, when given, and its original file name),
    /// relative to the root; none without read access, for an unknown item
    /// or resource, and for bytes that are only in the cloud.
    std::optional<std::string> filePath(const std::string& localIdentifier, std::optional<int> type,
                                        const std::string& originalFilename);
    /// Name of the state folder under the root.
    static constexpr const char* stateFolderName = photos::folderLibraryStateFolder;

    photos::AuthorizationStatus authorizationStatus() override;
    photos::AuthorizationStatus requestAuthorization() override;
    /// Stats the items' files and, when one changed since the last scan
    /// (size, mtime, inode) or is gone, scans again before returning.
    void refreshItems(const std::vector<std::string>& localIdentifiers) override;
    std::vector<photos::PhotoAsset> fetchAssets(const photos::FetchOptions& options) override;
    std::vector<photos::PhotoAsset> fetchAssets(photos::MediaType mediaType,
                                                const photos::FetchOptions& options) override;
    std::vector<photos::PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers,
                                                const photos::FetchOptions& options) override;
    std::vector<photos::PhotoAsset> fetchBurstAssets(const std::string& burstIdentifier,
                                                     const photos::FetchOptions& options) override;
    std::vector<photos::PhotoAsset> fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                            const photos::FetchOptions& options) override;
    std::vector<photos::PhotoCollection> fetchAlbums() override;
    std::vector<photos::PhotoCollection> fetchTopLevelUserCollections() override;
    std::vector<photos::PhotoCollection> fetchCollectionsInFolder(const std::string& folderIdentifier) override;
    std::vector<photos::PhotoCollection> fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) override;
    std::vector<photos::PhotoAssetResource> resources(const std::string& assetLocalIdentifier) override;
    void writeData(const photos::PhotoAssetResource& resource, const std::filesystem::path& file,
                   const photos::ResourceRequestOptions& options, std::stop_token stop = {}) override;
    void requestData(const photos::PhotoAssetResource& resource, const photos::ResourceRequestOptions& options,
                     const std::function<bool(std::span<const uint8_t>)>& onData,
                     std::stop_token stop = {}) override;
    void deleteAssets(const std::vector<std::string>& localIdentifiers) override;
    /// Fills the new item's folder aside and moves it into "Restored" in one
    /// step, so that a crash leaves the whole item or nothing of it.
    std::string createAsset(const photos::AssetCreationRequest& request) override;
    std::optional<std::string> createdAsset(const std::string& creationKey) override;
    bool supportsAssetResourceTypes(const std::vector<int>& types) override;

    using Snapshot = LibrarySnapshot;
    struct State;

private:
    /// What the state folder's file says now (no file: authorized).
    struct Authorization {
        photos::AuthorizationStatus status = photos::AuthorizationStatus::authorized;
        /// What a request gives while the status is not determined.
        photos::AuthorizationStatus answer = photos::AuthorizationStatus::authorized;
    };
    Authorization currentAuthorization();
    std::shared_ptr<const Snapshot> snapshot() const;
    /// Scans under the change lock (the caller holds it).
    void rescanLocked(std::stop_token stop = {});
    /// Whether every file of these items is as the last scan read it (the
    /// caller holds the change lock).
    bool filesAsScanned(const Snapshot& snapshot, const std::vector<std::string>& localIdentifiers);
    struct Located;
    Located locate(const photos::PhotoAssetResource& resource, const photos::ResourceRequestOptions& options,
                   std::stop_token stop);
    /// Returns the files of a move to "Recently Deleted" that a crash cut off
    /// to their places, from the folders' records (before the library is shared).
    void rollBackInterruptedDelete();
    /// Removes the folders of creations a crash cut off (before the library is shared).
    void removeCutOffCreations();
    /// Moves files back and removes what a failed change created, newest first.
    void undoCreation(const std::vector<std::pair<std::string, std::string>>& moved,
                      const std::vector<std::string>& createdFiles, const std::vector<std::string>& createdFolders);

    std::filesystem::path root_;
    FileSystem& files_;
    const WallClock& clock_;
    IdentifierSource& identifiers_;
    Options options_;
    std::unique_ptr<State> state_; // guarded by changeMutex_
    std::mutex changeMutex_;
    mutable std::mutex snapshotMutex_;
    mutable std::condition_variable firstScanDone_;
    std::shared_ptr<const Snapshot> snapshot_; // guarded by snapshotMutex_
    bool scannedOnce_ = false;                 // guarded by snapshotMutex_
    /// Why the last scan before any finished failed; guarded by snapshotMutex_.
    std::optional<std::string> firstScanFailure_;
};

} // namespace pelorin
