#pragma once
// The program's one central state object: the selected section, the status
// figures the screens show, the user's behaviour settings and the storage
// mode's objects. Screens read it and are told of every change through one
// NOTIFY signal per property.
//
// Change notification: a setter compares first and emits only when the new
// value differs (value equality; object identity for the catalog and the
// pairing invite). The settings properties (`llmEnabled`, `llmProvider`,
// `llmBaseURL`, `llmModel`, `lookUpPlaces`, `serveToPhone`, `autoBackup`)
// write all seven to the settings store on every assignment, an unchanged
// value included; `sourcePhotosLibraryPath` writes (or removes) its own key
// on every assignment. Without a chosen library the backups read the details
// of the photo library folder itself: its index is the photo database. Writes are fire-and-forget: a failed write is dropped
// here, the value stays in the store's memory and the next write carries it.
// Construction reads the settings and writes nothing.
//
// Start-up in two steps: construction reads the settings and makes the
// long-lived services (phone-server host, local AI); `start()` then opens
// native storage (the hub in the app folder, its storage and cleanup
// controllers, the storage timer) and adopts an older folder backup named by
// the "destination" setting. AppLaunch does both; a test or screen that only
// needs folder-copy mode may skip `start()`.
//
// Storage mode: native while `storage()` is set, folder-copy otherwise. Every
// action decides the mode at the moment it runs.
//
// Thread-safety: confined to the thread that made it (the Qt main thread),
// which must run an event loop; work done elsewhere (engine, analysis, server,
// the photo-library authorization read) reaches it only through queued calls
// that are dropped once the model is gone. The environment's objects must
// outlive the model. The model owns its hub, controllers and services.

#include "App/Controllers/BackgroundQueue.h"
#include "App/Controllers/NativeStorageController.h"
#include "App/Controllers/QueuedReceiver.h"
#include "App/Model/AppEnvironment.h"
#include "App/Model/AppSettings.h"
#include "App/Model/ItemFiles.h"
#include "App/Model/LibraryTotals.h"
#include "App/Services/AnalysisStatus.h"
#include "App/Services/Intelligence.h"
#include "PelorinCatalog/FolderCopy/ExportEngine.h"
#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Layout/LibraryLayout.h"
#include "PelorinCore/Records/LibraryStats.h"
#include "PelorinCore/Records/YearCount.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pelorin {

class PhotoKitBackupSource;
class PhotoKitCleanupTarget;
class StorageHub;

class AppModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(Section section READ section WRITE setSection NOTIFY sectionChanged)
    Q_PROPERTY(bool photosAuthorized READ photosAuthorized WRITE setPhotosAuthorized NOTIFY photosAuthorizedChanged)
    Q_PROPERTY(bool serverRunning READ serverRunning WRITE setServerRunning NOTIFY serverRunningChanged)
    Q_PROPERTY(bool showingHowBackupWorks READ showingHowBackupWorks WRITE setShowingHowBackupWorks
                   NOTIFY showingHowBackupWorksChanged)
    Q_PROPERTY(bool llmEnabled READ llmEnabled WRITE setLlmEnabled NOTIFY llmEnabledChanged)
    Q_PROPERTY(QString llmBaseURL READ llmBaseURL WRITE setLlmBaseURL NOTIFY llmBaseURLChanged)
    Q_PROPERTY(QString llmModel READ llmModel WRITE setLlmModel NOTIFY llmModelChanged)
    Q_PROPERTY(bool lookUpPlaces READ lookUpPlaces WRITE setLookUpPlaces NOTIFY lookUpPlacesChanged)
    Q_PROPERTY(bool serveToPhone READ serveToPhone WRITE setServeToPhone NOTIFY serveToPhoneChanged)
    Q_PROPERTY(bool autoBackup READ autoBackup WRITE setAutoBackup NOTIFY autoBackupChanged)

public:
    /// The sidebar sections, in their order.
    enum class Section { backup, cleanup, library, events, places, people, duplicates, search, ai, phone, settings };
    Q_ENUM(Section)

    static constexpr std::array<Section, 11> kAllSections{
        Section::backup, Section::cleanup, Section::library, Section::events,
        Section::places, Section::people,  Section::duplicates, Section::search,
        Section::ai,     Section::phone,   Section::settings};
    /// The section's text value, which also identifies it ("backup", ...).
    static QString sectionId(Section section);
    static QString sectionTitle(Section section);
    /// The symbol name the sidebar shows for the section.
    static QString sectionSymbol(Section section);

    /// The hub folder's name in the app folder.
    static constexpr const char* kHubFolderName = "Library Hub";
    /// The server identity's folder in the app folder.
    static constexpr const char* kIdentityFolderName = "Transport";
    static constexpr const char* kHubFailurePrefix = "Couldn't open the Pelorin library index: ";
    static constexpr double kStoragePollSeconds = 15;
    static constexpr double kStorageStallSeconds = 1200;
    static constexpr int kStorageTimerMilliseconds = 8'000;
    static constexpr int kAutoBackupTimerMilliseconds = 3'600'000;
    /// The computer's name when the system gives none (reworded on screen).
    static constexpr const char* kFallbackComputerName = "My Mac";

    /// Every property at its initial value; the settings properties read
    /// from `environment.settings` (nothing is written). Makes the server host
    /// (identity folder: app folder + "Transport") and the local AI
    /// controller; starts nothing.
    explicit AppModel(const AppEnvironment& environment, QObject* parent = nullptr);
    /// Stops and waits for the workers of the storage controller, the engine
    /// and the analysis; drops every report still queued.
    ~AppModel() override;

    const AppEnvironment& environment() const { return environment_; }
    SettingsStore& settings() const { return environment_.settings; }
    const std::vector<std::string>& launchArguments() const { return environment_.launchArguments; }

    // ---- start-up and storage mode -------------------------------------------
    /// Opens native storage, then adopts the older backup named by the
    /// "destination" setting. Call once, right after construction. Never
    /// throws: a hub that cannot be opened becomes `startupError` and leaves
    /// the model in folder-copy mode with no folder open.
    void start();
    /// App folder + "Library Hub" (not created here).
    std::filesystem::path nativeHubDirectory() const;
    /// Opens (creating as needed) the folder library at `root` and switches the
    /// model to it: the old engine and analysis are paused and dropped first,
    /// new ones are made (not started), the "destination" setting written, the
    /// model refreshed, the server setting applied and the hourly timer
    /// replaced. Throws the file layer's error of making "Library" or the
    /// catalog's error; the model is then unchanged.
    void openLibrary(const std::filesystem::path& root);
    /// Native storage mode's controller; null in folder-copy mode.
    NativeStorageController* storage() const { return storage_.get(); }
    /// The iCloud cleanup controller made when native storage opened; null
    /// otherwise and after a fallback to folder-copy mode.
    CleanupController* cleanup() const { return cleanup_.get(); }
    /// The phone-server host; never replaced.
    ServerHost& server() const { return *server_; }
    LocalAIController& localAI() const { return *localAI_; }
    /// The folder-copy engine of the open folder library, and the analysis of
    /// the library the screens browse (either mode).
    ExportEngine* engine() const { return engine_.get(); }
    Intelligence* intelligence() const { return intelligence_.get(); }
    /// The 8-second storage timer (native mode) and the hourly automatic
    /// backup timer (after a folder library opened); null before.
    const QTimer* storageTimer() const { return storageTimer_.get(); }
    const QTimer* autoBackupTimer() const { return autoBackupTimer_.get(); }

    // ---- actions ---------------------------------------------------------------
    /// Reloads stats, paired phones and year counts from the catalog (none or
    /// empty when there is none or a read fails) and refreshes `storage`.
    /// Without a catalog the figures clear at once; otherwise they are read on
    /// a worker and set from a later event, unless the catalog changed meanwhile.
    void refresh();
    /// Native: photo access and a registered destination, or an adoption
    /// running; a registry not read yet, or whose read failed, and an older
    /// backup still being looked at count as onboarded rather than sending
    /// the user back. Folder-copy: a folder
    /// open and photo access.
    bool isOnboarded() const;
    /// Reads the photo library's authorization on a worker, never prompting;
    /// only full access sets `photosAuthorized` (never cleared here).
    void requestPhotosAccessIfAlreadyGranted();
    /// Native: registers `folder` under its suggested name, refreshes and
    /// shows the Backup section. Folder-copy: opens it and starts a backup.
    /// Throws the hub's or `openLibrary`'s error; nothing else happens then.
    void addFirstDestination(const std::filesystem::path& folder);
    void startBackup();
    void pauseBackup();
    /// Folder-copy only; the engine's error is dropped.
    void retryFailed();
    /// Hands the model's language model and place look-up to the analysis of
    /// the library the screens browse (a folder copy, or the drive backups'
    /// catalog) and starts it. Native mode also starts it at start-up and
    /// after every run; turning the place look-up on starts it in either mode.
    void analyzeNow();
    /// Asks the local AI controller to index the library the screens browse
    /// (the open folder copy, or the drive backups' catalog); nothing
    /// without one.
    void indexForLocalAI();
    /// The endpoint when `llmEnabled` and `llmBaseURL` is an absolute URL.
    std::optional<LocalLLM> llm() const;

    // ---- item files ------------------------------------------------------------
    /// The item-file operations over the current mode's storage, as it is
    /// now; hand it to a worker for the calls that may block.
    ItemFiles itemFiles() const;
    /// `ItemFiles::thumbnailURL` now; may block while the thumbnail is made.
    std::optional<std::filesystem::path> thumbnailURL(const std::string& id, ThumbnailSize size) const;
    std::optional<std::filesystem::path> fileURL(const AssetRecord& asset,
                                                 const std::optional<ResourceFile>& resource) const;
    /// Folder-copy mode only; refreshes the model afterwards.
    void setAside(const std::vector<std::string>& assetIDs);

    // ---- phone serving and pairing ---------------------------------------------
    /// Starts the server over the current mode's library when "serveToPhone"
    /// is on, stops it and closes the open invite otherwise, then mirrors its
    /// state. In folder-copy mode
    /// with no folder open it does nothing.
    void applyServerSetting();
    void beginPairing();
    void cancelPairing();
    /// Removes the paired phone from the open catalog and reloads the list.
    /// A failed removal goes to `serverProblem` (the phone stays listed);
    /// with no catalog open it only reloads.
    void unpair(const std::string& deviceID);
    /// The host name, or "this computer" when the system gives none.
    static QString computerName();
    static QString computerName(const QString& hostName);

    // ---- timers ------------------------------------------------------------------
    /// The storage timer's tick: refreshes `storage` when set.
    void storageTick();
    /// The hourly tick: starts a folder-copy backup when `autoBackup` is on
    /// and photo access granted.
    void autoBackupTick();
    /// The photo library was brought up to date with its folder: what is
    /// backed up is counted again.
    void photoLibraryRescanned();

    // ---- navigation and status ----------------------------------------------
    Section section() const { return section_; }
    void setSection(Section value);
    /// Root of the open folder library copy; none in native storage mode.
    const std::optional<std::filesystem::path>& destination() const { return destination_; }
    void setDestination(std::optional<std::filesystem::path> value);
    const std::optional<LibraryLayout>& layout() const { return layout_; }
    void setLayout(std::optional<LibraryLayout> value);
    /// The library the screens browse (shared with whoever opened it).
    const std::shared_ptr<Catalog>& catalog() const { return catalog_; }
    void setCatalog(std::shared_ptr<Catalog> value);
    bool photosAuthorized() const { return photosAuthorized_; }
    void setPhotosAuthorized(bool value);
    const ExportEngine::Status& exportStatus() const { return exportStatus_; }
    void setExportStatus(ExportEngine::Status value);
    const AnalysisStatus& aiStatus() const { return aiStatus_; }
    void setAiStatus(AnalysisStatus value);
    const std::optional<LibraryStats>& stats() const { return stats_; }
    void setStats(std::optional<LibraryStats> value);
    /// Native mode: what the photo library holds and how much of it has a
    /// verified copy; none until the first count arrives. `refresh()` counts
    /// again on the worker when a plan or a run changed, or after
    /// `kTotalsRecountSeconds`.
    const std::optional<LibraryTotals>& libraryTotals() const { return libraryTotals_; }
    void setLibraryTotals(std::optional<LibraryTotals> value);
    static constexpr double kTotalsRecountSeconds = 30;
    bool serverRunning() const { return serverRunning_; }
    void setServerRunning(bool value);
    const std::shared_ptr<const PairingInvite>& currentInvite() const { return currentInvite_; }
    void setCurrentInvite(std::shared_ptr<const PairingInvite> value);
    const std::vector<Catalog::Device>& pairedDevices() const { return pairedDevices_; }
    void setPairedDevices(std::vector<Catalog::Device> value);
    const std::optional<QString>& lastPairedDeviceName() const { return lastPairedDeviceName_; }
    void setLastPairedDeviceName(std::optional<QString> value);
    const std::vector<YearCount>& yearCounts() const { return yearCounts_; }
    void setYearCounts(std::vector<YearCount> value);
    bool showingHowBackupWorks() const { return showingHowBackupWorks_; }
    void setShowingHowBackupWorks(bool value);
    /// Whether "How backup works" was ever shown; marking it is a settings
    /// write like any other (fire-and-forget).
    bool hasSeenHowBackupWorks() const;
    void markHowBackupWorksSeen();
    const std::optional<QString>& serverProblem() const { return serverProblem_; }
    void setServerProblem(std::optional<QString> value);
    /// Shown by the folder-copy dashboard after an older backup could not be
    /// adopted.
    const std::optional<QString>& legacyFallbackMessage() const { return legacyFallbackMessage_; }
    void setLegacyFallbackMessage(std::optional<QString> value);
    /// Why the library hub could not be opened at start-up.
    const std::optional<QString>& startupError() const { return startupError_; }
    void setStartupError(std::optional<QString> value);

    // ---- settings ---------------------------------------------------------
    bool llmEnabled() const { return settings_.llmEnabled; }
    void setLlmEnabled(bool value);
    LLMProvider llmProvider() const { return settings_.llmProvider; }
    void setLlmProvider(LLMProvider value);
    QString llmBaseURL() const { return QString::fromStdString(settings_.llmBaseURL); }
    void setLlmBaseURL(const QString& value);
    QString llmModel() const { return QString::fromStdString(settings_.llmModel); }
    void setLlmModel(const QString& value);
    bool lookUpPlaces() const { return settings_.lookUpPlaces; }
    void setLookUpPlaces(bool value);
    bool serveToPhone() const { return settings_.serveToPhone; }
    void setServeToPhone(bool value);
    bool autoBackup() const { return settings_.autoBackup; }
    void setAutoBackup(bool value);
    /// File path of the photo library whose database is read for titles,
    /// captions, keywords and people; none removes the setting.
    std::optional<QString> sourcePhotosLibraryPath() const;
    void setSourcePhotosLibraryPath(const std::optional<QString>& value);

    /// This computer's server identifier: made and stored on the first read
    /// from a store without one, the same text on every later read.
    QString serverID();

Q_SIGNALS:
    void sectionChanged();
    void destinationChanged();
    void layoutChanged();
    void catalogChanged();
    void photosAuthorizedChanged();
    void exportStatusChanged();
    void aiStatusChanged();
    void statsChanged();
    void libraryTotalsChanged();
    void serverRunningChanged();
    void currentInviteChanged();
    void pairedDevicesChanged();
    void lastPairedDeviceNameChanged();
    void yearCountsChanged();
    void showingHowBackupWorksChanged();
    void serverProblemChanged();
    void legacyFallbackMessageChanged();
    void startupErrorChanged();
    void llmEnabledChanged();
    void llmProviderChanged();
    void llmBaseURLChanged();
    void llmModelChanged();
    void lookUpPlacesChanged();
    void serveToPhoneChanged();
    void autoBackupChanged();
    void sourcePhotosLibraryPathChanged();
    void storageChanged();
    void cleanupChanged();

private:
    void openNativeStorage();
    void adoptLegacyBackup(const std::filesystem::path& folder);
    void legacyAdoptionFailed(const QString& sentence);
    /// Ends native storage after a failed adoption on a hub without plans
    /// and opens the older backup's folder copy.
    void fallBackToFolderCopy(const QString& sentence);
    void makeCleanupController(const std::optional<std::filesystem::path>& realDirectory);
    /// Points a photo-library source at the chosen library's database.
    void pointAt(PhotoKitBackupSource& source, const std::optional<std::string>& library) const;
    /// The library whose details (titles, captions, keywords, people) go
    /// with every backup: the one the user chose, else the photo library
    /// the program backs up once its own index exists; none without either.
    /// Looks at the disk for the index.
    std::optional<std::string> detailsLibrary() const;
    void backupFinished();
    void startAnalysis();
    /// Hands the analysis made for library `generation` on to `aiStatus`.
    Intelligence::StatusCallback analysisReports(std::uint64_t generation);
    void scheduleAutoBackup();
    void pairedWith(const std::string& deviceName);
    void serverStateChanged();
    /// Stops the server and closes the open invite, on the host and here.
    void stopServing();
    /// Ends native storage mode (the adoption fallback); the controllers are
    /// destroyed from a later event, never inside their own calls.
    void dropNativeStorage();

    /// Counts the library on the worker when due (see `libraryTotals`).
    void countLibrary();

    /// Writes the seven behaviour settings; a failure is dropped.
    void save();

    AppEnvironment environment_;
    Section section_ = Section::backup;
    std::optional<std::filesystem::path> destination_;
    std::optional<LibraryLayout> layout_;
    std::shared_ptr<Catalog> catalog_;
    bool photosAuthorized_ = false;
    ExportEngine::Status exportStatus_;
    AnalysisStatus aiStatus_;
    std::optional<LibraryStats> stats_;
    std::optional<LibraryTotals> libraryTotals_;
    /// When the last count was asked for (boot clock), and what of the
    /// storage it saw: a change of either counts again at once.
    std::optional<BootClock::time_point> totalsCountedAt_;
    bool totalsStale_ = true;
    size_t totalsDestinations_ = 0;
    std::shared_ptr<std::atomic<bool>> totalsQueued_ = std::make_shared<std::atomic<bool>>(false);
    bool serverRunning_ = false;
    std::shared_ptr<const PairingInvite> currentInvite_;
    std::vector<Catalog::Device> pairedDevices_;
    std::optional<QString> lastPairedDeviceName_;
    std::vector<YearCount> yearCounts_;
    bool showingHowBackupWorks_ = false;
    std::optional<QString> serverProblem_;
    std::optional<QString> legacyFallbackMessage_;
    std::optional<QString> startupError_;
    /// The settings' stored values (`destination` is read at start-up for
    /// adopting an older backup and not kept as a property).
    AppSettings settings_;

    ArchiveRoot::Access access_;
    std::shared_ptr<QueuedReceiver> receiver_;
    std::unique_ptr<ServerHost> server_;
    std::unique_ptr<LocalAIController> localAI_;
    // Native storage mode, in the order they are made (destroyed in reverse).
    std::unique_ptr<StorageHub> hub_;
    std::unique_ptr<PhotoKitBackupSource> source_;
    std::unique_ptr<NativeStorageController> storage_;
    std::unique_ptr<PhotoKitBackupSource> cleanupSource_;
    std::unique_ptr<PhotoKitCleanupTarget> cleanupTarget_;
    std::unique_ptr<CleanupController> cleanup_;
    std::shared_ptr<ThumbnailProvider> replicaThumbnails_;
    /// Controllers of a native mode that ended, kept until a later event.
    std::unique_ptr<NativeStorageController> retiredStorage_;
    std::unique_ptr<CleanupController> retiredCleanup_;
    std::unique_ptr<QTimer> storageTimer_;
    // Folder-copy mode.
    std::unique_ptr<ExportEngine> engine_;
    std::unique_ptr<Intelligence> intelligence_;
    /// An analysis was asked for while one ran; it starts when that ends.
    bool analysisWanted_ = false;
    std::shared_ptr<ThumbnailProvider> folderThumbnails_;
    /// Counts folder libraries opened; reports of an engine or analysis made
    /// for an earlier one carry an older number and are dropped.
    std::uint64_t libraryGeneration_ = 0;
    std::unique_ptr<QTimer> autoBackupTimer_;
    /// The catalog the next queued figures read is to come from; a refresh
    /// asked while one waits on the worker joins it rather than queueing more.
    struct CatalogReads {
        std::mutex lock;
        std::shared_ptr<Catalog> catalog; // guarded by lock
        bool queued = false;              // guarded by lock
    };
    std::shared_ptr<CatalogReads> catalogReads_ = std::make_shared<CatalogReads>();
    /// Slow reads that must not hold the window: the authorization read and
    /// the catalog's figures, which wait behind any long catalog operation.
    std::unique_ptr<BackgroundQueue> worker_;
};

} // namespace pelorin
