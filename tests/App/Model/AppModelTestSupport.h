#pragma once
// A whole environment for the central state on temporary folders: the app
// folder, a settings file, the fake photo library, scripted volumes, and
// fake services that record what the model asks of them and report back
// from other threads like the real ones will.

#include "App/Model/AppModel.h"

#include "FakePhotoLibrary.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "QtTestSupport.h"
#include "TestSupport.h"


#include <chrono>
#include <functional>
#include <mutex>
#include <span>
#include <thread>

namespace pelorin::test {

struct FakeServerHost final : ServerHost {
    struct Start {
        bool native = false;
        std::string name;
        std::string serverID;
        std::optional<LibraryServer> server;
    };
    PairingState state;
    bool running = false;
    std::optional<std::string> error;
    /// What the next start records as its failure (none: it starts).
    std::optional<std::string> failNextStart;
    std::vector<Start> starts;
    int stops = 0;
    std::function<void(const std::string&)> onPaired;
    std::function<void()> stateChange;
    /// The invite `newInvite` makes; none fails with `error`.
    bool canMakeInvites = true;

    PairingState& pairing() override { return state; }
    bool isRunning() const override { return running; }
    std::optional<std::string> lastError() const override { return error; }
    void start(const LibraryServer& server, const std::string& name, const std::string& serverID, bool,
               int) override {
        starts.push_back({true, name, serverID, server});
        onPaired = server.onPaired;
        started();
    }
    void start(const LibraryLayout&, std::shared_ptr<Catalog>, const std::string& serverID, const std::string& name,
               std::function<void(const std::string&)> paired) override {
        starts.push_back({false, name, serverID, std::nullopt});
        onPaired = std::move(paired);
        started();
    }
    void stop() override {
        ++stops;
        running = false;
    }
    std::shared_ptr<const PairingInvite> newInvite(const std::string& serverID, const std::string&) override {
        if (!canMakeInvites) {
            error = "Couldn't create this Mac's encryption identity: no key";
            return nullptr;
        }
        auto invite = std::make_shared<const PairingInvite>(
            PairingInvite{serverID, "invite for " + serverID, {}, "secret", Date(600), std::nullopt});
        state.set(invite);
        return invite;
    }
    void setStateChangeHandler(std::function<void()> handler) override { stateChange = std::move(handler); }

    /// The server task ends with an error, reported from another thread.
    void die(const std::string& reason) {
        running = false;
        error = ServerHost::kStoppedFailure + reason;
        std::thread([handler = stateChange] {
            if (handler) handler();
        }).join();
    }

private:
    void started() {
        running = !failNextStart;
        if (failNextStart) error = *failNextStart;
        failNextStart.reset();
    }
};

/// Counts calls; `report` sends a status from another thread, as the engine
/// does from its worker.
struct FakeExportEngine final : ExportEngine {
    FakeExportEngine(Configuration c, std::vector<std::string>& log, std::size_t number)
        : configuration(std::move(c)), log_(log), name_("engine " + std::to_string(number)) {}
    ~FakeExportEngine() override { log_.push_back(name_ + " dropped"); }
    Configuration configuration;
    int startCalls = 0;
    int pauseCalls = 0;
    int retryCalls = 0;
    bool failRetry = false;
    std::vector<std::optional<std::filesystem::path>> metadataURLs;

    void start() override { ++startCalls; }
    void pause() override {
        ++pauseCalls;
        log_.push_back(name_ + " paused");
        ExportEngine::Status paused;
        paused.phase = ExportEngine::Status::Phase::paused;
        report(paused);
    }
    void retryFailedNow() override {
        ++retryCalls;
        if (failRetry) throw BaseError("catalog is gone");
    }
    void setMetadataLibraryURL(std::optional<std::filesystem::path> url) override { metadataURLs.push_back(url); }
    void report(const ExportEngine::Status& status) {
        std::thread([callback = configuration.onStatus, status] { callback(status); }).join();
    }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

struct FakeIntelligence final : Intelligence {
    explicit FakeIntelligence(StatusCallback callback) : onStatus(std::move(callback)) {}
    StatusCallback onStatus;
    std::optional<LocalLLM> llm;
    bool lookUpPlaces = false;
    int startCalls = 0;
    void setLlm(std::optional<LocalLLM> value) override { llm = std::move(value); }
    void setLookUpPlaces(bool value) override { lookUpPlaces = value; }
    void start() override { ++startCalls; }
    void report(const AnalysisStatus& status) {
        std::thread([callback = onStatus, status] { callback(status); }).join();
    }
};

struct FakeLocalAI final : LocalAIController {
    explicit FakeLocalAI(SettingsStore& defaults) : LocalAIController(defaults, {}) {}
    std::vector<std::filesystem::path> configured;
    int indexCalls = 0;
    void configure(const LibraryLayout& layout, std::shared_ptr<ThumbnailProvider>) override {
        configured.push_back(layout.root());
    }
    void index(std::shared_ptr<Catalog>, const LibraryLayout&) override { ++indexCalls; }
};

struct FakeCleanupController final : CleanupController {
    explicit FakeCleanupController(Setup s) : setup(std::move(s)) {}
    Setup setup;
    bool isAvailable() const override { return setup.available && setup.target; }
    void refresh() override {}
};

/// Every service the model made, newest last; owned by the model.
struct MadeServices {
    FakeServerHost* server = nullptr;
    FakeLocalAI* localAI = nullptr;
    std::vector<FakeExportEngine*> engines;
    std::vector<FakeIntelligence*> analyses;
    std::vector<FakeCleanupController*> cleanups;
    std::filesystem::path identityDirectory;
    /// The folder-copy thumbnails the model handed the host.
    AppServices::FolderThumbnails folderThumbnails;
    /// What happened to the engines, in order.
    std::vector<std::string> log;
};

inline AppServices fakeServices(MadeServices& made) {
    return AppServices{
        .makeServerHost =
            [&made](const std::filesystem::path& identity, AppServices::FolderThumbnails folderThumbnails) {
                auto host = std::make_unique<FakeServerHost>();
                made.server = host.get();
                made.identityDirectory = identity;
                made.folderThumbnails = std::move(folderThumbnails);
                return host;
            },
        .makeCleanupController =
            [&made](CleanupController::Setup setup) {
                auto controller = std::make_unique<FakeCleanupController>(std::move(setup));
                made.cleanups.push_back(controller.get());
                return controller;
            },
        .makeExportEngine =
            [&made](ExportEngine::Configuration configuration) {
                auto engine =
                    std::make_unique<FakeExportEngine>(std::move(configuration), made.log, made.engines.size() + 1);
                made.engines.push_back(engine.get());
                return engine;
            },
        .makeIntelligence =
            [&made](const LibraryLayout&, std::shared_ptr<Catalog>, std::shared_ptr<ThumbnailProvider>,
                    Intelligence::StatusCallback onStatus) {
                auto analysis = std::make_unique<FakeIntelligence>(std::move(onStatus));
                made.analyses.push_back(analysis.get());
                return analysis;
            },
        .makeLocalAI =
            [&made](SettingsStore& defaults) {
                auto ai = std::make_unique<FakeLocalAI>(defaults);
                made.localAI = ai.get();
                return ai;
            },
    };
}

} // namespace pelorin::test

#include "ArchiveTestSupport.h"

namespace pelorin::test {

/// A photo library whose resource writes take a while, so a backup lasts long
/// enough to be paused in the middle.
class SlowPhotoLibrary final : public photos::FakePhotoLibrary {
public:
    /// How long each download of a resource's bytes takes, however it is
    /// read: backups stream them, exports write them to a file.
    std::chrono::milliseconds delay{0};
    /// When set, called on the reading thread as each request for a
    /// resource's bytes begins (backups read them so). Set it before
    /// anything reads the library.
    std::function<void(const photos::PhotoAssetResource&, const photos::ResourceRequestOptions&)> beforeRequest;
    void requestData(const photos::PhotoAssetResource& resource, const photos::ResourceRequestOptions& options,
                     const std::function<bool(std::span<const uint8_t>)>& onData, std::stop_token stop = {}) override {
        if (beforeRequest) beforeRequest(resource, options);
        // A probe of whether the bytes are here is not a download.
        if (options.networkAccessAllowed) std::this_thread::sleep_for(delay);
        FakePhotoLibrary::requestData(resource, options, onData, stop);
    }
    void writeData(const photos::PhotoAssetResource& resource, const std::filesystem::path& file,
                   const photos::ResourceRequestOptions& options, std::stop_token stop = {}) override {
        std::this_thread::sleep_for(delay);
        FakePhotoLibrary::writeData(resource, file, options, stop);
    }
};

/// One program's worth of environment on temporary folders: the app folder
/// lies on the fake volume "A" (so destinations there resolve through the
/// fake bookmarks), beside a settings file and a drive folder.
struct TestApp {
    FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    std::filesystem::path home = volumes.mountPoint("A") / "home";
    std::filesystem::path appFolder = home / ".local/share/Pelorin Photos";
    std::filesystem::path settingsFile = home / ".config/Pelorin Photos/settings.json";
    std::filesystem::path drive = volumes.mountPoint("A") / "Photo Drive";
    std::shared_ptr<ScriptedVolumeInfo> volumeInfo = std::make_shared<ScriptedVolumeInfo>();
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    ScriptedWallClock wallClock;
    SystemBootClock bootClock;
    SlowPhotoLibrary photos;
    MadeServices made;
    std::vector<std::unique_ptr<SettingsStore>> stores; ///< one per launch, outliving its model
    FileSystem* files = &systemFiles();
    /// Replaces the fake local AI controller when set.
    std::function<std::unique_ptr<LocalAIController>(SettingsStore&)> makeLocalAI;
    /// Replaces the fake analysis when set.
    decltype(AppServices::makeIntelligence) makeIntelligence;
    /// Replaces the fake folder-copy engine when set.
    decltype(AppServices::makeExportEngine) makeExportEngine;

    TestApp() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(drive);
        constexpr std::int64_t terabyte = std::int64_t(1) << 40;
        volumeInfo->set(volumes.mountPoint("A"), VolumeFacts{.name = "Archive", .totalBytes = terabyte,
                                                             .availableBytes = terabyte / 2, .isInternal = false});
        space->set(drive, ScriptedVolumeSpace::Volume::free(terabyte));
        space->set(home, ScriptedVolumeSpace::Volume::free(terabyte));
    }

    SettingsStore& newStore() {
        stores.push_back(std::make_unique<SettingsStore>(*files, systemIdentifiers(), settingsFile));
        return *stores.back();
    }
    AppEnvironment environment(SettingsStore& settings) {
        AppServices services = fakeServices(made);
        if (makeLocalAI) services.makeLocalAI = makeLocalAI;
        if (makeIntelligence) services.makeIntelligence = makeIntelligence;
        if (makeExportEngine) services.makeExportEngine = makeExportEngine;
        return AppEnvironment{
            .files = *files,
            .settings = settings,
            .wallClock = wallClock,
            .bootClock = bootClock,
            .identifiers = systemIdentifiers(),
            .appFolder = appFolder,
            .folders = folders,
            .photoLibrary = photos,
            .spaceProvider = space,
            .volumeInfo = volumeInfo,
            .services = std::move(services),
            .launchArguments = {"pelorin"},
            .watchedVolumes = std::vector<WatchedVolume>{{"This Mac", home}},
            .photoLibraryFolder = home / "Pictures",
        };
    }
    /// A model over the settings file as it is now (a launch), not started.
    std::unique_ptr<AppModel> makeModel() { return std::make_unique<AppModel>(environment(newStore())); }
    /// A launch: the model made and started.
    std::unique_ptr<AppModel> launch() {
        auto model = makeModel();
        model->start();
        return model;
    }
};

} // namespace pelorin::test
