#include "App/Model/AppLaunch.h"

#include "App/Model/AppSettings.h"
#include "App/Services/AppFolders.h"
#include "App/Services/BatchConfirmation.h"
#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "FolderPhotoLibrary/Library/LibraryLocation.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Volumes/SystemVolumeInfo.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include <algorithm>

namespace pelorin {

namespace LaunchArguments {

bool contains(const std::vector<std::string>& arguments, std::string_view argument) {
    if (arguments.empty()) return false;
    return std::any_of(arguments.begin() + 1, arguments.end(),
                       [&](const std::string& given) { return given == argument; });
}

bool selectsThrowAwaySettings(const std::vector<std::string>& arguments) {
    return contains(arguments, photosSmokeTest) || contains(arguments, metadataSetupPreview) ||
           contains(arguments, aiStudioPreview);
}

bool selectsPreview(const std::vector<std::string>& arguments) {
    return contains(arguments, metadataSetupPreview) || contains(arguments, aiStudioPreview);
}

} // namespace LaunchArguments

namespace {

std::filesystem::path temporaryRoot(const EnvironmentLookup& environment) {
    if (const std::optional<std::string> value = environment("TMPDIR"); value && !value->empty() && (*value)[0] == '/')
        return *value;
    return "/tmp";
}

} // namespace

/// The system services every part of the program shares.
struct AppLaunch::System {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    SystemBootClock bootClock;
    FolderBookmarks folders;
    std::shared_ptr<const VolumeSpaceProvider> space = std::make_shared<SystemVolumeSpaceProvider>();
    std::shared_ptr<const VolumeInfoSource> volumes = std::make_shared<SystemVolumeInfo>();
};

AppLaunch::AppLaunch(Options options) : system_(std::make_unique<System>()) {
    if (options.spaceProvider) system_->space = options.spaceProvider;
    isTestLaunch_ = LaunchArguments::selectsThrowAwaySettings(options.arguments);
    std::filesystem::path appFolder;
    if (isTestLaunch_) {
        try {
            settings_ = SettingsStore::makeThrowAway(system_->files, system_->identifiers,
                                                     temporaryRoot(options.environment),
                                                     AppFolders::kThrowAwaySettingsPrefix);
        } catch (const std::exception&) {
            throw PrivateSettingsError();
        }
        appFolder = settings_->file().parent_path() / AppFolders::kFolderName;
    } else {
        settings_ = std::make_unique<SettingsStore>(system_->files, system_->identifiers,
                                                    AppFolders::settingsFile(options.environment));
        appFolder = AppFolders::appFolder(options.environment);
    }
    lock_.emplace(InstanceLock::acquire(system_->files, appFolder));

    const std::filesystem::path photos = LaunchArguments::selectsPreview(options.arguments)
                                             ? lock_->appFolder() / "Preview Library"
                                             : resolvePhotoLibraryRoot(settings_->text(SettingKeys::photoLibraryPath));
    (void)openOrMakeFolder(system_->files, photos, 0755);
    FolderPhotoLibrary::Options libraryOptions;
    libraryOptions.factsReader = std::move(options.photoFactsReader);
    libraryOptions.scanOnOpen = false; // the first scan is queued below
    // Each batch of a deletion waits for the user's answer on the cleanup screen.
    auto batchConfirmation = std::make_shared<BatchConfirmation>();
    libraryOptions.confirmDelete = [batchConfirmation](const std::vector<std::string>& ids) {
        return batchConfirmation->ask(ids);
    };
    photoLibrary_ = std::make_unique<FolderPhotoLibrary>(system_->files, photos, system_->wallClock,
                                                         system_->identifiers, std::move(libraryOptions));

    model_ = std::make_unique<AppModel>(AppEnvironment{
        .files = system_->files,
        .settings = *settings_,
        .wallClock = system_->wallClock,
        .bootClock = system_->bootClock,
        .identifiers = system_->identifiers,
        .appFolder = lock_->appFolder(),
        .folders = system_->folders,
        .photoLibrary = *photoLibrary_,
        .spaceProvider = system_->space,
        .volumeInfo = system_->volumes,
        .services = std::move(options.services),
        .launchArguments = std::move(options.arguments),
        .watchedVolumes = std::nullopt,
        .photoLibraryFolder = photoLibrary_->root(),
        .batchConfirmation = batchConfirmation,
        .photoLibraryFile =
            [library = photoLibrary_.get()](const std::string& id, const ResourceFile& resource) {
                std::optional<int> type;
                if (resource.photoKitResourceType) type = static_cast<int>(*resource.photoKitResourceType);
                return library->filePath(id, type, resource.originalFilename);
            },
        .refreshPhotoLibrary = [library = photoLibrary_.get()](std::stop_token stop) { library->rescan(stop); },
    });
    model_->start();

    rescanDone_ = std::make_shared<QueuedReceiver>(model_.get());
    rescanWorker_ = std::make_unique<BackgroundQueue>();
    rescanTimer_ = std::make_unique<QTimer>();
    rescanTimer_->setInterval(kLibraryRescanMilliseconds);
    QObject::connect(rescanTimer_.get(), &QTimer::timeout, [this] { rescanPhotoLibrary(); });
    rescanTimer_->start();
    rescanPhotoLibrary();
}

void AppLaunch::rescanPhotoLibrary() {
    if (rescanQueued_.exchange(true)) return;
    rescanWorker_->enqueue([library = photoLibrary_.get(), queued = &rescanQueued_, done = rescanDone_,
                            model = model_.get()](std::stop_token stop) {
        queued->store(false);
        try {
            // Quitting stops the scan of a large new library between two files.
            library->rescan(stop);
        } catch (const std::exception&) {
            // The folder may be briefly unreadable (a drive being remounted);
            // the library keeps what it knew.
            return;
        }
        // The counts of what is backed up follow the folder, also while the
        // window is closed. The call reaches the model on its own thread and
        // is dropped once the launch has let it go.
        done->post([model] { model->photoLibraryRescanned(); });
    });
}

AppLaunch::~AppLaunch() {
    // The model's workers (a run, a space check, a probe) may be waiting for
    // the library's first scan, and the model waits for them: stop the scan
    // first, which releases its readers, so quitting never waits for it.
    rescanTimer_.reset();
    rescanWorker_.reset();
    if (rescanDone_) rescanDone_->detach();
}

const std::filesystem::path& AppLaunch::photoLibraryFolder() const { return photoLibrary_->root(); }

} // namespace pelorin
