/*
 * Fills the table of factories through which the rest of the program obtains its services. One set
 * is complete in itself, and the set for the running program starts from it and replaces the
 * server host and the analysis, so a change to any other factory affects both. The factories
 * capture nothing; whatever a service needs arrives as an argument or is created with the service.
 */
#include "App/Services/AppServices.h"

#include "App/Services/AnalysisIntelligence.h"
#include "App/Services/ICloudCleanupController.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "App/Services/LibraryServerHost.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <unistd.h>

namespace pelorin {

namespace {

/// The system services a host of the running program works with, made
/// before it and gone after it.
struct SystemServerServices {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    FolderBookmarks folders;
    std::unique_ptr<ServiceAdvertiser> advertiser = makeAvahiServiceAdvertiser(LibraryServerHost::systemLog);
};

// The services are a base class, not members, because bases are built in the order listed: they
// exist before the LibraryServerHost constructor receives references to them, and they are
// destroyed after it. Swapping the two bases would leave those references pointing at objects not
// yet built.
class SystemServerHost final : private SystemServerServices, public LibraryServerHost {
public:
    SystemServerHost(const std::filesystem::path& identityDirectory, AppServices::FolderThumbnails folderThumbnails)
        : LibraryServerHost(identityDirectory, environment(*this, std::move(folderThumbnails))) {}

private:
    static std::string computerName() {
        // The buffer starts zeroed and the call is given one byte less than its size, so the name
        // stays terminated even if it is cut short at 255 characters. A failed call yields an
        // empty name.
        char name[256] = {};
        return ::gethostname(name, sizeof name - 1) == 0 ? std::string(name) : std::string();
    }
    // Apart from the computer name and the thumbnail function, the fields are bound to the objects
    // in the services base, so the environment must not be used beyond the host's lifetime.
    static Environment environment(SystemServerServices& services, AppServices::FolderThumbnails folderThumbnails) {
        return Environment{
            .files = services.files,
            .identifiers = services.identifiers,
            .folders = services.folders,
            .clock = services.clock,
            .advertiser = *services.advertiser,
            .computerName = computerName(),
            .folderThumbnails = std::move(folderThumbnails),
        };
    }
};

} // namespace

AppServices AppServices::system() {
    // Starting from the full set keeps every factory filled; calling an empty std::function would
    // throw.
    AppServices services = placeholders();
    services.makeServerHost = [](const std::filesystem::path& identityDirectory,
                                 FolderThumbnails folderThumbnails) -> std::unique_ptr<ServerHost> {
        // The identity folder and thumbnail function are supplied per call, so each host gets its
        // own file system, clock, bookmarks and advertiser.
        return std::make_unique<SystemServerHost>(identityDirectory, std::move(folderThumbnails));
    };
    services.makeIntelligence = [](const LibraryLayout& layout, std::shared_ptr<Catalog> catalog,
                                   std::shared_ptr<ThumbnailProvider> storedCopies,
                                   Intelligence::StatusCallback onStatus) -> std::unique_ptr<Intelligence> {
        return std::make_unique<AnalysisIntelligence>(layout, std::move(catalog), std::move(storedCopies),
                                                      std::move(onStatus));
    };
    return services;
}

AppServices AppServices::placeholders() {
    // Designated initialisers must follow the order in which the struct declares its members, so a
    // new factory belongs at the matching place here.
    return AppServices{
        .makeServerHost = [](const std::filesystem::path&,
                             FolderThumbnails) { return std::make_unique<UnavailableServerHost>(); },
        .makeCleanupController =
            [](CleanupController::Setup setup) { return std::make_unique<ICloudCleanupController>(std::move(setup)); },
        .makeExportEngine =
            [](ExportEngine::Configuration configuration) {
                return std::make_unique<FolderCopyEngine>(std::move(configuration));
            },
        .makeIntelligence =
            [](const LibraryLayout&, std::shared_ptr<Catalog>, std::shared_ptr<ThumbnailProvider>,
               Intelligence::StatusCallback onStatus) {
                return std::make_unique<UnavailableIntelligence>(std::move(onStatus));
            },
        .makeLocalAI =
            [](SettingsStore& defaults) {
                return std::make_unique<LocalAIController>(defaults, LocalAIController::Environment::system());
            },
        .makeReplicaThumbnailer =
            [](StorageHub& hub) -> std::shared_ptr<ThumbnailProvider> {
            return std::make_shared<ReplicaThumbnailer>(hub);
        },
        .makeFolderThumbnailer =
            [](const LibraryLayout& layout, FileSystem& files,
               IdentifierSource& identifiers) -> std::shared_ptr<ThumbnailProvider> {
            return std::make_shared<Thumbnailer>(layout, files, identifiers);
        },
    };
}

} // namespace pelorin
