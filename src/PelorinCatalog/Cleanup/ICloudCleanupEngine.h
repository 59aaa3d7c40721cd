#pragma once
// The engine of Free Up iCloud Space: the read-only check of a date range,
// the execution of a confirmed check in recorded batches, the settling of
// runs an interruption left open, and the way back from a drive copy.
//
// An item is moved to the photo library's Recently Deleted only after its
// pending ledger entry is in the hub catalog and the batch's pending ledger
// file is on every drive that holds a copy, and only after every one of its
// files was proven again by SHA-256 on enough physically separate drives
// moments before. Drives are never deleted from.
//
// Threads. The four operations run one at a time on the engine's own worker
// thread. Each call takes the busy flag by compare-and-swap on the caller's
// thread, so a second call while one is in progress fails at once with
// CleanupError `busy` (thrown by the call itself); `isBusy` and `requestStop`
// always answer. A call returns a future of its result; `done`, when given,
// is called on the worker after the future is ready. Progress of an
// execution is reported on the worker, in order. Destroying the engine asks
// a running operation to stop (as a cancelled task) and waits for it. A check
// or batch proves the drives side by side on a small pool of threads, joined
// before it goes on; the photo library is never called from those.
//
// Ownership: the hub, target, clock and the file layer, identifier source
// and bookmarks of `access` must outlive the engine. Every time it records
// or compares comes from `clock`; every new identifier from
// `access.identifiers`; every file call goes through `access.files`.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Cleanup/CleanupLedger.h"
#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"
#include "PelorinCore/Foundation/Error.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace pelorin {

class ArchiveWriter;
class StorageHub;
class VolumeSpaceProvider;
class WallClock;
struct ChunkAssetSidecar;
struct DecodedDriveRecords;
struct StorageLocation;

/// Progress of one execution.
struct CleanupProgress {
    int64_t batch = 0;
    int64_t batchCount = 0;
    int64_t deleted = 0;
    int64_t notDeleted = 0;
    int64_t skipped = 0;
    /// "Starting", "Verifying copies", "Recorded", or the run's final state.
    std::string phase = "Starting";
    friend bool operator==(const CleanupProgress&, const CleanupProgress&) = default;
};

/// The outcome of restoring one ledger entry.
struct CleanupRestoreResult {
    enum class Kind { restored, notRestorable, failed, alreadyInPhotos, noCopyAvailable };
    Kind kind = Kind::noCopyAvailable;
    /// The new item's id (restored) or the sentence (notRestorable, failed).
    std::string text;
    static CleanupRestoreResult restored(std::string newAssetID) { return {Kind::restored, std::move(newAssetID)}; }
    static CleanupRestoreResult notRestorable(std::string why) { return {Kind::notRestorable, std::move(why)}; }
    static CleanupRestoreResult failed(std::string sentence) { return {Kind::failed, std::move(sentence)}; }
    static CleanupRestoreResult alreadyInPhotos() { return {Kind::alreadyInPhotos, {}}; }
    static CleanupRestoreResult noCopyAvailable() { return {Kind::noCopyAvailable, {}}; }
    friend bool operator==(const CleanupRestoreResult&, const CleanupRestoreResult&) = default;
};

/// A stored file that is not what its record says. `what()` is the user text.
class VerificationError : public Error {
public:
    explicit VerificationError(std::string relativePath);
    const std::string& relativePath() const { return relativePath_; }

private:
    std::string relativePath_;
};

class ICloudCleanupEngine {
public:
    enum class Verification { size, sha256 };
    static std::string_view verifiedByText(Verification v) { return v == Verification::size ? "size" : "sha256"; }

    /// A check older than this (seconds) cannot be executed.
    static constexpr double previewLifetime = 3600;
    /// Drive-relative folder of the ledger files; one folder per run below it.
    static constexpr std::string_view ledgerFolder = "ledger/icloud-deletions";
    /// Meta key prefix of the marker a check leaves when it is executed.
    static constexpr std::string_view previewUsedKey = "cleanupPreviewUsed.";
    /// Meta key prefix, followed by a ledger entry's id, of the note a
    /// restore leaves before it asks the library for the entry's item: the
    /// name of the drive it restores from, until the entry records the item.
    static constexpr std::string_view restoreIntentKey = "cleanupRestoreIntent.";
    static constexpr int64_t maxSidecarBytes = 16 * 1024 * 1024;
    static constexpr int64_t stageChunkBytes = 1024 * 1024;

    /// The verdict on a list of items.
    struct Evaluation {
        std::vector<CleanupCandidate> eligible;
        std::map<std::string, AssetRecord> liveRecords;
        std::vector<CleanupSkip> skipped;
        std::set<std::string> unavailable;
    };
    using Leases = std::map<UUID, std::unique_ptr<ArchiveWriter>>;
    using Done = std::function<void()>;
    using ProgressHandler = std::function<void(const CleanupProgress&)>;

    ICloudCleanupEngine(StorageHub& hub, PhotoLibraryCleanupTarget& target,
                        std::shared_ptr<const VolumeSpaceProvider> devices, const WallClock& clock,
                        ArchiveRoot::Access access);
    ~ICloudCleanupEngine();
    ICloudCleanupEngine(const ICloudCleanupEngine&) = delete;
    ICloudCleanupEngine& operator=(const ICloudCleanupEngine&) = delete;

    StorageHub& hub() const { return hub_; }
    /// Asks a running execution to stop before its next batch; an execution
    /// clears the request when its run begins.
    void requestStop() { stopRequested_.store(true); }
    bool isBusy() const { return busy_.load(); }

    /// The read-only check of `selection`: settles interrupted runs, brings
    /// the hub up to date with the connected drives, then judges every item
    /// of the range with copies proven by size under shared leases.
    std::future<CleanupPreview> preview(const BackupSelection& selection, const CleanupPolicy& policy,
                                        Done done = {});
    /// Executes a check this engine issued. The confirmation, the check's age
    /// and origin, its eligible items and its use are checked first on the
    /// calling thread (CleanupError thrown by the call, nothing changed);
    /// once the run exists, failures end the run and are reported in it.
    std::future<CleanupRun> execute(const CleanupPreview& preview, const CleanupConfirmation& confirmation,
                                    ProgressHandler onProgress, Done done = {});
    /// Settles the ledger entries and runs an interruption left open;
    /// answers how many entries were settled.
    std::future<int64_t> reconcileInterrupted(Done done = {});
    /// Puts deleted items back from a drive copy, one result per ledger entry
    /// id that names an entry.
    std::future<std::map<std::string, CleanupRestoreResult>> restore(const std::vector<std::string>& entryIDs,
                                                                     PhotoLibraryRestoreTarget& into,
                                                                     const std::filesystem::path& staging,
                                                                     Done done = {});

    // ---- pieces with no state of their own ---------------------------------
    /// Album identities: the "id"s of "userAlbumMemberships" in the captured
    /// metadata when it is a non-empty object holding that array, else `albums`.
    static std::set<std::string> albumIDs(const AssetRecord& record);
    /// The label of the first difference that matters for a rebuild, or nothing.
    static std::optional<std::string> memoryDifference(const AssetRecord& backup, const AssetRecord& live);
    /// Cuts candidates into batches of at most `size`, never splitting a burst.
    static std::vector<std::vector<CleanupCandidate>> batches(const std::vector<CleanupCandidate>& candidates,
                                                             int64_t size);
    /// Proves the resources and both sidecar files through `lease`; throws at
    /// the first failure (BackupChunkError `incomplete`, VerificationError,
    /// the lease's own errors).
    static void verify(const std::vector<ResourceFile>& resources, const ChunkAssetSidecar& sidecar,
                       ArchiveWriter& lease, Verification by);
    /// The staged file name of the resource at `index`: "<i>-resource" with
    /// the type's preferred extension when it is 1 to 8 ASCII letters or digits.
    static std::string stagedName(size_t index, const ResourceFile& resource);
    /// Copies one stored, verified resource to the new file `to` (0600) in
    /// pieces of at most 1 MiB, the stored file re-checked around every piece.
    static void stage(const ResourceFile& resource, ArchiveWriter& lease, FileSystem& files,
                      const std::filesystem::path& to);

private:
    template <class T>
    std::future<T> submit(std::function<T(std::stop_token)> work, Done done);
    void take();
    void workerLoop(std::stop_token stop);

    // The work, on the worker with the busy flag held.
    std::vector<std::string> candidateIDs(const BackupSelection& selection);
    std::vector<std::string> hubIDs(const BackupSelection& selection);
    std::pair<Leases, std::vector<std::string>> acquireLeases(const std::vector<StorageLocation>& destinations,
                                                              bool shared);
    static void release(Leases& leases) noexcept;
    Evaluation evaluate(const std::vector<std::string>& ids, const CleanupPolicy& policy, Verification by,
                        Leases& leases, std::stop_token stop);
    CleanupPreview previewLocked(const BackupSelection& selection, const CleanupPolicy& policy,
                                 std::stop_token stop);
    CleanupRun executeLocked(const CleanupPreview& preview, const ProgressHandler& onProgress, std::stop_token stop);
    /// `folderOn`: the drives whose folder of the run was already made
    /// durable by an earlier batch of it; the batch adds the ones it makes.
    /// The batch's skips are added to `run`, whose record is saved with the
    /// batch's outcome (its counts recounted there).
    void runBatch(CleanupRun& run, int64_t index, const std::vector<CleanupCandidate>& batch,
                  const CleanupPolicy& policy, std::set<UUID>& folderOn, std::stop_token stop);
    void refreshCounts(CleanupRun& run);
    int64_t reconcileLocked();
    std::map<std::string, CleanupRestoreResult> restoreLocked(const std::vector<std::string>& entryIDs,
                                                              PhotoLibraryRestoreTarget& into,
                                                              const std::filesystem::path& staging,
                                                              std::stop_token stop);
    CleanupRestoreResult restoreFromCopy(CleanupLedgerEntry& entry, const CleanupCopy& copy,
                                         PhotoLibraryRestoreTarget& into, const std::filesystem::path& staging,
                                         std::stop_token stop, bool& created);
    /// The item an earlier restore of `entry` made before it was cut off,
    /// recorded now; none when no such restore left its intent or its item.
    std::optional<CleanupRestoreResult> adoptEarlierRestore(CleanupLedgerEntry& entry, PhotoLibraryRestoreTarget& into);
    /// Records `newID` as the entry's restored item (the save retried) and
    /// drops the entry's restore intent.
    CleanupRestoreResult recordRestored(CleanupLedgerEntry& entry, const std::string& newID,
                                        const std::string& destinationName);
    /// Removes the temporary files cut-off ledger writes left on the drives,
    /// each under its exclusive lease; a drive that cannot be leased keeps them.
    void sweepLedgerLeftovers();
    /// Writes one ledger file; false when encoding or writing failed.
    bool writeLedgerFile(ArchiveWriter& lease, const std::string& relativePath, const CleanupLedgerFile& file);
    /// The same with the file already encoded (one text for every drive).
    bool writeLedgerText(ArchiveWriter& lease, const std::string& relativePath, const std::string& text);
    std::string runFolder(const UUID& runID) const;
    /// At most this many drives are proven at once.
    static constexpr size_t maxDriveThreads = 4;
    /// At most this many of one drive's chunk records are decoded at once.
    static constexpr size_t maxDecodeThreads = 4;
    /// A drive's items are judged in slices of this many, up to
    /// `maxDecodeThreads` slices at once: a check of thousands of items
    /// spends most of its time sizing their files one by one.
    static constexpr size_t itemsPerSlice = 256;
    /// Each thread's share of a drive's items is cut into about this many
    /// slices, so that threads finish together.
    static constexpr size_t slicesPerThread = 8;
    /// The file a drive's catalog path names beneath its archive folder
    /// `folder` (device and inode); none when it is absent or unreadable.
    std::optional<std::pair<dev_t, ino_t>> catalogFile(const std::filesystem::path& folder) const;
    /// Runs `work(i)` for every i below `count` on the calling thread and
    /// up to `threads - 1` helpers started for it, and returns once all are
    /// done: what each call threw, by index. One failure stops no other
    /// call; a cancellation reaches each through its own stop token. Each
    /// drive has its own lease, so the calls for different drives never
    /// wait for one another.
    static std::vector<std::exception_ptr> sideBySide(size_t count, size_t threads,
                                                      const std::function<void(size_t)>& work);
    /// The digest of what execution trusts in a check: policy, creation time,
    /// eligible items and their copies.
    static std::string previewDigest(const CleanupPreview& preview);
    Date now() const;
    UUID newID() const;

    StorageHub& hub_;
    PhotoLibraryCleanupTarget& target_;
    std::shared_ptr<const VolumeSpaceProvider> devices_;
    const WallClock& clock_;
    ArchiveRoot::Access access_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> busy_{false};

    /// What the last check and the batches after it decoded of the drives;
    /// touched only on the worker.
    std::unique_ptr<DecodedDriveRecords> decoded_;

    std::mutex issuedMutex_;
    std::map<UUID, std::string> issued_; // preview id -> digest; guarded by issuedMutex_

    std::mutex jobMutex_;
    std::condition_variable_any jobReady_;
    std::function<void(std::stop_token)> job_; // guarded by jobMutex_
    std::jthread worker_;                      // last: started after everything it uses
};

} // namespace pelorin
