#include "App/Services/AppServices.h"

#include "App/Services/ICloudCleanupController.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"

namespace pelorin {

AppServices AppServices::placeholders() {
    return AppServices{
        .makeServerHost = [](const std::filesystem::path&) { return std::make_unique<UnavailableServerHost>(); },
        .makeCleanupController =
            [](CleanupController::Setup setup) { return std::make_unique<ICloudCleanupController>(std::move(setup)); },
        .makeExportEngine =
            [](ExportEngine::Configuration configuration) {
                return std::make_unique<FolderCopyEngine>(std::move(configuration));
            },
        .makeIntelligence =
            [](const LibraryLayout&, std::shared_ptr<Catalog>, Intelligence::StatusCallback onStatus) {
                return std::make_unique<UnavailableIntelligence>(std::move(onStatus));
            },
        .makeLocalAI = [](SettingsStore&) { return std::make_unique<UnavailableLocalAIController>(); },
        .makeReplicaThumbnailer =
            [](StorageHub&) -> std::shared_ptr<ThumbnailProvider> {
            return std::make_shared<UnavailableThumbnailProvider>();
        },
        .makeFolderThumbnailer =
            [](const LibraryLayout& layout, FileSystem& files,
               IdentifierSource& identifiers) -> std::shared_ptr<ThumbnailProvider> {
            return std::make_shared<Thumbnailer>(layout, files, identifiers);
        },
    };
}

} // namespace pelorin
