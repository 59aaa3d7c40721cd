#pragma once
// The one object through which the screens of native storage mode see and
// drive the storage hub and the backup runner: it mirrors the live status of
// every registered destination, the stored plans, the runner's latest report,
// whether a run is active, the last error sentence, the free space of this
// computer's watched volumes and the free-space floor setting, and it adopts
// an older folder backup by hand.
//
// Change notification: every observed property has a NOTIFY-style signal
// emitted only when an assignment changes its value (value equality).
//
// Threading: confined to the thread that made it (the Qt main thread), which
// must run an event loop. Nothing slow runs there: the reconcile at creation
// and every `refresh` (drive probes, plan decoding, volume reads) run on a
// serialised background worker and post their results; the runner works on
// its own thread and an adoption on a worker of its own. Every result comes
// back as a queued call that is dropped once the controller is gone.
// Destruction stops a run and an adoption and waits for them.
//
// Ownership: the hub, the source, the settings store, the clocks and the
// services of `access` must outlive the controller; it owns its runner.

#include "App/Controllers/BackgroundQueue.h"
#include "App/Controllers/QueuedReceiver.h"
#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCore/Records/StorageDestinationSummary.h"
#include "PelorinCatalog/Execution/BackupProgress.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Hub/DestinationStatus.h"
#include "PelorinCatalog/Hub/LegacyImportReport.h"
#include "PelorinCatalog/PhotoAccess/PhotosStorageProbe.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Backup/InternalDiskGuard.h"
#include "PelorinCore/Records/PhotosStorageAssessment.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Volumes/VolumeInfoSource.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

class BootClock;
class FileSystem;
class NativeBackupSource;
class StorageHub;
class WallClock;
struct DriveChunkMemos;

/// What `NativeStorageController::summaries` keeps decoded of the drives
/// from one refresh to the next, so that a refresh with nothing changed on a
/// drive decodes none of its chunks. Any thread may refresh through it: the
/// lock serialises them. Shared by whoever refreshes (the screens' worker,
/// the phone server's threads); it outlives each of them by shared ownership.
struct StorageSummaryMemo {
    StorageSummaryMemo();
    ~StorageSummaryMemo();
    StorageSummaryMemo(const StorageSummaryMemo&) = delete;
    StorageSummaryMemo& operator=(const StorageSummaryMemo&) = delete;

    std::mutex mutex;
    std::unique_ptr<DriveChunkMemos> drives;  // guarded by mutex
};

class NativeStorageController final : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(qint64 macFloorGB READ macFloorGB WRITE setMacFloorGB NOTIFY macFloorGBChanged)

public:
    /// How the controller reaches the system besides the hub.
    struct Services {
        ArchiveRoot::Access access;
        /// Moves each resource into the archive (in the program:
        /// `archiveResourceExporter`).
        ResourceExporter exporter;
        /// Free space and volume identity for the floor and the runner.
        std::shared_ptr<const VolumeSpaceProvider> spaceProvider;
        /// Volume names and the internal flag, for `suggestedName`.
        std::shared_ptr<const VolumeInfoSource> volumeInfo;
        const WallClock& wallClock;
        const BootClock& bootClock;
        /// Brings the photo library up to date with its folder before a run
        /// or Back Up Now reads it; none for a library always current.
        std::function<void(std::stop_token)> refreshLibrary = {};
        /// The folder the originals are read from, for the screens that say
        /// so; empty when there is none to name.
        std::filesystem::path photoLibraryFolder = {};
    };

    /// A manual adoption of an older backup, in progress or finished.
    struct LegacyImportState {
        std::string folder;  ///< last path component of the adopted folder
        int64_t done = 0;    ///< items handled so far, as the hub last said
        int64_t total = 0;
        bool running = false;
        std::optional<LegacyImportReport> report;  ///< after success
        std::optional<std::string> error;          ///< the failure sentence
        friend bool operator==(const LegacyImportState&, const LegacyImportState&) = default;
    };

    /// Loads the floor from `defaults` (writing nothing), builds the runner
    /// with a guard of that floor, then queues the import of the connected
    /// destinations' completed chunks and a refresh behind it. Never fails:
    /// what cannot be read shows as empty lists. `watchedVolumes` absent
    /// watches this computer's root, the hub folder and, when given,
    /// `photosLibrary`.
    NativeStorageController(StorageHub& hub, NativeBackupSource& source, bool isFixture, SettingsStore& defaults,
                            Services services, std::optional<std::vector<WatchedVolume>> watchedVolumes,
                            std::optional<std::filesystem::path> photosLibrary, double pollSeconds,
                            double stallSeconds, QObject* parent = nullptr);
    ~NativeStorageController() override;

    StorageHub& hub() const { return hub_; }
    /// The library the plans back up; the screens ask it for its name and
    /// its span of dates, and hand it to the hub's space check.
    NativeBackupSource& source() const { return source_; }
    /// The file layer, volume sources and clocks it was built with; the
    /// screens pass them on to the hub calls they make themselves.
    const Services& services() const { return services_; }
    bool isFixture() const { return isFixture_; }
    const std::vector<WatchedVolume>& watchedVolumes() const { return watchedVolumes_; }
    /// Built at creation, kept for the controller's life.
    BackupRunner& runner() const { return *runner_; }

    // ---- observed state --------------------------------------------------
    const std::vector<DestinationStatus>& statuses() const { return statuses_; }
    /// False until a refresh has read the registry, and after a refresh whose
    /// read failed: an empty `statuses` then says nothing about whether any
    /// destination is registered.
    bool statusesKnown() const { return statusesKnown_; }
    /// Newest `createdAt` first.
    const std::vector<BackupPlan>& plans() const { return plans_; }
    const BackupProgress& progress() const { return progress_; }
    bool isRunning() const { return isRunning_; }
    const std::optional<QString>& lastError() const { return lastError_; }
    void setLastError(std::optional<QString> value);
    const std::optional<LegacyImportState>& legacyImport() const { return legacyImport_; }
    void setLegacyImport(std::optional<LegacyImportState> value);
    const std::vector<VolumeReading>& macDisks() const { return macDisks_; }
    /// Never below 15.
    qint64 macFloorGB() const { return macFloorGB_; }
    /// A value below 15 becomes 15. Every assignment (an unchanged value
    /// included) writes the setting, hands the runner a guard of the floor
    /// by a queued call and refreshes (the volumes are read on the worker).
    void setMacFloorGB(qint64 value);

    const std::optional<PhotosStorageAssessment>& photosAssessment() const { return photosAssessment_; }
    void setPhotosAssessment(std::optional<PhotosStorageAssessment> value);
    bool assessingPhotos() const { return assessingPhotos_; }

    // ---- state and queries ---------------------------------------------------
    /// Reads the statuses, the plans and the watched volumes on the worker
    /// and applies them when they arrive (`refreshed` follows); a list that
    /// cannot be read becomes empty. Refreshes asked for while one waits to
    /// start are served by it.
    void refresh();
    std::set<UUID> onlineDestinationIDs() const;
    std::optional<DestinationStatus> status(const UUID& destinationID) const;
    /// True when the item has stored copies and none of them lies on a
    /// connected destination; false when it has none or they cannot be read.
    /// Every copy counts, however many the item has.
    bool isOffline(const std::string& assetID) const;
    /// The same test against a given set of connected destinations; it
    /// reads only the hub catalog, so a worker may run it with a set taken
    /// on the main thread.
    static bool isOffline(StorageHub& hub, const std::string& assetID, const std::set<UUID>& online);
    /// A guard of the current floor over the watched volumes.
    InternalDiskGuard makeGuard() const;
    /// Judges how much of the photo library lives only in the cloud: takes
    /// `simulated` as it is when given; otherwise, for the photo-library
    /// source only, probes 24 items on a worker against this computer's
    /// lowest disk, the floor and the average stored size, and posts the
    /// result (none without full access, or when the library cannot be
    /// read). A call while one runs does nothing; with another source the
    /// assessment stays as it was.
    void assessPhotosStorage(std::optional<PhotosStorageAssessment> simulated = std::nullopt);

    // ---- plans -----------------------------------------------------------
    /// Clears `lastError`, then, on the worker (the catalog may be busy),
    /// brings the library up to date with its folder and starts the plan; a
    /// refusal of the runner (a run is active) becomes `lastError`. A refresh
    /// follows.
    void start(const UUID& planID);
    /// Asks the active run to stop from a queued call; its report of the
    /// pause ends it here.
    void pause();
    /// Starts the newest open plan that is not waiting on a full drive;
    /// nothing while a run is active or when none qualifies.
    void resumeLatest();
    /// Back Up Now, deciding from the stored plans on the worker (a run that
    /// ended a moment ago is not open any more): resumes as `resumeLatest`
    /// does; when no plan is open and
    /// the newest is complete, brings the library up to date with its folder
    /// (a photo saved a moment ago is in this backup) and checks the newest
    /// plan's selection again on its destination
    /// on the worker (months already stored there are found stored and left
    /// out) and, when anything is left to copy, stores a plan of it with the
    /// same name, order and reserve and starts it; with nothing left, sets
    /// `notice` to "Everything is backed up." for `kNoticeMilliseconds`. A
    /// failure of the check or the plan becomes `lastError`. Month titles
    /// are made in `titleLocale` (an ICU locale id) and months cut in this
    /// computer's time zone. Nothing while a run is active or a check waits.
    void backUpNow(std::string titleLocale);
    static constexpr int kNoticeMilliseconds = 4000;
    static constexpr const char* kNothingNewNotice = "Everything is backed up.";
    /// A passing word on the backup's state, cleared after a moment.
    const std::optional<QString>& notice() const { return notice_; }
    /// Deletes a plan's record on the worker (not while it runs); a failure
    /// is ignored. A refresh follows.
    void removePlan(const UUID& planID);
    /// Forgets a destination on the worker, refused (`destinationInUse`)
    /// while a plan of it runs, as the runner tells there; the refusal or
    /// the hub's failure becomes `lastError`, else a refresh follows.
    void forget(const UUID& destinationID);
    /// The stored state says running but no run of this plan is active here.
    bool isInterrupted(const BackupPlan& plan) const;
    std::optional<BackupPlan> driveFullPlan() const;

    // ---- adopting an older backup, names and summaries ------------------------
    /// Adopts the older backup in `folder` on a worker, following it in
    /// `legacyImport`; `onFailure` gets the failure sentence on this thread.
    /// Ignored (without a call) while an adoption runs.
    void importLegacyBackup(const std::filesystem::path& folder, std::function<void(const QString&)> onFailure);
    /// An earlier adoption of `folder` completed and registered it.
    bool isImportedLegacy(const std::filesystem::path& folder) const;
    /// The start-up's adoption: on the adoption's worker (the folder may lie
    /// on a mount that does not answer, and the hub's record waits behind
    /// the catalog), finds whether `folder` holds an older backup not adopted
    /// yet and, if so, adopts it as `importLegacyBackup` does. Until the
    /// answer is in, `legacyCheckPending` is true; `legacyImportChanged`
    /// follows its end.
    void adoptLegacyBackupIfNew(const std::filesystem::path& folder, FileSystem& files,
                                std::function<void(const QString&)> onFailure);
    bool legacyCheckPending() const { return legacyCheckPending_; }
    /// "<volume name> · <folder name>" on an external volume with a name;
    /// the folder name otherwise (also when the volume says nothing).
    static std::string suggestedName(const std::filesystem::path& folder, const VolumeInfoSource& volumes);
    /// The catalog's summary of every destination with the live volume
    /// figures of its status laid over it; empty when the catalog cannot be
    /// read, the catalog's own figures when the statuses cannot. The items,
    /// files and bytes of a connected destination also count the copies a
    /// run left there in a chunk it never finished
    /// (`StorageHub::copiesInUnfinishedChunks`); its chunk figures do not.
    static std::vector<StorageDestinationSummary> summaries(StorageHub& hub, const ArchiveRoot::Access& access);
    /// The same, reusing what `memo` kept of the drives' unfinished chunks.
    static std::vector<StorageDestinationSummary> summaries(StorageHub& hub, const ArchiveRoot::Access& access,
                                                            StorageSummaryMemo& memo);
    /// The memo every refresh of the summaries through this controller uses.
    const std::shared_ptr<StorageSummaryMemo>& summaryMemo() const { return summaryMemo_; }

Q_SIGNALS:
    void statusesChanged();
    void statusesKnownChanged();
    void plansChanged();
    void progressChanged();
    void isRunningChanged();
    void lastErrorChanged();
    void legacyImportChanged();
    void macDisksChanged();
    void macFloorGBChanged();
    void photosAssessmentChanged();
    void noticeChanged();
    void assessingPhotosChanged();
    /// A refresh's results were applied.
    void refreshed();

private:
    struct Snapshot {
        std::vector<DestinationStatus> statuses;
        bool statusesRead = false;
        std::vector<BackupPlan> plans;
        std::vector<VolumeReading> disks;
    };
    /// Applies one runner report; always on this thread.
    void receive(const BackupProgress& report);
    void applySnapshot(Snapshot snapshot);
    void finishLegacyImport(std::optional<LegacyImportReport> report, std::optional<std::string> error,
                            const std::function<void(const QString&)>& onFailure);
    void setStatuses(std::vector<DestinationStatus> value);
    void setPlans(std::vector<BackupPlan> value);
    void setProgress(BackupProgress value);
    void setIsRunning(bool value);
    void setMacDisks(std::vector<VolumeReading> value);
    void setAssessingPhotos(bool value);
    void showNotice(const QString& text);
    /// `Services::refreshLibrary`, on a worker; a library that cannot be
    /// read now keeps what it knew, and a stop passes on.
    static void bringLibraryUpToDate(const Services& services, std::stop_token stop);

    StorageHub& hub_;
    NativeBackupSource& source_;
    const bool isFixture_;
    SettingsStore& defaults_;
    Services services_;
    std::vector<WatchedVolume> watchedVolumes_;
    const double pollSeconds_;
    const double stallSeconds_;

    std::vector<DestinationStatus> statuses_;
    bool statusesKnown_ = false;
    std::vector<BackupPlan> plans_;
    BackupProgress progress_;
    bool isRunning_ = false;
    std::optional<QString> lastError_;
    std::optional<LegacyImportState> legacyImport_;
    std::vector<VolumeReading> macDisks_;
    qint64 macFloorGB_ = 30;
    std::optional<PhotosStorageAssessment> photosAssessment_;
    bool assessingPhotos_ = false;
    std::optional<QString> notice_;
    /// Set while Back Up Now's check waits or runs on the worker.
    bool backUpNowPending_ = false;
    bool legacyCheckPending_ = false;

    std::shared_ptr<StorageSummaryMemo> summaryMemo_ = std::make_shared<StorageSummaryMemo>();
    std::shared_ptr<QueuedReceiver> receiver_;
    /// Set while a refresh waits on the worker; cleared when it starts.
    std::shared_ptr<std::atomic<bool>> refreshQueued_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<BackupRunner> runner_;
    std::unique_ptr<BackgroundQueue> worker_;
    std::unique_ptr<BackgroundQueue> legacyWorker_;
    /// Probe requests given up on, still reading the library: declared
    /// before the probe's worker so that it goes after it, waiting for them.
    PhotosStorageProbe::Abandoned abandonedProbes_;
    /// Each probe may wait seconds per item, so it has a worker of its own.
    std::unique_ptr<BackgroundQueue> probeWorker_;
};

} // namespace pelorin
