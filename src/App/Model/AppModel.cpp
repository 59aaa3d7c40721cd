#include "App/Model/AppModel.h"
#include "App/Model/ScreenWording.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitCleanupTarget.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Foundation/BaseError.h"

#include <QLocale>
#include <QPointer>
#include <QSysInfo>
#include <QUrl>

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

namespace pelorin {

namespace {

/// Stores `value` in `field`; true when it differed, so the caller emits.
template <typename T>
bool assignChanged(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

bool sameLayout(const std::optional<LibraryLayout>& a, const std::optional<LibraryLayout>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->root() == b->root();
}

struct SectionTexts {
    AppModel::Section section;
    const char* id;
    const char* title;
    const char* symbol;
};

constexpr SectionTexts kSectionTexts[] = {
    {AppModel::Section::backup, "backup", "Backup", "arrow.down.circle"},
    {AppModel::Section::cleanup, "cleanup", "Free Up iCloud Space", "icloud"},
    {AppModel::Section::library, "library", "Library", "photo.on.rectangle.angled"},
    {AppModel::Section::events, "events", "Events", "calendar"},
    {AppModel::Section::places, "places", "Places", "map"},
    {AppModel::Section::people, "people", "People", "person.2"},
    {AppModel::Section::duplicates, "duplicates", "Duplicates", "square.on.square"},
    {AppModel::Section::search, "search", "Search", "magnifyingglass"},
    {AppModel::Section::ai, "ai", "AI Connections", "sparkles.rectangle.stack"},
    {AppModel::Section::phone, "phone", "iPhone", "iphone"},
    {AppModel::Section::settings, "settings", "Settings", "gearshape"},
};

const SectionTexts& textsOf(AppModel::Section section) {
    return kSectionTexts[static_cast<std::size_t>(section)];
}

} // namespace

QString AppModel::sectionId(Section section) { return QString::fromLatin1(textsOf(section).id); }
QString AppModel::sectionTitle(Section section) { return onScreen(textsOf(section).title); }
QString AppModel::sectionSymbol(Section section) { return QString::fromLatin1(textsOf(section).symbol); }

AppModel::AppModel(const AppEnvironment& environment, QObject* parent)
    : QObject(parent),
      environment_(environment),
      settings_(AppSettings::read(environment.settings)),
      access_{environment.files, environment.identifiers, environment.folders},
      receiver_(std::make_shared<QueuedReceiver>(this)),
      server_(environment.services.makeServerHost(
          environment.appFolder / kIdentityFolderName,
          [this](const LibraryLayout& layout) -> std::shared_ptr<ThumbnailProvider> {
              const auto& make = environment_.services.makeFolderThumbnailer;
              return make ? make(layout, environment_.files, environment_.identifiers) : nullptr;
          })),
      localAI_(environment.services.makeLocalAI(environment.settings)),
      worker_(std::make_unique<BackgroundQueue>()) {
    static_assert(std::size(kSectionTexts) == kAllSections.size());
    // A server that dies on its own is shown at once, not at the next apply.
    server_->setStateChangeHandler(
        [receiver = receiver_, model = QPointer<AppModel>(this)] {
            receiver->post([model] {
                if (model) model->serverStateChanged();
            });
        });
}

AppModel::~AppModel() {
    receiver_->detach();
    server_->setStateChangeHandler(nullptr);
    worker_.reset();
    autoBackupTimer_.reset();
    storageTimer_.reset();
    // Workers first (they report through the receiver, now detached), then
    // what they use.
    if (engine_) engine_->pause();
    intelligence_.reset();
    // Its thumbnail jobs may read the hub's copies.
    localAI_.reset();
    engine_.reset();
    retiredCleanup_.reset();
    cleanup_.reset();
    cleanupTarget_.reset();
    cleanupSource_.reset();
    retiredStorage_.reset();
    storage_.reset();
    source_.reset();
    hub_.reset();
}

// ---- navigation and status ---------------------------------------------------

void AppModel::setSection(Section value) {
    if (assignChanged(section_, value)) Q_EMIT sectionChanged();
}

void AppModel::setDestination(std::optional<std::filesystem::path> value) {
    if (assignChanged(destination_, std::move(value))) Q_EMIT destinationChanged();
}

void AppModel::setLayout(std::optional<LibraryLayout> value) {
    if (sameLayout(layout_, value)) return;
    layout_ = std::move(value);
    Q_EMIT layoutChanged();
}

void AppModel::setCatalog(std::shared_ptr<Catalog> value) {
    if (assignChanged(catalog_, std::move(value))) Q_EMIT catalogChanged();
}

void AppModel::setPhotosAuthorized(bool value) {
    if (assignChanged(photosAuthorized_, value)) Q_EMIT photosAuthorizedChanged();
}

void AppModel::setExportStatus(ExportEngine::Status value) {
    if (assignChanged(exportStatus_, std::move(value))) Q_EMIT exportStatusChanged();
}

void AppModel::setAiStatus(AnalysisStatus value) {
    if (!assignChanged(aiStatus_, std::move(value))) return;
    Q_EMIT aiStatusChanged();
    if (!aiStatus_.running && std::exchange(analysisWanted_, false)) analyzeNow();
}

void AppModel::setStats(std::optional<LibraryStats> value) {
    if (assignChanged(stats_, std::move(value))) Q_EMIT statsChanged();
}

void AppModel::setLibraryTotals(std::optional<LibraryTotals> value) {
    if (assignChanged(libraryTotals_, std::move(value))) Q_EMIT libraryTotalsChanged();
}

void AppModel::setServerRunning(bool value) {
    if (assignChanged(serverRunning_, value)) Q_EMIT serverRunningChanged();
}

void AppModel::setCurrentInvite(std::shared_ptr<const PairingInvite> value) {
    if (assignChanged(currentInvite_, std::move(value))) Q_EMIT currentInviteChanged();
}

void AppModel::setPairedDevices(std::vector<Catalog::Device> value) {
    if (assignChanged(pairedDevices_, std::move(value))) Q_EMIT pairedDevicesChanged();
}

void AppModel::setLastPairedDeviceName(std::optional<QString> value) {
    if (assignChanged(lastPairedDeviceName_, std::move(value))) Q_EMIT lastPairedDeviceNameChanged();
}

void AppModel::setYearCounts(std::vector<YearCount> value) {
    if (assignChanged(yearCounts_, std::move(value))) Q_EMIT yearCountsChanged();
}

void AppModel::setShowingHowBackupWorks(bool value) {
    if (assignChanged(showingHowBackupWorks_, value)) Q_EMIT showingHowBackupWorksChanged();
}

bool AppModel::hasSeenHowBackupWorks() const {
    return environment_.settings.boolean(SettingKeys::hasSeenHowBackupWorks).value_or(false);
}

void AppModel::markHowBackupWorksSeen() {
    try {
        environment_.settings.setBoolean(SettingKeys::hasSeenHowBackupWorks, true);
    } catch (const BaseError&) {
        // Fire-and-forget, as `save`: the mark stays in the store's memory.
    }
}

void AppModel::setServerProblem(std::optional<QString> value) {
    if (assignChanged(serverProblem_, std::move(value))) Q_EMIT serverProblemChanged();
}

void AppModel::setLegacyFallbackMessage(std::optional<QString> value) {
    if (assignChanged(legacyFallbackMessage_, std::move(value))) Q_EMIT legacyFallbackMessageChanged();
}

void AppModel::setStartupError(std::optional<QString> value) {
    if (assignChanged(startupError_, std::move(value))) Q_EMIT startupErrorChanged();
}

// ---- settings -------------------------------------------------------------------
// Each stores the value, writes all seven behaviour settings (also for an
// unchanged value), and only then tells observers, so that an observer
// reading the store sees the new value.

void AppModel::setLlmEnabled(bool value) {
    const bool changed = assignChanged(settings_.llmEnabled, value);
    save();
    if (changed) Q_EMIT llmEnabledChanged();
}

void AppModel::setLlmProvider(LLMProvider value) {
    const bool changed = assignChanged(settings_.llmProvider, value);
    save();
    if (changed) Q_EMIT llmProviderChanged();
}

void AppModel::setLlmBaseURL(const QString& value) {
    const bool changed = assignChanged(settings_.llmBaseURL, value.toStdString());
    save();
    if (changed) Q_EMIT llmBaseURLChanged();
}

void AppModel::setLlmModel(const QString& value) {
    const bool changed = assignChanged(settings_.llmModel, value.toStdString());
    save();
    if (changed) Q_EMIT llmModelChanged();
}

void AppModel::setLookUpPlaces(bool value) {
    const bool changed = assignChanged(settings_.lookUpPlaces, value);
    save();
    if (changed) Q_EMIT lookUpPlacesChanged();
    // The photos already backed up are named now, not after the next backup.
    if (changed && value) analyzeNow();
}

void AppModel::setServeToPhone(bool value) {
    const bool changed = assignChanged(settings_.serveToPhone, value);
    save();
    if (changed) Q_EMIT serveToPhoneChanged();
    receiver_->post([this] { applyServerSetting(); });
}

void AppModel::setAutoBackup(bool value) {
    const bool changed = assignChanged(settings_.autoBackup, value);
    save();
    if (changed) Q_EMIT autoBackupChanged();
}

std::optional<QString> AppModel::sourcePhotosLibraryPath() const {
    if (!settings_.sourcePhotosLibraryPath) return std::nullopt;
    return QString::fromStdString(*settings_.sourcePhotosLibraryPath);
}

void AppModel::setSourcePhotosLibraryPath(const std::optional<QString>& value) {
    std::optional<std::string> path;
    if (value) path = value->toStdString();
    const bool changed = assignChanged(settings_.sourcePhotosLibraryPath, path);
    try {
        if (path) {
            environment_.settings.setText(SettingKeys::sourcePhotosLibraryPath, *path);
        } else {
            environment_.settings.remove(SettingKeys::sourcePhotosLibraryPath);
        }
    } catch (const BaseError&) {
        // Fire-and-forget, as `save`.
    }
    std::optional<std::filesystem::path> url;
    const std::optional<std::string> library = detailsLibrary();
    if (library) url = *library;
    receiver_->post([this, url] {
        if (engine_) engine_->setMetadataLibraryURL(url);
    });
    if (storage_ && source_) pointAt(*source_, library);
    if (changed) Q_EMIT sourcePhotosLibraryPathChanged();
}

QString AppModel::serverID() {
    try {
        return QString::fromStdString(readOrMakeServerID(environment_.settings, environment_.identifiers));
    } catch (const BaseError&) {
        // The new identifier is in the store's memory even though the file
        // was not written: this read and every later one agree on it.
        return QString::fromStdString(environment_.settings.text(SettingKeys::serverID).value_or(std::string()));
    }
}

void AppModel::save() {
    try {
        saveBehaviourSettings(environment_.settings, settings_);
    } catch (const BaseError&) {
        // Settings writes are fire-and-forget: the values stay in the
        // store's memory, and the next write that succeeds carries them.
    }
}

} // namespace pelorin

namespace pelorin {

// ---- start-up and storage mode -------------------------------------------------

std::filesystem::path AppModel::nativeHubDirectory() const { return environment_.appFolder / kHubFolderName; }

void AppModel::start() {
    openNativeStorage();
    if (settings_.destination) adoptLegacyBackup(*settings_.destination);
}

void AppModel::openNativeStorage() {
    try {
        hub_ = std::make_unique<StorageHub>(nativeHubDirectory(), access_, environment_.volumeInfo);
    } catch (const std::exception& error) {
        setStartupError(QString::fromStdString(kHubFailurePrefix + NativeStorageError::describe(error)));
        return;
    }
    const PhotosDatabaseDetailsService::Environment details{environment_.files, environment_.identifiers,
                                                            environment_.wallClock, *environment_.spaceProvider};
    source_ = std::make_unique<PhotoKitBackupSource>(environment_.photoLibrary, details, hub_->sourceLibraryID(),
                                                     hub_->stagingDirectory());
    pointAt(*source_, detailsLibrary());
    NativeStorageController::Services services{access_,
                                               archiveResourceExporter(environment_.files, environment_.identifiers),
                                               environment_.spaceProvider,
                                               environment_.volumeInfo,
                                               environment_.wallClock,
                                               environment_.bootClock,
                                               environment_.refreshPhotoLibrary,
                                               environment_.photoLibraryFolder};
    storage_ = std::make_unique<NativeStorageController>(*hub_, *source_, false, environment_.settings,
                                                         std::move(services), environment_.watchedVolumes,
                                                         std::nullopt, kStoragePollSeconds, kStorageStallSeconds);
    if (environment_.services.makeReplicaThumbnailer)
        replicaThumbnails_ = environment_.services.makeReplicaThumbnailer(*hub_);
    // The backed-up library is analysed as a folder copy is, its pictures
    // read from the drives' verified copies: its events, and its place names
    // while they are looked up, come from the records the backups keep.
    if (replicaThumbnails_)
        intelligence_ = environment_.services.makeIntelligence(LibraryLayout(hub_->directory()), hub_->catalogHandle(),
                                                               replicaThumbnails_, analysisReports(++libraryGeneration_));
    // Local AI works over the same library; its index lives in the hub folder.
    localAI_->configure(LibraryLayout(hub_->directory()), replicaThumbnails_);
    // What is backed up changes when a run starts or ends and when a
    // destination comes or goes; in between, the periodic recount follows.
    // A run that ended brought new items, or new versions, to analyse.
    connect(storage_.get(), &NativeStorageController::isRunningChanged, this, [this] {
        totalsStale_ = true;
        countLibrary();
        if (storage_ && !storage_->isRunning()) {
            analyzeNow();
            indexForLocalAI();
        }
    });
    connect(storage_.get(), &NativeStorageController::statusesChanged, this, [this] {
        if (!storage_ || storage_->statuses().size() == totalsDestinations_) return;
        totalsDestinations_ = storage_->statuses().size();
        totalsStale_ = true;
        countLibrary();
    });
    Q_EMIT storageChanged();
    makeCleanupController(std::nullopt);
    setCatalog(hub_->catalogHandle());
    setDestination(std::nullopt);
    setLayout(std::nullopt);
    refresh();
    receiver_->post([this] { applyServerSetting(); });
    // Items backed up before this version, or read from a drive's records,
    // were never analysed.
    analyzeNow();
    storageTimer_ = std::make_unique<QTimer>();
    storageTimer_->setInterval(kStorageTimerMilliseconds);
    connect(storageTimer_.get(), &QTimer::timeout, this, &AppModel::storageTick);
    storageTimer_->start();
}

std::optional<std::string> AppModel::detailsLibrary() const {
    if (settings_.sourcePhotosLibraryPath) return settings_.sourcePhotosLibraryPath;
    // The folder being backed up keeps its index in the photo database's
    // layout: its details are read for every backup with no step from the user.
    const std::filesystem::path& folder = environment_.photoLibraryFolder;
    if (folder.empty()) return std::nullopt;
    std::error_code ignored;
    for (const std::filesystem::path& database : {folder / FolderPhotoLibrary::stateFolderName / "Photos.sqlite",
                                                  folder / "database" / "Photos.sqlite"})
        if (std::filesystem::is_regular_file(database, ignored)) return folder.string();
    return std::nullopt;
}

void AppModel::pointAt(PhotoKitBackupSource& source, const std::optional<std::string>& library) const {
    if (!library) {
        source.setPhotosLibrary(std::nullopt);
        return;
    }
    // A folder photo library keeps its database in its own state folder, not
    // at the package path the source would look for.
    const std::filesystem::path folderIndex =
        std::filesystem::path(*library) / FolderPhotoLibrary::stateFolderName / "Photos.sqlite";
    std::error_code ignored;
    if (std::filesystem::is_regular_file(folderIndex, ignored)) {
        const PhotosDatabaseDetailsService::Environment details{environment_.files, environment_.identifiers,
                                                                environment_.wallClock, *environment_.spaceProvider};
        source.setDetailsService(PhotosDatabaseDetailsService::forDatabase(
            details, folderIndex, hub_->stagingDirectory(), PhotoKitBackupSource::detailsRefreshInterval,
            PhotoKitBackupSource::detailsFreeBytes));
        return;
    }
    source.setPhotosLibrary(std::filesystem::path(*library));
}

void AppModel::makeCleanupController(const std::optional<std::filesystem::path>& realDirectory) {
    const bool available = ICloudCleanupGate::isEnabled(environment_.settings, realDirectory.has_value(), false);
    CleanupController::Setup setup{.hub = *hub_, .devices = environment_.spaceProvider};
    setup.clock = &environment_.wallClock;
    setup.access.emplace(access_);
    setup.confirmations = environment_.batchConfirmation;
    if (available) {
        // A source of its own: the cleanup points it at the chosen library at
        // each session, whatever the backups are doing with theirs.
        const PhotosDatabaseDetailsService::Environment details{environment_.files, environment_.identifiers,
                                                                environment_.wallClock, *environment_.spaceProvider};
        cleanupSource_ = std::make_unique<PhotoKitBackupSource>(environment_.photoLibrary, details,
                                                                hub_->sourceLibraryID(), hub_->stagingDirectory());
        cleanupTarget_ =
            std::make_unique<PhotoKitCleanupTarget>(environment_.photoLibrary, *cleanupSource_, environment_.wallClock);
        setup.target = cleanupTarget_.get();
        setup.restorer = cleanupTarget_.get();
        setup.available = true;
        setup.beginSession = [model = QPointer<AppModel>(this), source = cleanupSource_.get()] {
            if (model) {
                model->pointAt(*source, model->detailsLibrary());
            } else {
                source->setPhotosLibrary(std::nullopt);
            }
            source->invalidateAlbumCache();
        };
    } else {
        setup.beginSession = [] {};
    }
    cleanup_ = environment_.services.makeCleanupController(std::move(setup));
    Q_EMIT cleanupChanged();
}

void AppModel::adoptLegacyBackup(const std::filesystem::path& folder) {
    if (!storage_) return;
    storage_->adoptLegacyBackupIfNew(folder, environment_.files, [model = QPointer<AppModel>(this)](const QString& sentence) {
        if (model) model->legacyAdoptionFailed(sentence);
    });
}

void AppModel::legacyAdoptionFailed(const QString& sentence) {
    if (!storage_) return;
    // The controller's plan list may not have arrived yet when the adoption
    // fails quickly, so the hub's own record decides, read on the worker; an
    // unreadable one counts as holding plans, which keeps native storage.
    if (!storage_->plans().empty()) return;
    worker_->enqueue([catalog = hub_->catalogHandle(), receiver = receiver_, model = QPointer<AppModel>(this),
                      sentence](std::stop_token) {
        bool hasPlans = true;
        try {
            hasPlans = !catalog->backupPlans().empty();
        } catch (const std::exception&) {
        }
        if (hasPlans) return;
        receiver->post([model, sentence] {
            if (model && model->storage_) model->fallBackToFolderCopy(sentence);
        });
    });
}

void AppModel::fallBackToFolderCopy(const QString& sentence) {
    const std::optional<std::string> folder = settings_.destination;
    setLegacyFallbackMessage(QStringLiteral("Your existing backup couldn't be adopted automatically (") + sentence +
                             QStringLiteral("). It's still available here, unchanged."));
    dropNativeStorage();
    setCatalog(nullptr);
    if (!folder) return;
    try {
        openLibrary(*folder);
    } catch (const std::exception&) {
        // The dashboard shows the fallback message with no folder open.
    }
}

void AppModel::dropNativeStorage() {
    // Called from inside the storage controller's own report: it is retired
    // here and destroyed once that call has returned. The cleanup controller
    // goes with it, so no screen drives a cleanup over a hub the program no
    // longer shows.
    retiredStorage_ = std::move(storage_);
    retiredCleanup_ = std::move(cleanup_);
    // The analysis of the hub's catalog goes with the mode, and so does the
    // local AI's work over it; late reports carry an older generation.
    intelligence_.reset();
    localAI_->shutdown();
    ++libraryGeneration_;
    Q_EMIT storageChanged();
    Q_EMIT cleanupChanged();
    receiver_->post([this] {
        retiredCleanup_.reset();
        cleanupTarget_.reset();
        cleanupSource_.reset();
        retiredStorage_.reset();
    });
}

void AppModel::openLibrary(const std::filesystem::path& root) {
    LibraryLayout layout(root);
    (void)openOrMakeFolder(environment_.files, layout.libraryDirectory(), 0755);
    auto catalog = std::make_shared<Catalog>(environment_.files, layout.catalogURL());

    // The old engine and analysis stop before they are dropped; their late
    // reports carry the old generation and are ignored.
    if (engine_) engine_->pause();
    engine_.reset();
    intelligence_.reset();
    analysisWanted_ = false;
    const std::uint64_t generation = ++libraryGeneration_;
    folderThumbnails_ = environment_.services.makeFolderThumbnailer
                            ? environment_.services.makeFolderThumbnailer(layout, environment_.files,
                                                                          environment_.identifiers)
                            : nullptr;

    setDestination(root);
    setLayout(layout);
    setCatalog(catalog);
    localAI_->configure(layout);
    try {
        environment_.settings.setText(SettingKeys::destination, root.string());
    } catch (const BaseError&) {
        // Fire-and-forget, as every settings write.
    }
    settings_.destination = root.string();

    // Nothing of the previous folder's copy speaks for this one: the page
    // starts from "not started" until this folder's engine reports.
    setExportStatus(ExportEngine::Status{});
    // An engine may report far faster than the window draws: the reports
    // waiting for the window's thread are folded into the newest one, and a
    // finish among them is still acted on.
    struct WaitingReports {
        std::mutex mutex;
        std::optional<ExportEngine::Status> newest; // guarded by mutex
        int finishes = 0;                           // guarded by mutex
    };
    auto waiting = std::make_shared<WaitingReports>();
    engine_ = environment_.services.makeExportEngine(ExportEngine::Configuration{
        .layout = layout,
        .catalog = catalog,
        .library = environment_.photoLibrary,
        .files = environment_.files,
        .identifiers = environment_.identifiers,
        .clock = environment_.wallClock,
        .metadataLibraryURL = detailsLibrary(),
        .onStatus =
            [receiver = receiver_, model = QPointer<AppModel>(this), generation,
             waiting](const ExportEngine::Status& status) {
                {
                    const std::lock_guard lock(waiting->mutex);
                    const bool posted = waiting->newest.has_value();
                    waiting->newest = status;
                    if (status.phase == ExportEngine::Status::Phase::finished) ++waiting->finishes;
                    if (posted) return;
                }
                receiver->post([model, generation, waiting] {
                    ExportEngine::Status newest;
                    int finishes = 0;
                    {
                        const std::lock_guard lock(waiting->mutex);
                        newest = std::move(*waiting->newest);
                        waiting->newest.reset();
                        finishes = std::exchange(waiting->finishes, 0);
                    }
                    if (!model || model->libraryGeneration_ != generation) return;
                    model->setExportStatus(std::move(newest));
                    // Each run that finished has its after-backup step.
                    for (int i = 0; i < finishes && model; ++i) model->backupFinished();
                });
            },
        // Read through a private copy on this computer, as the drive backups
        // read theirs, never from the backup location.
        .photosDetails =
            [details = PhotosDatabaseDetailsService::Environment{environment_.files, environment_.identifiers,
                                                                 environment_.wallClock, *environment_.spaceProvider},
             staging = environment_.appFolder / "staging",
             space = environment_.spaceProvider](const std::filesystem::path& database) {
                return std::shared_ptr<PhotosDetailsProvider>(PhotosDatabaseDetailsService::forDatabase(
                    details, database, staging, PhotoKitBackupSource::detailsRefreshInterval,
                    PhotoKitBackupSource::detailsFreeBytes));
            },
    });
    intelligence_ = environment_.services.makeIntelligence(layout, catalog, nullptr, analysisReports(generation));
    refresh();
    receiver_->post([this] { applyServerSetting(); });
    scheduleAutoBackup();
}

// ---- actions ----------------------------------------------------------------------

void AppModel::refresh() {
    if (storage_) storage_->refresh();
    countLibrary();
    if (!catalog_) {
        setStats(std::nullopt);
        setPairedDevices({});
        setYearCounts({});
        return;
    }
    {
        const std::lock_guard guard(catalogReads_->lock);
        catalogReads_->catalog = catalog_;
        if (std::exchange(catalogReads_->queued, true)) return;
    }
    // The figures scan the whole library and queue behind any long catalog
    // operation of a running backup, so they are never read on the window's
    // thread.
    worker_->enqueue([reads = catalogReads_, receiver = receiver_, model = QPointer<AppModel>(this)](std::stop_token) {
        std::shared_ptr<Catalog> catalog;
        {
            const std::lock_guard guard(reads->lock);
            catalog = std::move(reads->catalog);
            reads->queued = false;
        }
        std::optional<LibraryStats> stats;
        std::vector<Catalog::Device> devices;
        std::vector<YearCount> years;
        try {
            stats = catalog->stats();
        } catch (const std::exception&) {
        }
        try {
            devices = catalog->devices();
        } catch (const std::exception&) {
        }
        try {
            years = catalog->yearCounts();
        } catch (const std::exception&) {
        }
        receiver->post([model, catalog = std::move(catalog), stats = std::move(stats), devices = std::move(devices),
                        years = std::move(years)]() mutable {
            if (!model || model->catalog_ != catalog) return;
            model->setStats(std::move(stats));
            model->setPairedDevices(std::move(devices));
            model->setYearCounts(std::move(years));
        });
    });
}

void AppModel::countLibrary() {
    if (!storage_ || !hub_) return;
    const BootClock::time_point now = environment_.bootClock.now();
    const bool due = totalsStale_ || !totalsCountedAt_ ||
                     now - *totalsCountedAt_ >= std::chrono::duration<double>(kTotalsRecountSeconds);
    if (!due || totalsQueued_->exchange(true)) return;
    totalsStale_ = false;
    totalsCountedAt_ = now;
    // Every item and its files are listed, and the catalog asked about each:
    // never on the window's thread.
    worker_->enqueue([&library = environment_.photoLibrary, catalog = hub_->catalogHandle(),
                      libraryID = hub_->sourceLibraryID(), queued = totalsQueued_, receiver = receiver_,
                      model = QPointer<AppModel>(this)](std::stop_token stop) {
        queued->store(false);
        std::optional<LibraryTotals> totals;
        try {
            totals = LibraryTotals::count(library, catalog.get(), libraryID, stop);
        } catch (const std::exception&) {
            // An unreadable library or catalog keeps the last count; the next
            // refresh tries again.
            receiver->post([model] {
                if (model) model->totalsStale_ = true;
            });
            return;
        }
        receiver->post([model, catalog, totals] {
            if (model && model->catalog_ == catalog) model->setLibraryTotals(totals);
        });
    });
}

bool AppModel::isOnboarded() const {
    if (!storage_) return destination_.has_value() && photosAuthorized_;
    if (!photosAuthorized_) return false;
    if (!storage_->statuses().empty()) return true;
    if (!storage_->statusesKnown() || storage_->legacyCheckPending()) return true;
    const auto& legacy = storage_->legacyImport();
    return legacy && legacy->running;
}

void AppModel::requestPhotosAccessIfAlreadyGranted() {
    // The folder library answers under its change lock, which a long scan
    // holds: the read waits on a worker, never on the window.
    worker_->enqueue([&library = environment_.photoLibrary, receiver = receiver_,
                      model = QPointer<AppModel>(this)](std::stop_token) {
        photos::AuthorizationStatus status = photos::AuthorizationStatus::notDetermined;
        try {
            status = library.authorizationStatus();
        } catch (const std::exception&) {
            return;
        }
        if (status != photos::AuthorizationStatus::authorized) return;
        receiver->post([model] {
            if (model) model->setPhotosAuthorized(true);
        });
    });
}

void AppModel::addFirstDestination(const std::filesystem::path& folder) {
    if (storage_) {
        storage_->hub().addDestination(folder, NativeStorageController::suggestedName(folder, *environment_.volumeInfo));
        storage_->refresh();
        setSection(Section::backup);
        return;
    }
    openLibrary(folder);
    startBackup();
}

void AppModel::startBackup() {
    if (storage_) {
        storage_->backUpNow(QLocale::system().name().toStdString());
        return;
    }
    receiver_->post([this] {
        if (engine_) engine_->start();
    });
}

void AppModel::pauseBackup() {
    if (storage_) {
        storage_->pause();
        return;
    }
    receiver_->post([this] {
        if (engine_) engine_->pause();
    });
}

void AppModel::retryFailed() {
    receiver_->post([this] {
        if (!engine_) return;
        try {
            engine_->retryFailedNow();
        } catch (const std::exception&) {
            // The engine reports its own state through its status.
        }
    });
}

void AppModel::analyzeNow() { receiver_->post([this] { startAnalysis(); }); }

void AppModel::indexForLocalAI() {
    if (storage_) {
        if (replicaThumbnails_) localAI_->index(hub_->catalogHandle(), LibraryLayout(hub_->directory()));
        return;
    }
    if (catalog_ && layout_) localAI_->index(catalog_, *layout_);
}

Intelligence::StatusCallback AppModel::analysisReports(std::uint64_t generation) {
    return [receiver = receiver_, model = QPointer<AppModel>(this), generation](const AnalysisStatus& status) {
        receiver->post([model, generation, status] {
            if (model && model->libraryGeneration_ == generation) model->setAiStatus(status);
        });
    };
}

void AppModel::startAnalysis() {
    if (!intelligence_) return;
    // A run under way would take no new start: one more follows it, for
    // what it did not select (a backup's new items, a place look-up turned on).
    if (aiStatus_.running) analysisWanted_ = true;
    intelligence_->setLlm(llm());
    intelligence_->setLookUpPlaces(settings_.lookUpPlaces);
    intelligence_->start();
}

std::optional<LocalLLM> AppModel::llm() const {
    if (!settings_.llmEnabled) return std::nullopt;
    const QUrl url(QString::fromStdString(settings_.llmBaseURL), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return std::nullopt;
    return LocalLLM{settings_.llmBaseURL, settings_.llmModel};
}

void AppModel::backupFinished() {
    refresh();
    indexForLocalAI();
    receiver_->post([this] { startAnalysis(); });
}

void AppModel::scheduleAutoBackup() {
    autoBackupTimer_ = std::make_unique<QTimer>();
    autoBackupTimer_->setInterval(kAutoBackupTimerMilliseconds);
    connect(autoBackupTimer_.get(), &QTimer::timeout, this, &AppModel::autoBackupTick);
    autoBackupTimer_->start();
}

void AppModel::photoLibraryRescanned() {
    if (!storage_) return;
    totalsStale_ = true;
    countLibrary();
}

void AppModel::storageTick() {
    if (storage_) storage_->refresh();
}

void AppModel::autoBackupTick() {
    if (storage_ || !settings_.autoBackup || !photosAuthorized_) return;
    startBackup();
}

// ---- item files ------------------------------------------------------------------------

ItemFiles AppModel::itemFiles() const {
    return ItemFiles(access_, storage_ ? &storage_->hub() : nullptr, catalog_, layout_,
                     [model = QPointer<AppModel>(const_cast<AppModel*>(this))] {
                         if (model) model->refresh();
                     },
                     replicaThumbnails_, folderThumbnails_,
                     {environment_.photoLibraryFolder, environment_.photoLibraryFile});
}

std::optional<std::filesystem::path> AppModel::thumbnailURL(const std::string& id, ThumbnailSize size) const {
    return itemFiles().thumbnailURL(id, size);
}

std::optional<std::filesystem::path> AppModel::fileURL(const AssetRecord& asset,
                                                       const std::optional<ResourceFile>& resource) const {
    return itemFiles().fileURL(asset, resource);
}

void AppModel::setAside(const std::vector<std::string>& assetIDs) { itemFiles().setAside(assetIDs); }

// ---- phone serving and pairing -------------------------------------------------------

QString AppModel::computerName() { return computerName(QSysInfo::machineHostName()); }

QString AppModel::computerName(const QString& hostName) {
    return hostName.isEmpty() ? onScreen(kFallbackComputerName) : hostName;
}

void AppModel::applyServerSetting() {
    const auto onPaired = [receiver = receiver_, model = QPointer<AppModel>(this)](const std::string& deviceName) {
        receiver->post([model, deviceName] {
            if (model) model->pairedWith(deviceName);
        });
    };
    if (storage_) {
        if (settings_.serveToPhone) {
            StorageHub& hub = storage_->hub();
            LibraryServer library{
                .layout = LibraryLayout(hub.directory()),
                .catalog = hub.catalogHandle(),
                .serverID = serverID().toStdString(),
                .serverName = computerName().toStdString(),
                .thumbnails = replicaThumbnails_,
                .pairing = &server_->pairing(),
                .archiveSourceLibraryID = hub.sourceLibraryID(),
                .onPaired = onPaired,
                .storageSummaries = [&hub, access = access_, memo = storage_->summaryMemo()] {
                    return NativeStorageController::summaries(hub, access, *memo);
                },
                .semanticSearch = nullptr,
                .files = &environment_.files,
                .identifiers = &environment_.identifiers,
                .folders = &environment_.folders,
                .clock = &environment_.wallClock,
            };
            server_->start(library, computerName().toStdString(), library.serverID, true,
                           environment_.phoneServerPort);
        } else {
            stopServing();
        }
    } else {
        if (!layout_ || !catalog_) return;
        if (settings_.serveToPhone) {
            server_->start(*layout_, catalog_, serverID().toStdString(), computerName().toStdString(), onPaired);
        } else {
            stopServing();
        }
    }
    serverStateChanged();
}

// Serving off closes the open invite too: a code on screen must not pair
// once the user has turned serving off. (A restart keeps it.)
void AppModel::stopServing() {
    server_->stop();
    server_->pairing().set(nullptr);
    setCurrentInvite(nullptr);
}

void AppModel::serverStateChanged() {
    setServerRunning(server_->isRunning());
    const std::optional<std::string> problem = server_->lastError();
    setServerProblem(problem ? std::optional<QString>(QString::fromStdString(*problem)) : std::nullopt);
}

void AppModel::pairedWith(const std::string& deviceName) {
    setLastPairedDeviceName(QString::fromStdString(deviceName));
    setCurrentInvite(nullptr);
    refresh();
}

void AppModel::beginPairing() {
    setCurrentInvite(server_->newInvite(serverID().toStdString(), computerName().toStdString()));
    const std::optional<std::string> problem = server_->lastError();
    setServerProblem(problem ? std::optional<QString>(QString::fromStdString(*problem)) : std::nullopt);
    setLastPairedDeviceName(std::nullopt);
}

void AppModel::unpair(const std::string& deviceID) {
    if (catalog_) {
        try {
            catalog_->removeDevice(deviceID);
        } catch (const std::exception& error) {
            setServerProblem(QString::fromStdString(error.what()));
        }
    }
    refresh();
}

void AppModel::cancelPairing() {
    server_->pairing().set(nullptr);
    setCurrentInvite(nullptr);
}

} // namespace pelorin
