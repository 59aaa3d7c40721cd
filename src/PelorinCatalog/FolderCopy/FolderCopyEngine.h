#pragma once
// The folder-copy engine of this program (see ExportEngine for what it does
// and how it is driven).
//
// A run is one std::jthread with its own stop source: scan the photo library
// into the catalog in batches of 500; copy the due items on up to
// `maxParallelDownloads` pool threads under the adaptive limit; re-hash
// every stored file; copy the photo database; and ask the catalog whether
// everything is verified, which records the last backup.
//
// The copied files and sidecars are not synced one by one: finished items
// wait in a FolderCopyBatch, which the scheduler makes durable at once and
// only then records, all in one catalog write. What the catalog says was
// copied is therefore on the disk whatever moment the power went.
//
// Every relative path read from the catalog is outside input: it must be
// safe (relative, no empty, "." or ".." piece, no NUL or backslash, not in
// the copy's own ".pelorin" folder) and is reached beneath the root without
// following links; a bad one fails its item. Files that no longer match the
// catalog are never deleted: they move to ".pelorin/quarantine/".
//
// Threading: the operations may be called from any thread; the state is
// guarded by one mutex, and the status callback is called without it, one
// report at a time. The destructor stops the run and waits for it.

#include "PelorinCatalog/FolderCopy/ExportEngine.h"
#include "PelorinCatalog/FolderCopy/FolderCopyBatch.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/ExportJob.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

namespace pelorin {

/// A relative path from the catalog that the engine refuses to touch.
class UnsafeCatalogPathError : public Error {
public:
    explicit UnsafeCatalogPathError(const std::string& assetID)
        : Error("The catalog names an unsafe file path for photo " + assetID + ".") {}
};

/// The disk that holds the copy is full; ends a run.
class BackupLocationFullError : public Error {
public:
    static constexpr const char* sentence =
        "The backup location is full. Free up space there, or choose another location in Settings, then start "
        "the backup again.";
    BackupLocationFullError() : Error(sentence) {}
};

class FolderCopyEngine final : public ExportEngine {
public:
    static constexpr int scanBatchSize = 500;
    static constexpr int recheckPageSize = 500;
    static constexpr int maxParallelDownloads = 8;
    /// Database snapshots kept; older ones are removed after a new one.
    static constexpr std::size_t keptSnapshots = 3;

    static constexpr const char* noSourceLibraryText =
        "Media processing ended; choose the photo library folder in Settings to keep its titles, keywords and "
        "people.";
    static constexpr const char* snapshotFailedText =
        "Saving the library folder's details failed. Check access to the library folder and the backup "
        "location, then retry. Your originals are unchanged.";
    static constexpr const char* incompleteText = "Backup incomplete: pending, failed or unverified resources remain. "
                                                  "Retry when ready.";
    static constexpr const char* integrityFailedText = "Archived file integrity check failed";
    static constexpr const char* diskFullText = BackupLocationFullError::sentence;

    explicit FolderCopyEngine(Configuration configuration);
    ~FolderCopyEngine() override;

    void start() override;
    void pause() override;
    void retryFailedNow() override;
    void setMetadataLibraryURL(std::optional<std::filesystem::path> url) override;

    /// A copy of the status as last changed.
    Status status() const;
    /// Waits until no run exists (tests and the command-line driver).
    void waitUntilIdle();

    /// Whether a failure should halve the download limit: the folder
    /// library's network and time-out errors, an error this program declares
    /// itself (other than the media readers' stand-ins for platform errors),
    /// or a description mentioning the network, a time-out, the cloud,
    /// throttling or a busy service.
    static bool looksLikeThrottling(const std::exception& error);
    /// Whether the engine may touch `path` from the catalog (see above).
    static bool isSafeCatalogPath(std::string_view path);
    /// Whether the error says the disk (or the user's share of it) is full:
    /// a file call's ENOSPC or EDQUOT, or the catalog's SQLITE_FULL.
    static bool isDiskFull(const std::exception& error);

private:
    class DownloadPool;

    void run(std::stop_token stop);
    void runSteps(std::stop_token stop);
    void scan(std::stop_token stop);
    void downloadAll(std::stop_token stop);
    /// Claims and hands out the due jobs until none is left, taking the
    /// batch whenever it is due; every pool thread has ended on return.
    void scheduleDownloads(std::stop_token stop, FolderCopyBatch& batch);
    void process(ExportJob job, std::stop_token stop, FolderCopyBatch& batch);
    void processSteps(ExportJob& job, std::stop_token stop, FolderCopyBatch& batch);
    /// Makes the waiting items durable, then stores their records and
    /// verified jobs in one write; a failure of either fails every item of
    /// the batch as a failed copy would. Throws nothing but what a status
    /// callback throws.
    void commitBatch(FolderCopyBatch& batch);
    /// What a failed item does to its job, the limit and the status.
    void failItem(ExportJob job, const std::exception& error);
    /// False when the failure could not be stored.
    bool recordFailure(ExportJob job, const std::exception& error);
    /// Copies one resource to `path`; adds what it wrote or moved to `item`.
    FileDigest copyResource(const AssetRecord& record, const ResourceFile& resource, const std::string& path,
                            FolderCopyBatch::Finished& item, std::stop_token stop);
    /// Moves the stored copy of the resource at `index`, when it carries the
    /// name of a file since renamed in the library, to the path reserved for
    /// its new name, makes the move durable and records that path in
    /// `record`; false when it stays.
    bool moveRenamedCopy(AssetRecord& record, size_t index, std::stop_token stop);
    MetadataValue readEmbeddedMetadata(const std::string& assetID, const ResourceFile& resource, std::stop_token stop);
    /// Writes the sidecars without syncing them; adds them to `item`.
    void writeSidecars(const AssetRecord& record, FolderCopyBatch::Finished& item);
    void verifyArchive(std::stop_token stop);
    /// Re-hashes one record's files; true when the record needed repair.
    bool recheck(const AssetRecord& record, std::stop_token stop);
    void snapshotPhotoDatabase(std::stop_token stop);
    /// The photo database of a photo library: the folder library's index,
    /// else a library package's database.
    std::filesystem::path databaseOf(const std::filesystem::path& library) const;
    /// The details reader of the metadata library as it is now, or nothing.
    std::shared_ptr<PhotosDetailsProvider> photosDetails();
    void removeOldSnapshots(const std::string& newest);
    void sweepLeftovers();
    /// Moves the file at `path` into the quarantine folder; gives that
    /// folder, relative to the root.
    std::string quarantine(const std::string& path);

    /// Calls the callback with the status as it is now.
    void publish();
    template <class Change>
    void changeAndPublish(Change&& change) {
        {
            std::lock_guard lock(mutex_);
            change(status_);
        }
        publish();
    }
    Date now() const;
    Catalog& catalog() const { return *configuration_.catalog; }

    Configuration configuration_;
    PhotoKitSource source_;

    mutable std::mutex mutex_;
    Status status_;                                           // guarded by mutex_
    AdaptiveConcurrency concurrency_;                         // guarded by mutex_
    std::optional<std::filesystem::path> metadataLibraryURL_; // guarded by mutex_
    bool running_ = false;                                    // guarded by mutex_
    /// Set by an item that found the disk full; ends the run's copying.
    bool diskFull_ = false; // guarded by mutex_
    /// Items of this run whose failure the catalog could not store: their
    /// jobs still read as due, and are not taken again in this run.
    std::set<std::string> unrecorded_; // guarded by mutex_
    /// The details reader made for `detailsLibrary_`, kept between runs.
    std::shared_ptr<PhotosDetailsProvider> details_;        // guarded by mutex_
    std::optional<std::filesystem::path> detailsLibrary_; // guarded by mutex_
    std::stop_source runStop_;                                // guarded by mutex_
    std::jthread runThread_;                                  // guarded by mutex_
    std::condition_variable_any idle_;

    /// Orders the reports: held while one is copied and delivered.
    std::mutex publishMutex_;
};

} // namespace pelorin
