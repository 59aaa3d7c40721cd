#pragma once
// How the central state gets the services of later subsystems: one factory
// per service, handed in with the environment. The program passes
// `AppServices::placeholders()` until the real services arrive; tests pass
// fakes that record what the model asks of them.
//
// A plain value of functions; each factory is called on the Qt main thread
// and must return a service (never null).

#include "App/Services/CleanupController.h"
#include "PelorinCatalog/FolderCopy/ExportEngine.h"
#include "App/Services/Intelligence.h"
#include "App/Services/LocalAIController.h"
#include "App/Services/ServerHost.h"
#include "App/Services/UnavailableThumbnailProvider.h"

#include <filesystem>
#include <functional>
#include <memory>

namespace pelorin {

class FileSystem;
class IdentifierSource;
class SettingsStore;
class StorageHub;

struct AppServices {
    /// The thumbnails a folder library's server answers with.
    using FolderThumbnails = std::function<std::shared_ptr<ThumbnailProvider>(const LibraryLayout& layout)>;

    /// The phone-server host, whose TLS identity lives in `identityDirectory`.
    /// Its folder-copy start serves the thumbnails of `folderThumbnails`,
    /// which the model makes through `makeFolderThumbnailer`.
    std::function<std::unique_ptr<ServerHost>(const std::filesystem::path& identityDirectory,
                                              FolderThumbnails folderThumbnails)>
        makeServerHost;
    std::function<std::unique_ptr<CleanupController>(CleanupController::Setup setup)> makeCleanupController;
    std::function<std::unique_ptr<ExportEngine>(ExportEngine::Configuration configuration)> makeExportEngine;
    /// The analysis of a folder library (`storedCopies` null: its pictures are
    /// read from the layout) or of the drive backups' catalog (`storedCopies`
    /// gives the pictures of their verified copies; `layout` is the hub's).
    std::function<std::unique_ptr<Intelligence>(const LibraryLayout& layout, std::shared_ptr<Catalog> catalog,
                                                std::shared_ptr<ThumbnailProvider> storedCopies,
                                                Intelligence::StatusCallback onStatus)>
        makeIntelligence;
    /// The local AI controller over the program's settings store, with the
    /// worker program found beside the executable.
    std::function<std::unique_ptr<LocalAIController>(SettingsStore& defaults)> makeLocalAI;
    /// Thumbnails from the stored copies of native storage mode (the hub
    /// outlives the provider).
    std::function<std::shared_ptr<ThumbnailProvider>(StorageHub& hub)> makeReplicaThumbnailer;
    /// Thumbnails of a folder library, written through `files` (both
    /// borrowed, outliving the provider).
    std::function<std::shared_ptr<ThumbnailProvider>(const LibraryLayout& layout, FileSystem& files,
                                                     IdentifierSource& identifiers)>
        makeFolderThumbnailer;

    /// The services of this version: the folder-copy engine, and for the
    /// services still to come a placeholder that says it is
    /// not available.
    static AppServices placeholders();
    /// The services of the running program: `placeholders()` with the real
    /// phone-server host (the system's files, clock and Avahi daemon) and the
    /// on-device analysis.
    static AppServices system();
};

} // namespace pelorin
