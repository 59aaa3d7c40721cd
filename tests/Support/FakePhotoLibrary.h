#pragma once
// An in-memory photo library for tests of the layers above the platform. A
// test fills it with items, resources (bytes in memory, optionally cloud-only),
// albums and folders, scripts how changes and requests behave, and inspects
// what was asked of it.
//
// Thread-safety: every member takes the one internal mutex; callbacks
// (progress, data) are called without it. Tests change the scripted state
// through `edit`, which runs under the mutex.

#include "Platform/Photos/PhotoLibrary.h"

#include <map>
#include <mutex>

namespace pelorin::photos {

class FakePhotoLibrary : public PhotoLibrary {
public:
    struct Resource {
        PhotoAssetResource resource;
        std::string bytes;
        bool cloudOnly = false;
    };
    struct Item {
        PhotoAsset asset;
        std::vector<Resource> resources;
    };
    struct Collection {
        PhotoCollection collection;
        /// Identifier of the folder that holds it; empty at the top level.
        std::string parent;
        /// Items of an album, in album order.
        std::vector<std::string> members;
    };
    enum class DeleteBehavior { deleteAll, userDeclines, fail };

    struct State {
        AuthorizationStatus status = AuthorizationStatus::authorized;
        /// What a request turns "not determined" into.
        AuthorizationStatus requestAnswer = AuthorizationStatus::authorized;
        std::vector<Item> items;
        std::vector<Collection> collections;
        std::vector<Item> recentlyDeleted;
        DeleteBehavior deleteBehavior = DeleteBehavior::deleteAll;
        /// When set, the next data request or write fails with it (once).
        std::optional<PhotoLibraryError> nextDataFailure;
        std::vector<std::vector<std::string>> deletionRequests;
        std::vector<AssetCreationRequest> creationRequests;
        size_t dataRequests = 0;
        /// Types accepted by `supportsAssetResourceTypes`; empty accepts all.
        std::vector<int> supportedTypes;
        int nextCreatedNumber = 1;
    };

    FakePhotoLibrary() = default;

    /// Runs `change` on the state under the mutex.
    template <class F>
    auto edit(F&& change) {
        std::lock_guard lock(mutex_);
        return change(state_);
    }
    /// A copy of the state.
    State snapshot() const;

    /// Adds an item with its resources (their item identifiers are filled in).
    void addItem(const PhotoAsset& asset, std::vector<Resource> resources);

    AuthorizationStatus authorizationStatus() override;
    AuthorizationStatus requestAuthorization() override;
    std::vector<PhotoAsset> fetchAssets(const FetchOptions& options) override;
    std::vector<PhotoAsset> fetchAssets(MediaType mediaType, const FetchOptions& options) override;
    std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers,
                                        const FetchOptions& options) override;
    std::vector<PhotoAsset> fetchBurstAssets(const std::string& burstIdentifier,
                                             const FetchOptions& options) override;
    std::vector<PhotoAsset> fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                    const FetchOptions& options) override;
    std::vector<PhotoCollection> fetchAlbums() override;
    std::vector<PhotoCollection> fetchTopLevelUserCollections() override;
    std::vector<PhotoCollection> fetchCollectionsInFolder(const std::string& folderIdentifier) override;
    std::vector<PhotoCollection> fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) override;
    std::vector<PhotoAssetResource> resources(const std::string& assetLocalIdentifier) override;
    void writeData(const PhotoAssetResource& resource, const std::filesystem::path& file,
                   const ResourceRequestOptions& options, std::stop_token stop = {}) override;
    void requestData(const PhotoAssetResource& resource, const ResourceRequestOptions& options,
                     const std::function<bool(std::span<const uint8_t>)>& onData,
                     std::stop_token stop = {}) override;
    void deleteAssets(const std::vector<std::string>& localIdentifiers) override;
    std::string createAsset(const AssetCreationRequest& request) override;
    bool supportsAssetResourceTypes(const std::vector<int>& types) override;

private:
    /// The bytes of a resource after the scripted checks; called under the mutex.
    std::string takeBytes(const PhotoAssetResource& resource, const ResourceRequestOptions& options);
    mutable std::mutex mutex_;
    State state_;
};

} // namespace pelorin::photos
