/*
 * Answers the photo library interface from one in-memory state that a test fills and scripts.
 * Fetches copy assets out of the state, narrow them and pass the rest through applyFetchOptions.
 * Both ways of reading a resource go through takeBytes, which applies the scripted failure and the
 * cloud check under the mutex, and then deliver the bytes with the mutex released. Deletions and
 * creations log the request first and then change the items, so a test can inspect even a request
 * that was refused.
 */
#include "FakePhotoLibrary.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <unistd.h>

namespace pelorin::photos {

namespace {

std::vector<PhotoAsset> assetsOf(const std::vector<FakePhotoLibrary::Item>& items) {
    std::vector<PhotoAsset> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.asset);
    return out;
}

} // namespace

// Copies the whole state, resource bytes included, so the caller can work on it without the mutex.
// It takes the mutex itself and must not be called by a method that already holds it.
FakePhotoLibrary::State FakePhotoLibrary::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void FakePhotoLibrary::addItem(const PhotoAsset& asset, std::vector<Resource> resources) {
    std::lock_guard lock(mutex_);
    // takeBytes finds the item through this identifier, so it must match the asset whatever the
    // test passed in.
    for (auto& r : resources) r.resource.assetLocalIdentifier = asset.localIdentifier;
    state_.items.push_back(Item{asset, std::move(resources)});
}

AuthorizationStatus FakePhotoLibrary::authorizationStatus() {
    std::lock_guard lock(mutex_);
    return state_.status;
}

AuthorizationStatus FakePhotoLibrary::requestAuthorization() {
    std::lock_guard lock(mutex_);
    // The scripted answer applies once: after it has replaced notDetermined, later requests return
    // the settled status without change.
    if (state_.status == AuthorizationStatus::notDetermined) state_.status = state_.requestAnswer;
    return state_.status;
}

std::vector<PhotoAsset> FakePhotoLibrary::fetchAssets(const FetchOptions& options) {
    std::lock_guard lock(mutex_);
    return applyFetchOptions(assetsOf(state_.items), options);
}

std::vector<PhotoAsset> FakePhotoLibrary::fetchAssets(MediaType mediaType, const FetchOptions& options) {
    // The filter works on a snapshot, so no lock may be held here; snapshot() locks the same
    // non-recursive mutex.
    auto all = assetsOf(snapshot().items);
    std::erase_if(all, [&](const PhotoAsset& a) { return a.mediaType != mediaType; });
    return applyFetchOptions(std::move(all), options);
}

std::vector<PhotoAsset> FakePhotoLibrary::fetchAssets(const std::vector<std::string>& localIdentifiers,
                                                      const FetchOptions& options) {
    // The set only decides membership. Matches enter applyFetchOptions in library order, not in
    // the order asked for; a repeated identifier does not repeat its asset, and an unknown one
    // adds nothing.
    std::set<std::string> wanted(localIdentifiers.begin(), localIdentifiers.end());
    auto all = assetsOf(snapshot().items);
    std::erase_if(all, [&](const PhotoAsset& a) { return !wanted.contains(a.localIdentifier); });
    return applyFetchOptions(std::move(all), options);
}

std::vector<PhotoAsset> FakePhotoLibrary::fetchBurstAssets(const std::string& burstIdentifier,
                                                           const FetchOptions& options) {
    auto all = assetsOf(snapshot().items);
    std::erase_if(all, [&](const PhotoAsset& a) { return a.burstIdentifier != burstIdentifier; });
    return applyFetchOptions(std::move(all), options, false);
}

std::vector<PhotoAsset> FakePhotoLibrary::fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                                  const FetchOptions& options) {
    // One snapshot serves both the collections and the items, so an edit from another thread
    // cannot put them out of step halfway.
    const State s = snapshot();
    std::vector<PhotoAsset> out;
    for (const auto& c : s.collections) {
        if (c.collection.localIdentifier != collectionIdentifier) continue;
        // Walking the members on the outside keeps album order: members C, A over a library A, B,
        // C give C, A. A member whose item has been deleted is passed over, since deleteAssets
        // leaves the member lists as they are.
        for (const auto& id : c.members)
            for (const auto& item : s.items)
                if (item.asset.localIdentifier == id) out.push_back(item.asset);
    }
    return applyFetchOptions(std::move(out), options);
}

std::vector<PhotoCollection> FakePhotoLibrary::fetchAlbums() {
    std::lock_guard lock(mutex_);
    std::vector<PhotoCollection> out;
    for (const auto& c : state_.collections)
        if (c.collection.kind == PhotoCollection::Kind::album) out.push_back(c.collection);
    return out;
}

std::vector<PhotoCollection> FakePhotoLibrary::fetchTopLevelUserCollections() {
    return fetchCollectionsInFolder("");
}

std::vector<PhotoCollection> FakePhotoLibrary::fetchCollectionsInFolder(const std::string& folderIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<PhotoCollection> out;
    for (const auto& c : state_.collections)
        if (c.parent == folderIdentifier) out.push_back(c.collection);
    return out;
}

std::vector<PhotoCollection> FakePhotoLibrary::fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    std::vector<PhotoCollection> out;
    // Albums come in the order of the state, whatever the order of the ids. A folder is left out
    // even if its identifier was asked for.
    for (const auto& c : state_.collections)
        if (c.collection.kind == PhotoCollection::Kind::album &&
            std::find(ids.begin(), ids.end(), c.collection.localIdentifier) != ids.end())
            out.push_back(c.collection);
    return out;
}

std::vector<PhotoAssetResource> FakePhotoLibrary::resources(const std::string& assetLocalIdentifier) {
    std::lock_guard lock(mutex_);
    std::vector<PhotoAssetResource> out;
    for (const auto& item : state_.items)
        if (item.asset.localIdentifier == assetLocalIdentifier)
            for (const auto& r : item.resources) out.push_back(r.resource);
    return out;
}

std::string FakePhotoLibrary::takeBytes(const PhotoAssetResource& resource, const ResourceRequestOptions& options) {
    // Counted before any check, so requests that fail are included in the number.
    ++state_.dataRequests;
    if (state_.nextDataFailure) {
        // The failure is copied out before the reset destroys it. Clearing it lets the next
        // request succeed, which is what a test of retries needs.
        PhotoLibraryError failure = *state_.nextDataFailure;
        state_.nextDataFailure.reset();
        throw failure;
    }
    for (const auto& item : state_.items) {
        if (item.asset.localIdentifier != resource.assetLocalIdentifier) continue;
        for (const auto& r : item.resources) {
            // A resource is identified by type and file name together within its item; if two
            // share both, the first one answers.
            if (r.resource.type != resource.type || r.resource.originalFilename != resource.originalFilename) continue;
            // The bytes are refused without network access even though they are in memory. The
            // same request passes once the options allow the network.
            if (r.cloudOnly && !options.networkAccessAllowed)
                throw PhotoLibraryError(PhotoLibraryError::Code::networkAccessRequired,
                                        "Network access is required to get this resource.");
            return r.bytes;
        }
    }
    throw PhotoLibraryError(PhotoLibraryError::Code::notFound, "The resource is not in the library.");
}

void FakePhotoLibrary::writeData(const PhotoAssetResource& resource, const std::filesystem::path& file,
                                 const ResourceRequestOptions& options, std::stop_token stop) {
    std::string bytes;
    {
        // The mutex covers only the copying of the bytes. The file work and the progress callback
        // run without it, so the callback may call this library again.
        std::lock_guard lock(mutex_);
        bytes = takeBytes(resource, options);
    }
    // The one point where a stop is noticed. It comes before the file is opened, so a cancelled
    // write leaves nothing on disk, but the request has already been counted and a scripted
    // failure used up.
    if (stop.stop_requested()) throw PhotoLibraryError(PhotoLibraryError::Code::userCancelled, "Cancelled.");
    // O_EXCL makes an existing file an error instead of replacing it, and O_NOFOLLOW refuses a
    // symbolic link as the last part of the path.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once because later library calls may change errno. EEXIST gets its own code so
        // that a caller can tell a taken name from a failing disk.
        const int e = errno;
        throw PhotoLibraryError(e == EEXIST ? PhotoLibraryError::Code::fileExists : PhotoLibraryError::Code::fileSystem,
                                "The file could not be written.", e);
    }
    size_t done = 0;
    // write may take fewer bytes than offered. With 10 bytes and a first result of 4, the next
    // round starts at offset 4 with 6 left. Empty bytes skip the loop and leave an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // errno is kept before close and unlink, which may overwrite it. The partly written
            // file is removed, so a retry does not meet fileExists.
            const int e = errno;
            ::close(fd);
            ::unlink(file.c_str());
            throw PhotoLibraryError(PhotoLibraryError::Code::fileSystem, "The file could not be written.", e);
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    // Progress is reported once, at the end, and not after a failure.
    if (options.progress) options.progress(1.0);
}

void FakePhotoLibrary::requestData(const PhotoAssetResource& resource, const ResourceRequestOptions& options,
                                   const std::function<bool(std::span<const uint8_t>)>& onData,
                                   std::stop_token stop) {
    std::string bytes;
    {
        std::lock_guard lock(mutex_);
        bytes = takeBytes(resource, options);
    }
    // The bytes arrive in a single call, which also happens with an empty span for an empty
    // resource. A stop seen beforehand skips the callback, and a false answer from it ends in the
    // same userCancelled error.
    if (stop.stop_requested() ||
        !onData(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
        throw PhotoLibraryError(PhotoLibraryError::Code::userCancelled, "The request was cancelled.");
    if (options.progress) options.progress(1.0);
}

void FakePhotoLibrary::deleteAssets(const std::vector<std::string>& localIdentifiers) {
    std::lock_guard lock(mutex_);
    // Logged before the scripted outcome, so declined and failed deletions also appear in
    // deletionRequests.
    state_.deletionRequests.push_back(localIdentifiers);
    switch (state_.deleteBehavior) {
    case DeleteBehavior::userDeclines:
        throw PhotoLibraryError(PhotoLibraryError::Code::userCancelled, "The user declined the change.");
    case DeleteBehavior::fail:
        throw PhotoLibraryError(PhotoLibraryError::Code::changeFailed, "The change could not be made.");
    case DeleteBehavior::deleteAll:
        break;
    }
    // Looks for each id before moving anything, so one unknown item leaves the library unchanged.
    for (const auto& id : localIdentifiers)
        if (std::none_of(state_.items.begin(), state_.items.end(),
                         [&](const Item& i) { return i.asset.localIdentifier == id; }))
            throw PhotoLibraryError(PhotoLibraryError::Code::notFound, "An item is no longer in the library.");
    std::set<std::string> gone(localIdentifiers.begin(), localIdentifiers.end());
    // The partition keeps the order within both groups. Deleting B and D from A, B, C, D gives A,
    // C, B, D with `moved` at B; the tail from there is appended to recentlyDeleted and then cut
    // off.
    auto moved = std::stable_partition(state_.items.begin(), state_.items.end(),
                                       [&](const Item& i) { return !gone.contains(i.asset.localIdentifier); });
    state_.recentlyDeleted.insert(state_.recentlyDeleted.end(), moved, state_.items.end());
    state_.items.erase(moved, state_.items.end());
}

std::string FakePhotoLibrary::createAsset(const AssetCreationRequest& request) {
    std::lock_guard lock(mutex_);
    state_.creationRequests.push_back(request);
    char id[64];
    // The counter is part of the state, so a test can set it through edit. From its starting value
    // of 1 the first identifier is FAKE-CREATED-0001/L0/001.
    std::snprintf(id, sizeof id, "FAKE-CREATED-%04d/L0/001", state_.nextCreatedNumber++);
    Item item;
    item.asset.localIdentifier = id;
    // Only the first resource decides the kind: a photo followed by its video is an image, and so
    // is a request without resources.
    item.asset.mediaType = !request.resources.empty() && request.resources[0].type == ResourceType::video
                               ? MediaType::video
                               : MediaType::image;
    item.asset.creationDate = request.creationDate;
    item.asset.location = request.location;
    item.asset.isFavorite = request.isFavorite;
    item.asset.isHidden = request.isHidden;
    // Only the description of each resource is taken over; the files named by the request are not
    // read here.
    for (const auto& r : request.resources)
        item.resources.push_back(Resource{PhotoAssetResource{id, r.type, r.originalFilename,
                                                             r.uniformTypeIdentifier.value_or(""), std::nullopt},
                                          "", false});
    state_.items.push_back(std::move(item));
    // The new item goes to the end of each named album. An identifier that matches no collection
    // is ignored and the item is still created.
    for (auto& c : state_.collections)
        if (std::find(request.albumIdentifiers.begin(), request.albumIdentifiers.end(),
                      c.collection.localIdentifier) != request.albumIdentifiers.end())
            c.members.push_back(id);
    return id;
}

bool FakePhotoLibrary::supportsAssetResourceTypes(const std::vector<int>& types) {
    std::lock_guard lock(mutex_);
    if (state_.supportedTypes.empty()) return true;
    // One unlisted type makes the whole answer false.
    return std::all_of(types.begin(), types.end(), [&](int t) {
        return std::find(state_.supportedTypes.begin(), state_.supportedTypes.end(), t) !=
               state_.supportedTypes.end();
    });
}

} // namespace pelorin::photos
