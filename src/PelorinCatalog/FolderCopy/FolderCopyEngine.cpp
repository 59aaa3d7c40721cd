// The run of the folder-copy engine: its lifecycle, the scan, the download
// scheduler and the closing steps (database snapshot, finish check).

#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Photos/PhotoLibrary.h"
#include "Platform/Time/WallClock.h"

#include <algorithm>
#include <deque>
#include <map>
#include <fcntl.h>
#include <set>

namespace pelorin {

FolderCopyEngine::FolderCopyEngine(Configuration configuration)
    : configuration_(std::move(configuration)),
      source_(configuration_.library, configuration_.files, configuration_.identifiers),
      concurrency_(configuration_.concurrency), metadataLibraryURL_(configuration_.metadataLibraryURL) {}

FolderCopyEngine::~FolderCopyEngine() {
    std::jthread run;
    {
        std::lock_guard lock(mutex_);
        runStop_.request_stop();
        run = std::move(runThread_);
    }
    // Joined without the lock: the run's last steps take it.
}

void FolderCopyEngine::start() {
    std::lock_guard lock(mutex_);
    if (running_) return;
    // A run that ended has nothing left to do but return; joining it is quick.
    if (runThread_.joinable()) runThread_.join();
    running_ = true;
    runStop_ = std::stop_source();
    runThread_ = std::jthread([this, stop = runStop_.get_token()] { run(stop); });
}

void FolderCopyEngine::pause() {
    {
        std::lock_guard lock(mutex_);
        if (running_) runStop_.request_stop();
        status_.phase = Status::Phase::paused;
        status_.failure.clear();
        status_.currentItems.clear();
    }
    publish();
}

void FolderCopyEngine::retryFailedNow() {
    for (ExportJob job : configuration_.catalog->failedJobs()) {
        job.nextAttemptAt.reset();
        configuration_.catalog->save(job);
    }
    start();
}

void FolderCopyEngine::setMetadataLibraryURL(std::optional<std::filesystem::path> url) {
    std::lock_guard lock(mutex_);
    metadataLibraryURL_ = std::move(url);
}

ExportEngine::Status FolderCopyEngine::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void FolderCopyEngine::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !running_; });
}

void FolderCopyEngine::publish() {
    std::lock_guard order(publishMutex_);
    Status copy;
    {
        std::lock_guard lock(mutex_);
        copy = status_;
    }
    if (configuration_.onStatus) configuration_.onStatus(copy);
}

Date FolderCopyEngine::now() const { return Date::now(configuration_.clock); }

// ---- the run
// ------------------------------------------------------------------

void FolderCopyEngine::run(std::stop_token stop) {
    try {
        runSteps(stop);
    } catch (const CancellationError&) {
        changeAndPublish([](Status& s) {
            s.phase = Status::Phase::paused;
            s.failure.clear();
        });
    } catch (const std::exception& e) {
        const std::string text = isDiskFull(e) ? std::string(diskFullText) : std::string(e.what());
        changeAndPublish([&](Status& s) {
            s.phase = Status::Phase::failed;
            s.failure = text;
        });
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    idle_.notify_all();
}

void FolderCopyEngine::runSteps(std::stop_token stop) {
    Catalog& catalog = *configuration_.catalog;
    {
        std::lock_guard lock(mutex_);
        diskFull_ = false;
        unrecorded_.clear();
    }
    changeAndPublish([](Status& s) {
        s.phase = Status::Phase::scanning;
        s.failure.clear();
    });
    sweepLeftovers();
    scan(stop);
    changeAndPublish([&](Status& s) {
        s.phase = Status::Phase::downloading;
        s.progress.startedAt = now();
        s.progress.verifiedSinceStart = 0;
    });
    downloadAll(stop);
    verifyArchive(stop);
    throwIfCancelled(stop);

    std::optional<std::filesystem::path> library;
    {
        std::lock_guard lock(mutex_);
        library = metadataLibraryURL_;
    }
    if (!library) {
        changeAndPublish([](Status& s) {
            s.phase = Status::Phase::failed;
            s.failure = noSourceLibraryText;
        });
        return;
    }
    try {
        snapshotPhotoDatabase(stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        changeAndPublish([](Status& s) {
            s.phase = Status::Phase::failed;
            s.failure = snapshotFailedText;
        });
        return;
    }

    if (catalog.finishBackupIfVerified(now())) {
        changeAndPublish([](Status& s) {
            s.phase = Status::Phase::finished;
            s.currentItems.clear();
        });
        return;
    }
    const auto counts = catalog.jobCounts();
    const auto countOf = [&](ExportState state) {
        const auto it = counts.find(state);
        return it == counts.end() ? int64_t{0} : it->second;
    };
    changeAndPublish([&](Status& s) {
        s.progress.failed = countOf(ExportState::failed);
        s.progress.verified = countOf(ExportState::verified);
        s.phase = Status::Phase::failed;
        s.failure = incompleteText;
    });
}

namespace {

/// Gives each record what the photo database keeps about its item. A
/// database that cannot be read never fails a copy: the records then carry
/// no details, and what earlier scans stored stays.
void attachDetails(std::vector<AssetRecord>& batch, PhotosDetailsProvider* details) {
    if (!details || batch.empty()) return;
    std::vector<PhotosDetailsRequest> requests;
    requests.reserve(batch.size());
    for (const AssetRecord& r : batch) requests.push_back({r.id, r.modificationDate});
    std::map<std::string, PhotosDetails> answer;
    try {
        answer = details->details(requests);
    } catch (const std::exception&) {
        return;
    }
    for (AssetRecord& r : batch)
        if (const auto it = answer.find(r.id); it != answer.end()) r.apply(it->second);
}

} // namespace

std::shared_ptr<PhotosDetailsProvider> FolderCopyEngine::photosDetails() {
    if (!configuration_.photosDetails) return nullptr;
    std::optional<std::filesystem::path> library;
    {
        std::lock_guard lock(mutex_);
        library = metadataLibraryURL_;
        if (library == detailsLibrary_) return details_;
    }
    // Only the run's own thread gets here: one reader is made at a time.
    std::shared_ptr<PhotosDetailsProvider> made;
    if (library) made = configuration_.photosDetails(databaseOf(*library));
    std::lock_guard lock(mutex_);
    detailsLibrary_ = library;
    details_ = made;
    return made;
}

void FolderCopyEngine::scan(std::stop_token stop) {
    Catalog& catalog = *configuration_.catalog;
    const std::shared_ptr<PhotosDetailsProvider> detailsReader = photosDetails();
    const AlbumTitleMap albums = source_.albumMembership();
    const AlbumDetailsMap details = source_.albumDetailsMembership();
    const std::vector<photos::PhotoAsset> assets = configuration_.library.fetchAssets(libraryItemQuery(std::nullopt));

    std::vector<AssetRecord> batch;
    batch.reserve(scanBatchSize);
    std::set<std::string> present;
    static const std::vector<std::string> noAlbums;
    for (const photos::PhotoAsset& asset : assets) {
        throwIfCancelled(stop);
        const auto titles = albums.find(asset.localIdentifier);
        const auto detail = details.find(asset.localIdentifier);
        batch.push_back(source_.record(asset, titles == albums.end() ? noAlbums : titles->second,
                                       detail == details.end() ? std::nullopt : std::optional(detail->second)));
        present.insert(asset.localIdentifier);
        if (batch.size() == static_cast<size_t>(scanBatchSize)) {
            attachDetails(batch, detailsReader.get());
            catalog.mergeScanBatch(batch, stop);
            batch.clear();
        }
    }
    attachDetails(batch, detailsReader.get());
    catalog.mergeScanBatch(batch, stop);
    // Only a scan that read the whole library may say an item has left it.
    catalog.reconcileJobs(present, stop);

    const auto counts = catalog.jobCounts();
    int64_t all = 0;
    for (const auto& [state, n] : counts) all += n;
    const auto countOf = [&](ExportState state) {
        const auto it = counts.find(state);
        return it == counts.end() ? int64_t{0} : it->second;
    };
    changeAndPublish([&](Status& s) {
        s.progress.total = all - countOf(ExportState::skipped);
        s.progress.verified = countOf(ExportState::verified);
        s.progress.failed = countOf(ExportState::failed);
    });
}

// ---- the download scheduler
// -------------------------------------------------------

/// Up to `maxParallelDownloads` threads that process the jobs handed to them
/// and report each finished item id. The threads end when the pool is
/// dropped; items in flight then finish first (the caller stops them through
/// `children` before).
class FolderCopyEngine::DownloadPool {
public:
    DownloadPool(FolderCopyEngine& engine, std::stop_token children, FolderCopyBatch& batch)
        : engine_(engine), children_(children), batch_(batch) {
        for (int i = 0; i < maxParallelDownloads; ++i) threads_.emplace_back([this] { work(); });
    }
    ~DownloadPool() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        threads_.clear();
    }

    void add(ExportJob job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        changed_.notify_all();
    }
    /// The id of the next finished item; nothing when `stop` came first.
    std::optional<std::string> nextFinished(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait(lock, stop, [&] { return !finished_.empty(); })) return std::nullopt;
        std::string id = std::move(finished_.front());
        finished_.pop_front();
        return id;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            if (closing_) return;
            ExportJob job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            const std::string id = job.assetID;
            engine_.process(std::move(job), children_, batch_);
            lock.lock();
            finished_.push_back(id);
            changed_.notify_all();
        }
    }

    FolderCopyEngine& engine_;
    std::stop_token children_;
    FolderCopyBatch& batch_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<ExportJob> queue_;      // guarded by mutex_
    std::deque<std::string> finished_; // guarded by mutex_
    bool closing_ = false;             // guarded by mutex_
    std::vector<std::jthread> threads_;
};

void FolderCopyEngine::downloadAll(std::stop_token stop) {
    FolderCopyBatch batch;
    try {
        scheduleDownloads(stop, batch);
    } catch (...) {
        // The items that finished before the stop or the error are whole:
        // they are recorded before the run ends.
        commitBatch(batch);
        throw;
    }
    commitBatch(batch);
}

void FolderCopyEngine::scheduleDownloads(std::stop_token stop, FolderCopyBatch& batch) {
    Catalog& catalog = *configuration_.catalog;
    // The children stop with the run, and also when the scheduler leaves on
    // an error of its own.
    std::stop_source children;
    std::stop_callback forward(stop, [&children] { children.request_stop(); });
    std::vector<std::string> inFlight;
    DownloadPool pool(*this, children.get_token(), batch);
    try {
        while (true) {
            throwIfCancelled(stop);
            int64_t limit = 0;
            std::set<std::string> skipped;
            {
                std::lock_guard lock(mutex_);
                // The items in flight would only meet the same full disk.
                if (diskFull_) throw BackupLocationFullError();
                limit = concurrency_.current();
                skipped = unrecorded_;
            }
            // Finished items read as due until their batch is recorded.
            skipped.merge(batch.waiting());
            const int64_t free = limit - static_cast<int64_t>(inFlight.size());
            if (free > 0) {
                int64_t taken = 0;
                // Room for the jobs skipped below, which still read as due.
                const auto room = free + static_cast<int64_t>(inFlight.size() + skipped.size());
                for (ExportJob& job : catalog.dueJobs(room, now(), std::nullopt)) {
                    if (taken == free) break;
                    if (std::find(inFlight.begin(), inFlight.end(), job.assetID) != inFlight.end()) continue;
                    if (skipped.contains(job.assetID)) continue;
                    inFlight.push_back(job.assetID);
                    pool.add(std::move(job));
                    ++taken;
                }
                changeAndPublish([&](Status& s) {
                    s.concurrency = limit;
                    s.currentItems = inFlight;
                });
            }
            if (inFlight.empty()) {
                // Nothing left to wait for: what waits is recorded, and its
                // failures, if any, may make more jobs due.
                if (batch.empty()) return;
                commitBatch(batch);
                continue;
            }
            const auto finished = pool.nextFinished(stop);
            if (!finished) continue; // the stop check at the top ends the pass
            inFlight.erase(std::find(inFlight.begin(), inFlight.end(), *finished));
            if (batch.due(now())) commitBatch(batch);
        }
    } catch (...) {
        children.request_stop();
        throw; // the pool waits for its threads as it goes
    }
}

// ---- the closing steps
// ------------------------------------------------------------

void FolderCopyEngine::snapshotPhotoDatabase(std::stop_token stop) {
    std::filesystem::path library;
    {
        std::lock_guard lock(mutex_);
        library = *metadataLibraryURL_;
    }
    const std::filesystem::path database = databaseOf(library);

    const std::string name =
        "photos-" + TemporaryNames::uuidText(configuration_.identifiers.newIdentifier()) + ".sqlite";
    const std::string relative = ".pelorin/source-metadata/" + name;
    const FileDescriptor root = configuration_.files.openFolder(configuration_.layout.root());
    makeFolders(configuration_.files, root.get(), ".pelorin/source-metadata", 0700);
    PhotoDatabaseSnapshot::capture(configuration_.files, configuration_.identifiers, database,
                                   configuration_.layout.root() / relative, stop);
    configuration_.catalog->setMeta("photosMetadataSnapshot", relative);
    removeOldSnapshots(name);
}

std::filesystem::path FolderCopyEngine::databaseOf(const std::filesystem::path& library) const {
    // The folder photo library keeps its database in its state folder; a
    // photo-library package keeps it in "database".
    const auto [index, package] = photos::photoDatabaseLocations(library);
    if (openFolderIfPresent(configuration_.files, index.parent_path())) return index;
    return package;
}

void FolderCopyEngine::removeOldSnapshots(const std::string& newest) {
    FileSystem& files = configuration_.files;
    try {
        const FileDescriptor root = files.openFolder(configuration_.layout.root());
        const FileDescriptor folder = files.openBeneath(root.get(), ".pelorin/source-metadata", O_RDONLY | O_DIRECTORY);
        struct Snapshot {
            std::string name;
            struct timespec changed;
        };
        std::vector<Snapshot> snapshots;
        for (const DirectoryEntry& entry : files.list(folder.get())) {
            if (!entry.name.starts_with("photos-") || !entry.name.ends_with(".sqlite")) continue;
            const auto st = files.statAt(folder.get(), entry.name);
            if (!st || !S_ISREG(st->st_mode)) continue;
            snapshots.push_back({entry.name, st->st_mtim});
        }
        std::sort(snapshots.begin(), snapshots.end(), [&](const Snapshot& a, const Snapshot& b) {
            // The one just written first, then newest first.
            if ((a.name == newest) != (b.name == newest)) return a.name == newest;
            if (a.changed.tv_sec != b.changed.tv_sec) return a.changed.tv_sec > b.changed.tv_sec;
            if (a.changed.tv_nsec != b.changed.tv_nsec) return a.changed.tv_nsec > b.changed.tv_nsec;
            return a.name > b.name;
        });
        for (size_t i = keptSnapshots; i < snapshots.size(); ++i) files.removeFile(folder.get(), snapshots[i].name);
    } catch (const FileSystemError&) {
        // Old snapshots only cost space; the next run tries again.
    }
}

} // namespace pelorin
