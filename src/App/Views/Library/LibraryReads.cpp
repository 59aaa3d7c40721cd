/*
 * Answers the library screens' reads by forwarding them to one ItemFiles value, taken from the
 * model at construction and used by every call. The catalog reads first test for a catalog and
 * give an empty page, list or optional without one, so a caller needs no test of its own; an
 * exception from the catalog passes through. Thumbnail, file and provenance reads go straight to
 * ItemFiles, and the offline question goes to the storage hub if there is one.
 */
#include "App/Views/Library/LibraryReads.h"

#include "App/Controllers/NativeStorageController.h"
#include "App/Model/AppModel.h"

namespace pelorin {

ModelLibraryReads::ModelLibraryReads(const AppModel& model) : files_(model.itemFiles()) {}

Page<AssetSummary> ModelLibraryReads::page(const Catalog::Filter& filter, const std::optional<std::string>& cursor,
                                           int limit) {
    if (!files_.catalog()) return {};
    return files_.catalog()->page(filter, cursor, limit);
}

// The cursor handed on is always nullopt, so a search starts at the first match each time and
// cannot be paged further through this call.
Page<AssetSummary> ModelLibraryReads::keywordPage(const std::string& query, int limit) {
    if (!files_.catalog()) return {};
    return files_.catalog()->keywordPage(query, std::nullopt, limit);
}

std::vector<PhotoEvent> ModelLibraryReads::events() {
    if (!files_.catalog()) return {};
    return files_.catalog()->events();
}

std::vector<PhotoCollection> ModelLibraryReads::places() {
    if (!files_.catalog()) return {};
    return files_.catalog()->places();
}

std::vector<PhotoCollection> ModelLibraryReads::people() {
    if (!files_.catalog()) return {};
    return files_.catalog()->tags("person");
}

std::optional<AssetRecord> ModelLibraryReads::asset(const std::string& id) {
    if (!files_.catalog()) return std::nullopt;
    return files_.catalog()->asset(id);
}

std::vector<AssetRecord> ModelLibraryReads::allAssets() {
    if (!files_.catalog()) return {};
    return files_.catalog()->allAssets(false);
}

void ModelLibraryReads::setAside(const std::vector<std::string>& ids) { files_.withoutRefresh().setAside(ids); }

std::vector<AssetStorageLocation> ModelLibraryReads::storageProvenance(const std::string& id) {
    return files_.storageProvenance(id);
}

std::optional<std::filesystem::path> ModelLibraryReads::thumbnail(const std::string& id, ThumbnailSize size) {
    return files_.thumbnailURL(id, size);
}

std::optional<ItemFiles::FileLocation> ModelLibraryReads::fileLocation(const AssetRecord& asset,
                                                                       const std::optional<ResourceFile>& resource) {
    return files_.fileLocation(asset, resource);
}

bool ModelLibraryReads::isOffline(const std::string& id, const std::set<UUID>& online) {
    // The hub is null outside native mode; the && then answers false before the pointer is
    // dereferenced.
    StorageHub* hub = files_.hub();
    return hub && NativeStorageController::isOffline(*hub, id, online);
}

} // namespace pelorin
