// The fixture library as the cleanup's and restore's target: an in-memory
// Recently Deleted area, recorded requests and scripted deletion outcomes.

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "Platform/Files/FileSystemError.h"

namespace pelorin {

namespace {

// Tested by path through the file layer: anything unreadable counts as missing.
bool fixtureFileExists(FileSystem& files, const std::filesystem::path& path) {
    // An empty path, or one ending in a separator such as "a/b/", has no file name to look up. A
    // bare name such as "a.jpg" passes, but its parent path is empty, so "." is opened in its
    // place.
    if (path.empty() || !path.has_filename()) return false;
    try {
        const FileDescriptor folder = files.openFolder(path.parent_path().empty() ? "." : path.parent_path());
        return files.statAt(folder.get(), path.filename().string()).has_value();
    } catch (const FileSystemError&) {
        return false;
    }
}

} // namespace

// Kinds are kept apart from the records, so one may be set for an id the library doesn't hold.
// liveState reports userLibrary for an id with no entry here.
void FixturePhotoSource::setSourceKind(const std::string& id, AssetSourceKind kind) {
    std::lock_guard lock(mutex_);
    sourceKinds_[id] = kind;
}

// Only refusals are stored, so an id never passed here counts as deletable in liveState.
void FixturePhotoSource::setCanDelete(const std::string& id, bool canDelete) {
    std::lock_guard lock(mutex_);
    if (canDelete) undeletable_.erase(id);
    else undeletable_.insert(id);
}

void FixturePhotoSource::setDeleteBehavior(DeleteBehavior behavior) {
    std::lock_guard lock(mutex_);
    deleteBehavior_ = std::move(behavior);
}

void FixturePhotoSource::recoverFromRecentlyDeleted(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto it = recentlyDeleted_.find(id);
    if (it == recentlyDeleted_.end()) return;
    // The record is moved out before the erase, which destroys the map node `it` points to. A
    // record already in the library under the same id is replaced.
    byID_.insert_or_assign(id, std::move(it->second));
    recentlyDeleted_.erase(it);
}

void FixturePhotoSource::recoverFromRecentlyDeletedAll() {
    std::lock_guard lock(mutex_);
    for (auto& [id, record] : recentlyDeleted_) byID_.insert_or_assign(id, std::move(record));
    recentlyDeleted_.clear();
}

std::map<std::string, AssetRecord> FixturePhotoSource::recentlyDeleted() const {
    std::lock_guard lock(mutex_);
    return recentlyDeleted_;
}

std::vector<std::vector<std::string>> FixturePhotoSource::deletionRequests() const {
    std::lock_guard lock(mutex_);
    return deletionRequests_;
}

std::vector<std::string> FixturePhotoSource::restoreRequests() const {
    std::lock_guard lock(mutex_);
    return restoreRequests_;
}

std::map<std::string, std::vector<ResourceRole>> FixturePhotoSource::restoredRoles() const {
    std::lock_guard lock(mutex_);
    return restoredRoles_;
}

// Ids no longer in the library are left out of the result rather than marked, so a caller
// recognises a deleted item by its absence.
std::map<std::string, LiveAssetState> FixturePhotoSource::liveState(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    throwIfUnavailable();
    std::map<std::string, LiveAssetState> states;
    for (const auto& id : ids) {
        const auto it = byID_.find(id);
        if (it == byID_.end()) continue;
        const auto kind = sourceKinds_.find(id);
        states[id] = LiveAssetState{it->second, kind == sourceKinds_.end() ? AssetSourceKind::userLibrary : kind->second,
                                    !undeletable_.contains(id)};
    }
    return states;
}

std::set<std::string> FixturePhotoSource::burstMembers(const std::string& burstIdentifier) {
    std::lock_guard lock(mutex_);
    std::set<std::string> members;
    for (const auto& [id, record] : byID_)
        if (record.burstIdentifier == burstIdentifier) members.insert(id);
    return members;
}

// With both dates given, this covers from <= date < until; if either is missing, it returns the
// undated items instead. Both helpers lock mutex_ themselves, so it isn't held here.
std::set<std::string> FixturePhotoSource::libraryIDs(std::optional<Date> from, std::optional<Date> until) {
    const auto found = from && until ? records(*from, *until) : undatedRecords();
    std::set<std::string> ids;
    for (const auto& record : found) ids.insert(record.id);
    return ids;
}

// The request is recorded before the scripted outcome applies, so a declined deletion still shows
// in deletionRequests, while an unavailable source throws first and records nothing. With ids A
// and B and a `keep` behavior holding B, A moves, B stays and no error is thrown.
void FixturePhotoSource::moveToRecentlyDeleted(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    throwIfUnavailable();
    deletionRequests_.push_back(ids);
    if (deleteBehavior_.kind == DeleteBehavior::Kind::userCancels)
        throw NativeStorageError::sourceUnavailable(std::string(userDeclinedSentence));
    for (const auto& id : ids) {
        if (deleteBehavior_.kind == DeleteBehavior::Kind::keep && deleteBehavior_.kept.contains(id)) continue;
        const auto it = byID_.find(id);
        // Skips unknown ids, and also the second mention of a repeated id, since the first one has
        // already left byID_.
        if (it == byID_.end()) continue;
        recentlyDeleted_.insert_or_assign(id, std::move(it->second));
        byID_.erase(it);
    }
    // Thrown only after the loop, so the caller sees an error although the items have already
    // moved.
    if (deleteBehavior_.kind == DeleteBehavior::Kind::failAfterDeleting)
        throw NativeStorageError::sourceUnavailable(std::string(deletionFailedSentence));
}

// The files are checked before the key, so a repeated call still needs all its files present. An
// empty resource list passes the file check but fails for want of an original.
std::string FixturePhotoSource::restore(const RestoreRequest& request) {
    const bool hasOriginal = std::any_of(request.resources.begin(), request.resources.end(),
                                         [](const RestoreResource& r) { return r.role == ResourceRole::original; });
    const bool filesExist = std::all_of(request.resources.begin(), request.resources.end(),
                                        [&](const RestoreResource& r) { return fixtureFileExists(files_, r.file); });
    if (!hasOriginal || !filesExist)
        throw NativeStorageError::sourceUnavailable(std::string(restoreNeedsOriginalSentence));
    // A repeat with a known key returns the earlier id and records no new request. restoredItem
    // locks mutex_ itself, so this runs before the lock below.
    if (auto made = restoredItem(request.restoreKey)) return *made;
    AssetRecord record = request.record;
    record.id = "RESTORED-" + UUID::newFrom(identifiers_).uuidString() + "/L0/001";
    for (ResourceFile& resource : record.resources) {
        resource.relativePath.reset();
        resource.byteSize.reset();
        resource.sha256.reset();
        resource.embeddedMetadata.reset();
    }
    std::vector<ResourceRole> roles;
    for (const auto& r : request.resources) roles.push_back(r.role);
    std::lock_guard lock(mutex_);
    // The id is copied first because the next line moves the record away.
    const std::string id = record.id;
    byID_.insert_or_assign(id, std::move(record));
    restoreRequests_.push_back(request.originalAssetID);
    // A later restore of the same original overwrites its roles, while restoreRequests_ gains an
    // entry each time.
    restoredRoles_[request.originalAssetID] = std::move(roles);
    // An empty key is not remembered; otherwise restores without a key would be taken for repeats
    // of one another.
    if (!request.restoreKey.empty()) restoredByKey_[request.restoreKey] = id;
    return id;
}

// A key counts only while its item is in the library. Once the item is in Recently Deleted, this
// returns nothing and restore makes a new item.
std::optional<std::string> FixturePhotoSource::restoredItem(const std::string& restoreKey) {
    std::lock_guard lock(mutex_);
    const auto made = restoredByKey_.find(restoreKey);
    if (made == restoredByKey_.end() || !byID_.contains(made->second)) return std::nullopt;
    return made->second;
}

} // namespace pelorin
