#include "App/Controllers/NativeStorageController.h"

#include "App/Model/AppSettings.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/DriveChunkMemos.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/PhotoAccess/PhotosStorageProbe.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Error.h"

#include <QTimer>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {

namespace {

template <typename T>
bool storeIfChanged(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

constexpr int kAssessmentSample = 24;

QString storageSentence(const std::exception& error) { return QString::fromStdString(NativeStorageError::describe(error)); }

/// The sentence for a failure of an action about the destination
/// `destinationID` that writes nothing to the drive: what is wrong with the
/// drive's contents is told by its name.
QString storageSentence(const std::exception& error, StorageHub& hub, const std::optional<UUID>& destinationID) {
    std::optional<std::string> name;
    try {
        if (destinationID) name = hub.location(*destinationID).name;
    } catch (const std::exception&) {
        name.reset();  // no longer registered: the sentence goes without the name
    }
    if (!name) return storageSentence(error);
    return QString::fromStdString(NativeStorageError::describe(error, *name, NativeStorageError::Changes::none));
}

/// The folder's own name, also when the path ends in a separator.
std::string folderName(const fs::path& folder) {
    const fs::path name = folder.filename();
    return name.empty() ? folder.parent_path().filename().string() : name.string();
}

} // namespace

NativeStorageController::NativeStorageController(StorageHub& hub, NativeBackupSource& source, bool isFixture,
                                                 SettingsStore& defaults, Services services,
                                                 std::optional<std::vector<WatchedVolume>> watchedVolumes,
                                                 std::optional<fs::path> photosLibrary, double pollSeconds,
                                                 double stallSeconds, QObject* parent)
    : QObject(parent), hub_(hub), source_(source), isFixture_(isFixture), defaults_(defaults),
      services_(std::move(services)),
      watchedVolumes_(watchedVolumes ? std::move(*watchedVolumes)
                                     : InternalDiskGuard::defaultVolumes(hub.directory(), photosLibrary)),
      pollSeconds_(pollSeconds), stallSeconds_(stallSeconds), macFloorGB_(DiskFloorSetting::load(defaults)),
      receiver_(std::make_shared<QueuedReceiver>(this)), worker_(std::make_unique<BackgroundQueue>()),
      legacyWorker_(std::make_unique<BackgroundQueue>()), probeWorker_(std::make_unique<BackgroundQueue>()) {
    runner_ = std::make_unique<BackupRunner>(
        hub_, source_, makeGuard(), services_.spaceProvider, BackupClock(services_.wallClock, services_.bootClock),
        services_.wallClock, services_.access, services_.exporter,
        [receiver = receiver_, this](const BackupProgress& report) {
            receiver->post([this, report] { receive(report); });
        });
    // A chunk already in the hub is not copied again (the hub keeps a mark of
    // each finished import), so this costs little after the first launch; it
    // still opens every connected drive, which is why it runs on the worker.
    worker_->enqueue([&hub = hub_](std::stop_token stop) { hub.reconcileConnectedDestinations(stop); });
    refresh();
}

NativeStorageController::~NativeStorageController() {
    receiver_->detach();
    // The worker may be starting a run: it ends before the runner goes.
    worker_.reset();
    runner_.reset();
    legacyWorker_.reset();
    probeWorker_.reset();
}

// ---- observed state ---------------------------------------------------------

void NativeStorageController::setStatuses(std::vector<DestinationStatus> value) {
    if (storeIfChanged(statuses_, std::move(value))) Q_EMIT statusesChanged();
}
void NativeStorageController::setPlans(std::vector<BackupPlan> value) {
    if (storeIfChanged(plans_, std::move(value))) Q_EMIT plansChanged();
}
void NativeStorageController::setProgress(BackupProgress value) {
    if (storeIfChanged(progress_, std::move(value))) Q_EMIT progressChanged();
}
void NativeStorageController::setIsRunning(bool value) {
    if (storeIfChanged(isRunning_, value)) Q_EMIT isRunningChanged();
}
void NativeStorageController::setLastError(std::optional<QString> value) {
    if (storeIfChanged(lastError_, std::move(value))) Q_EMIT lastErrorChanged();
}
void NativeStorageController::setLegacyImport(std::optional<LegacyImportState> value) {
    if (storeIfChanged(legacyImport_, std::move(value))) Q_EMIT legacyImportChanged();
}
void NativeStorageController::setMacDisks(std::vector<VolumeReading> value) {
    if (storeIfChanged(macDisks_, std::move(value))) Q_EMIT macDisksChanged();
}

void NativeStorageController::setPhotosAssessment(std::optional<PhotosStorageAssessment> value) {
    if (storeIfChanged(photosAssessment_, std::move(value))) Q_EMIT photosAssessmentChanged();
}
void NativeStorageController::setAssessingPhotos(bool value) {
    if (storeIfChanged(assessingPhotos_, value)) Q_EMIT assessingPhotosChanged();
}

void NativeStorageController::setMacFloorGB(qint64 value) {
    // Raised before it is stored, so no observer ever sees a floor below the
    // minimum, not even for a moment.
    value = DiskFloorSetting::accepted(value);
    if (storeIfChanged(macFloorGB_, value)) Q_EMIT macFloorGBChanged();
    try {
        defaults_.setInteger(SettingKeys::internalDiskFloorGB, value);
    } catch (const std::exception&) {
        // The store keeps the value in memory; its next write carries it.
    }
    QMetaObject::invokeMethod(
        this, [this, guard = makeGuard()] { runner_->setDiskGuard(guard); }, Qt::QueuedConnection);
    // The readings stat every watched volume, one of which may hang: they
    // come with the next refresh, from the worker.
    refresh();
}

// ---- state and queries --------------------------------------------------------

InternalDiskGuard NativeStorageController::makeGuard() const {
    const InternalDiskPolicy policy(macFloorGB_ * InternalDiskPolicy::gigabyte,
                                    InternalDiskPolicy::defaultHysteresisBytes, pollSeconds_,
                                    stallSeconds_);
    return InternalDiskGuard(policy, watchedVolumes_, services_.spaceProvider);
}

void NativeStorageController::assessPhotosStorage(std::optional<PhotosStorageAssessment> simulated) {
    if (assessingPhotos_) return;
    setAssessingPhotos(true);
    if (simulated) {
        setPhotosAssessment(std::move(simulated));
        setAssessingPhotos(false);
        return;
    }
    auto* photos = dynamic_cast<PhotoKitBackupSource*>(&source_);
    if (!photos) {
        setAssessingPhotos(false);
        return;
    }
    probeWorker_->enqueue([&library = photos->items().library(), &abandoned = abandonedProbes_, &hub = hub_,
                           guard = makeGuard(), receiver = receiver_, this](std::stop_token) {
        const std::optional<VolumeReading> lowest = guard.lowest();
        std::optional<int64_t> average;
        try {
            average = hub.averageStoredResourceBytes();
        } catch (const std::exception&) {
        }
        std::optional<PhotosStorageAssessment> result;
        try {
            result = PhotosStorageProbe::assess(library, abandoned,
                                                lowest ? std::optional<int64_t>(lowest->freeBytes) : std::nullopt,
                                                guard.policy().floorBytes, average, kAssessmentSample);
        } catch (const std::exception&) {
            // A library that cannot be read (its first scan stopped at
            // quitting) gives no assessment, never an end to the program.
        }
        receiver->post([this, result = std::move(result)]() mutable {
            setPhotosAssessment(std::move(result));
            setAssessingPhotos(false);
        });
    });
}

void NativeStorageController::refresh() {
    if (refreshQueued_->exchange(true)) return;
    worker_->enqueue([&hub = hub_, queued = refreshQueued_, receiver = receiver_, guard = makeGuard(),
                      this](std::stop_token) {
        queued->store(false);
        Snapshot snapshot;
        try {
            snapshot.statuses = hub.statuses();
            snapshot.statusesRead = true;
        } catch (const std::exception&) {
        }
        try {
            snapshot.plans = hub.catalog().backupPlans();
        } catch (const std::exception&) {
        }
        snapshot.disks = guard.readings();
        receiver->post([this, snapshot = std::move(snapshot)]() mutable { applySnapshot(std::move(snapshot)); });
    });
}

void NativeStorageController::applySnapshot(Snapshot snapshot) {
    setStatuses(std::move(snapshot.statuses));
    if (storeIfChanged(statusesKnown_, snapshot.statusesRead)) Q_EMIT statusesKnownChanged();
    setPlans(std::move(snapshot.plans));
    setMacDisks(std::move(snapshot.disks));
    Q_EMIT refreshed();
}

std::set<UUID> NativeStorageController::onlineDestinationIDs() const {
    std::set<UUID> online;
    for (const DestinationStatus& status : statuses_)
        if (status.isOnline) online.insert(status.id());
    return online;
}

std::optional<DestinationStatus> NativeStorageController::status(const UUID& destinationID) const {
    const auto found = std::find_if(statuses_.begin(), statuses_.end(),
                                    [&](const DestinationStatus& s) { return s.id() == destinationID; });
    if (found == statuses_.end()) return std::nullopt;
    return *found;
}

bool NativeStorageController::isOffline(const std::string& assetID) const {
    return isOffline(hub_, assetID, onlineDestinationIDs());
}

bool NativeStorageController::isOffline(StorageHub& hub, const std::string& assetID, const std::set<UUID>& online) {
    // Asked per destination, so the catalog picks the rows of a connected
    // drive before any limit applies: an item with many copies elsewhere is
    // never judged by an arbitrary first few.
    try {
        Catalog& catalog = hub.catalog();
        if (catalog.replicas(assetID, hub.sourceLibraryID(), 1).empty()) return false;
        for (const UUID& destination : online)
            if (!catalog.replicas(assetID, hub.sourceLibraryID(), destination, 1).empty()) return false;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ---- plans -----------------------------------------------------------------

void NativeStorageController::bringLibraryUpToDate(const Services& services, std::stop_token stop) {
    if (!services.refreshLibrary) return;
    try {
        services.refreshLibrary(stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // The folder may be briefly unreadable (a drive being remounted): the
        // library keeps what it knew, and the run reads that.
    }
}

void NativeStorageController::start(const UUID& planID) {
    setLastError(std::nullopt);
    // Starting reads the plan from the catalog, which waits behind any long
    // catalog operation: on the worker, never on the window's thread.
    worker_->enqueue([&source = source_, &runner = *runner_, planID, receiver = receiver_, this](std::stop_token stop) {
        if (auto* photos = dynamic_cast<PhotoKitBackupSource*>(&source)) photos->invalidateAlbumCache();
        bool started = false;
        std::optional<QString> failure;
        try {
            // A photo saved a moment ago is in the run it starts.
            bringLibraryUpToDate(services_, stop);
            started = runner.start(planID);
        } catch (const CancellationError&) {
            return;  // the controller is going away
        } catch (const std::exception& e) {
            failure = storageSentence(e);
        }
        receiver->post([this, started, failure = std::move(failure)] {
            // A run that already ended has reported so, and stays ended.
            if (started && runner_->isRunning()) setIsRunning(true);
            if (failure) setLastError(*failure);
            refresh();
        });
    });
}

void NativeStorageController::pause() {
    QMetaObject::invokeMethod(this, [this] { runner_->pause(); }, Qt::QueuedConnection);
}

void NativeStorageController::resumeLatest() {
    if (isRunning_) return;
    for (const BackupPlan& plan : plans_) {
        if (plan.isOpen() && plan.state != BackupPlan::State::driveFull) {
            start(plan.id());
            return;
        }
    }
}

void NativeStorageController::backUpNow(std::string titleLocale) {
    if (isRunning_ || backUpNowPending_) return;
    backUpNowPending_ = true;
    setLastError(std::nullopt);
    worker_->enqueue([&hub = hub_, &source = source_, &clock = services_.wallClock, locale = std::move(titleLocale),
                      receiver = receiver_, this](std::stop_token stop) {
        std::function<void()> step;
        std::optional<UUID> destinationID;
        try {
            // The stored plans, not the last refresh's list: a run that ended
            // a moment ago may still be open there, and resuming it would
            // start nothing.
            const std::vector<BackupPlan> plans = hub.catalog().backupPlans();
            const auto open =
                std::find_if(plans.begin(), plans.end(), [](const BackupPlan& plan) { return plan.isOpen(); });
            if (open != plans.end()) {
                // An open plan is finished first (a full drive waits for its card).
                const auto resumable = std::find_if(plans.begin(), plans.end(), [](const BackupPlan& plan) {
                    return plan.isOpen() && plan.state != BackupPlan::State::driveFull;
                });
                if (resumable != plans.end()) step = [this, planID = resumable->id()] { start(planID); };
            } else if (!plans.empty()) {
                const BackupPlan& newest = plans.front();
                destinationID = newest.destinationID();
                if (auto* photos = dynamic_cast<PhotoKitBackupSource*>(&source)) photos->invalidateAlbumCache();
                // The folder as it is now, not as the last minute's rescan saw it.
                bringLibraryUpToDate(services_, stop);
                const BackupPreflight preflight =
                    hub.preflight(newest.destinationID(), newest.selection(), source, newest.reserveBytes,
                                  Calendar(TimeZone::current()), locale, stop);
                if (preflight.slots.empty()) {
                    step = [this] { showNotice(QString::fromLatin1(kNothingNewNotice)); };
                } else {
                    const BackupPlan plan = hub.createPlan(preflight, newest.name, newest.acceptedUncertainty,
                                                           newest.runOrder(), false, clock);
                    // The user made one backup; today's run takes the finished
                    // plan's place instead of listing the same name again. A
                    // plan linked to the one its full drive handed on to stays.
                    if (newest.state == BackupPlan::State::complete && !newest.continuedFromPlanID &&
                        !newest.continuedToPlanID)
                        hub.catalog().deleteBackupPlan(newest.id());
                    step = [this, planID = plan.id()] { start(planID); };
                }
            }
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            step = [this, sentence = storageSentence(error, hub, destinationID)] { setLastError(sentence); };
        }
        receiver->post([this, step = std::move(step)] {
            backUpNowPending_ = false;
            if (step) step();
        });
    });
}

void NativeStorageController::showNotice(const QString& text) {
    if (storeIfChanged(notice_, std::optional<QString>(text))) Q_EMIT noticeChanged();
    QTimer::singleShot(kNoticeMilliseconds, this, [this, text] {
        if (notice_ != text) return;
        notice_.reset();
        Q_EMIT noticeChanged();
    });
}

void NativeStorageController::removePlan(const UUID& planID) {
    if (isRunning_ && progress_.planID == planID) return;
    worker_->enqueue([&hub = hub_, planID, receiver = receiver_, this](std::stop_token) {
        try {
            hub.catalog().deleteBackupPlan(planID);
        } catch (const std::exception&) {
            // Only the record was to go; what stays is refreshed below either way.
        }
        receiver->post([this] { refresh(); });
    });
}

void NativeStorageController::forget(const UUID& destinationID) {
    if (isRunning_) {
        const auto running = std::find_if(plans_.begin(), plans_.end(),
                                          [&](const BackupPlan& p) { return p.id() == progress_.planID; });
        if (running != plans_.end() && running->destinationID() == destinationID) {
            setLastError(storageSentence(NativeStorageError(NativeStorageError::Code::destinationInUse)));
            return;
        }
    }
    worker_->enqueue([&hub = hub_, &runner = *runner_, destinationID, receiver = receiver_, this](std::stop_token) {
        std::optional<QString> failure;
        try {
            // The run may have started after this thread's list of plans was
            // read: the runner and the catalog decide.
            if (runner.isRunning()) {
                const std::optional<UUID> running = runner.currentProgress().planID;
                const std::optional<BackupPlan> plan = running ? hub.catalog().backupPlan(*running) : std::nullopt;
                if (plan && plan->destinationID() == destinationID)
                    throw NativeStorageError(NativeStorageError::Code::destinationInUse);
            }
            hub.forgetDestination(destinationID);
        } catch (const std::exception& e) {
            failure = storageSentence(e, hub, destinationID);
        }
        receiver->post([this, failure = std::move(failure)] {
            if (failure) {
                setLastError(*failure);
                return;
            }
            refresh();
        });
    });
}

bool NativeStorageController::isInterrupted(const BackupPlan& plan) const {
    return plan.state == BackupPlan::State::running && (!isRunning_ || progress_.planID != plan.id());
}

std::optional<BackupPlan> NativeStorageController::driveFullPlan() const {
    for (const BackupPlan& plan : plans_)
        if (plan.state == BackupPlan::State::driveFull) return plan;
    return std::nullopt;
}

void NativeStorageController::receive(const BackupProgress& report) {
    setProgress(report);
    if (report.phase.endsRun()) {
        setIsRunning(false);
        refresh();
        return;
    }
    setIsRunning(true);
    // The disks and plans are re-read on the worker, never here: the catalog
    // waits behind the runner's own writes and a watched volume may hang, and
    // this runs on the main thread. A new free-space figure, or every fifth
    // resource (enough for the slot states and counts to follow the run),
    // asks for one; requests made while one waits are merged into it.
    const bool disksMoved =
        report.internalFree &&
        std::find(macDisks_.begin(), macDisks_.end(), *report.internalFree) == macDisks_.end();
    const bool slotsMoved =
        report.phase.kind == BackupProgress::Phase::Kind::copying && report.resourcesDone % 5 == 0;
    if (disksMoved || slotsMoved) refresh();
}

// ---- adopting an older backup, names and summaries ----------------------------------

void NativeStorageController::importLegacyBackup(const fs::path& folder,
                                                 std::function<void(const QString&)> onFailure) {
    if (legacyImport_ && legacyImport_->running) return;
    setLegacyImport(LegacyImportState{folderName(folder), 0, 0, true, std::nullopt, std::nullopt});
    const std::string name = suggestedName(folder, *services_.volumeInfo);
    legacyWorker_->enqueue([&hub = hub_, &clock = services_.wallClock, receiver = receiver_, folder, name,
                            onFailure = std::move(onFailure), this](std::stop_token stop) {
        const auto progress = [&](int64_t done, int64_t total) {
            receiver->post([this, done, total] {
                if (!legacyImport_) return;
                LegacyImportState state = *legacyImport_;
                state.done = done;
                state.total = total;
                setLegacyImport(std::move(state));
            });
        };
        std::optional<LegacyImportReport> report;
        std::optional<std::string> error;
        try {
            report = hub.importLegacyBackup(folder, name, Calendar(TimeZone::current()), clock, progress, stop);
        } catch (const std::exception& e) {
            error = NativeStorageError::describe(e);
        }
        receiver->post([this, report, error, onFailure] { finishLegacyImport(report, error, onFailure); });
    });
}

void NativeStorageController::finishLegacyImport(std::optional<LegacyImportReport> report,
                                                 std::optional<std::string> error,
                                                 const std::function<void(const QString&)>& onFailure) {
    if (legacyImport_) {
        LegacyImportState state = *legacyImport_;
        state.running = false;
        state.report = report;
        state.error = error;
        setLegacyImport(std::move(state));
    }
    refresh();
    if (error && onFailure) onFailure(QString::fromStdString(*error));
}

void NativeStorageController::adoptLegacyBackupIfNew(const fs::path& folder, FileSystem& files,
                                                     std::function<void(const QString&)> onFailure) {
    legacyCheckPending_ = true;
    legacyWorker_->enqueue([&hub = hub_, &files, folder, receiver = receiver_, onFailure = std::move(onFailure),
                            this](std::stop_token) mutable {
        bool adopt = false;
        try {
            adopt = StorageHub::isLegacyBackup(folder, files) && !hub.legacyImportDestination(folder).has_value();
        } catch (const std::exception&) {
            // An unreadable folder or record is no backup to adopt now; the
            // next start asks again.
        }
        receiver->post([this, adopt, folder, onFailure = std::move(onFailure)]() mutable {
            legacyCheckPending_ = false;
            if (adopt) {
                importLegacyBackup(folder, std::move(onFailure));
            } else {
                Q_EMIT legacyImportChanged();
            }
        });
    });
}

bool NativeStorageController::isImportedLegacy(const fs::path& folder) const {
    return hub_.legacyImportDestination(folder).has_value();
}

std::string NativeStorageController::suggestedName(const fs::path& folder, const VolumeInfoSource& volumes) {
    const std::string base = folderName(folder);
    const std::optional<VolumeFacts> facts = volumes.facts(folder);
    if (facts && facts->isInternal == false && facts->name && !facts->name->empty())
        return *facts->name + " \u00B7 " + base;
    return base;
}

StorageSummaryMemo::StorageSummaryMemo() : drives(std::make_unique<DriveChunkMemos>()) {}

StorageSummaryMemo::~StorageSummaryMemo() = default;

std::vector<StorageDestinationSummary> NativeStorageController::summaries(StorageHub& hub,
                                                                          const ArchiveRoot::Access& access) {
    StorageSummaryMemo once;
    return summaries(hub, access, once);
}

std::vector<StorageDestinationSummary> NativeStorageController::summaries(StorageHub& hub,
                                                                          const ArchiveRoot::Access& access,
                                                                          StorageSummaryMemo& memo) {
    std::vector<DestinationStatus> statuses;
    try {
        statuses = hub.statuses();
    } catch (const std::exception&) {
    }
    std::vector<StorageDestinationSummary> base;
    try {
        base = hub.catalog().destinationSummaries(hub.sourceLibraryID(), access);
    } catch (const std::exception&) {
        return {};
    }
    const std::map<UUID, StorageHub::UnfinishedChunkCopies> unfinished = [&] {
        std::lock_guard lock(memo.mutex);
        return hub.copiesInUnfinishedChunks(*memo.drives);
    }();
    for (StorageDestinationSummary& summary : base) {
        // The copies a run left on a drive that filled up are on that drive
        // too, though no complete chunk lists them.
        for (const auto& [destinationID, copies] : unfinished) {
            if (destinationID.uuidString() != summary.id) continue;
            summary.assetCount += copies.assets;
            summary.resourceCount += copies.resources;
            summary.storedBytes = copies.bytes > std::numeric_limits<int64_t>::max() - summary.storedBytes
                                      ? std::numeric_limits<int64_t>::max()
                                      : summary.storedBytes + copies.bytes;
        }
        const auto found = std::find_if(statuses.begin(), statuses.end(), [&](const DestinationStatus& s) {
            return s.id().uuidString() == summary.id;
        });
        if (found == statuses.end()) continue;
        summary.isOnline = found->isOnline;
        summary.volumeName = found->volumeName;
        summary.totalBytes = found->totalBytes;
        summary.availableBytes = found->availableBytes;
    }
    return base;
}

} // namespace pelorin
