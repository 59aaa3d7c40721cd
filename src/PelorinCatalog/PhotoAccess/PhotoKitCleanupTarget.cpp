/*
 * Carries out cleanup and restore against the live photo library. Before a deletion it can report
 * the present state of items and compare their files with the copies made; the deletion itself
 * checks the items once more and is refused as a whole if one of them does not fit. A restore
 * builds one creation request from the backed-up files and the record, and its key lets
 * `restoredItem` look the result up later. Records are built through `source_`, so they use the
 * same album maps and details as a backup's.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitCleanupTarget.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Metadata/TypeIdentifiers.h"

namespace pelorin {

namespace {

// Takes the first match in the request's order and ignores later ones with the same role. The
// pointer leads into `request` and is valid only as long as that is.
const RestoreResource* firstWithRole(const RestoreRequest& request, ResourceRole role) {
    for (const RestoreResource& r : request.resources)
        if (r.role == role) return &r;
    return nullptr;
}

// A recognised type identifier decides, even against the record's kind: an image type makes this
// false for a record marked as video. The kind counts only when the identifier is missing or
// unknown.
bool primaryIsMovie(const RestoreResource& primary, const AssetRecord& record) {
    if (primary.uti)
        if (const auto type = TypeIdentifier::fromIdentifier(*primary.uti))
            return type->conforms(TypeIdentifier::movie);
    return record.kind == MediaKind::video;
}

// The metadata is free-form, so its shape is tested at each level and whatever does not fit is
// skipped, not reported. Memberships of [{"id": "A"}, {"title": "x"}, 7] give just "A".
std::vector<std::string> albumIdentifiers(const AssetRecord& record) {
    std::vector<std::string> ids;
    if (!record.photoKitMetadata) return ids;
    const auto* object = record.photoKitMetadata->objectValue();
    if (!object) return ids;
    const auto it = object->find("userAlbumMemberships");
    if (it == object->end() || !it->second.arrayValue()) return ids;
    for (const MetadataValue& album : *it->second.arrayValue()) {
        const auto* fields = album.objectValue();
        if (!fields) continue;
        const auto id = fields->find("id");
        if (id != fields->end() && id->second.stringValue()) ids.push_back(*id->second.stringValue());
    }
    return ids;
}

photos::ResourceCreation creation(int type, const RestoreResource& r) {
    photos::ResourceCreation c;
    c.type = type;
    c.file = r.file;
    c.originalFilename = r.originalFilename;
    c.uniformTypeIdentifier = r.uti;
    // The library must not take the file away; it still belongs to the caller after the import,
    // whether that succeeds or not.
    c.shouldMoveFile = false;
    return c;
}

} // namespace

// Compares the whole value, so anything that equals none of the three constants becomes `unknown`.
// `moveToRecentlyDeleted` tests the raw value itself and accepts just the user library.
AssetSourceKind PhotoKitCleanupTarget::sourceKind(uint64_t sourceType) {
    switch (sourceType) {
    case photos::SourceType::userLibrary:
        return AssetSourceKind::userLibrary;
    case photos::SourceType::cloudShared:
        return AssetSourceKind::cloudShared;
    case photos::SourceType::iTunesSynced:
        return AssetSourceKind::iTunesSynced;
    default:
        return AssetSourceKind::unknown;
    }
}

void PhotoKitCleanupTarget::requireAccess() {
    if (library_.authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw NativeStorageError::sourceUnavailable(accessSentence);
}

// Entries are made from what the library returns, so an id it does not return has no entry in the
// result, and no error is raised for it.
std::map<std::string, LiveAssetState> PhotoKitCleanupTarget::liveState(const std::vector<std::string>& ids) {
    requireAccess();
    std::map<std::string, LiveAssetState> result;
    if (ids.empty()) return result;
    // Fetched once for all batches. The maps come from the source's cache, so album changes show
    // up after `invalidateAlbumCache`.
    const auto maps = source_.albumMaps();
    static const std::vector<std::string> noTitles;
    // The end is clamped for the last batch: were the batch size 100, 250 ids would give 0 to 100,
    // 100 to 200 and 200 to 250.
    for (std::size_t start = 0; start < ids.size(); start += liveStateBatch) {
        const std::vector<std::string> batch(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                             ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + liveStateBatch)));
        // Has to come before the fetch, so that the records are built from refreshed items.
        library_.refreshItems(batch);
        const auto assets = library_.fetchAssets(batch, libraryItemQuery(std::nullopt));
        std::vector<AssetRecord> records;
        records.reserve(assets.size());
        for (const auto& asset : assets) {
            const auto titles = maps->titles.find(asset.localIdentifier);
            const auto details = maps->details.find(asset.localIdentifier);
            records.push_back(source_.items().record(
                asset, titles != maps->titles.end() ? titles->second : noTitles,
                details != maps->details.end() ? std::optional(details->second) : std::nullopt));
        }
        // One service call per batch. It keeps the order, so `records[i]` still belongs to
        // `assets[i]` in the loop below, which moves each record out.
        source_.attachDetails(records);
        for (std::size_t i = 0; i < assets.size(); ++i)
            result.insert_or_assign(assets[i].localIdentifier,
                                    LiveAssetState{std::move(records[i]), sourceKind(assets[i].sourceType), assets[i].canDelete});
    }
    return result;
}

std::set<std::string> PhotoKitCleanupTarget::burstMembers(const std::string& burstIdentifier) {
    requireAccess();
    std::set<std::string> ids;
    for (const auto& asset : library_.fetchBurstAssets(burstIdentifier, libraryItemQuery(std::nullopt))) ids.insert(asset.localIdentifier);
    return ids;
}

// A range needs both dates. If either is missing, the answer is the items without a creation date,
// not an open-ended range.
std::set<std::string> PhotoKitCleanupTarget::libraryIDs(std::optional<Date> from, std::optional<Date> until) {
    requireAccess();
    const auto predicate = from && until
                               ? photos::CreationDatePredicate::range(from->secondsSince1970, until->secondsSince1970)
                               : photos::CreationDatePredicate::isNil();
    std::set<std::string> ids;
    for (const auto& asset : library_.fetchAssets(libraryItemQuery(predicate))) ids.insert(asset.localIdentifier);
    return ids;
}

// All or nothing: the items are fetched again at the last moment, and a single one that has gone,
// cannot be deleted or is not from the user's own library stops the whole call before anything is
// deleted.
void PhotoKitCleanupTarget::moveToRecentlyDeleted(const std::vector<std::string>& ids) {
    requireAccess();
    if (ids.empty()) return;
    const auto assets = library_.fetchAssets(ids, libraryItemQuery(std::nullopt));
    std::set<std::string> fetched;
    bool deletable = true;
    for (const auto& asset : assets) {
        fetched.insert(asset.localIdentifier);
        deletable = deletable && asset.canDelete && asset.sourceType == photos::SourceType::userLibrary;
    }
    const std::set<std::string> asked(ids.begin(), ids.end());
    // The sets catch missing or unexpected items, the sizes catch repeated ids: asking for A twice
    // and getting one asset gives equal sets, but 1 != 2, so it is refused.
    if (fetched != asked || assets.size() != ids.size() || !deletable)
        throw NativeStorageError::sourceUnavailable(changedSentence);
    std::vector<std::string> batch;
    batch.reserve(assets.size());
    for (const auto& asset : assets) batch.push_back(asset.localIdentifier);
    // One call for the whole batch, so the items are not deleted one by one with a chance of
    // stopping halfway.
    library_.deleteAssets(batch);
}

// Reads every file of each item again and compares name, size and SHA-256 with the copies. An id
// missing from the result had no difference; an id in it maps to the reason.
std::map<std::string, std::string>
PhotoKitCleanupTarget::filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) {
    requireAccess();
    std::map<std::string, std::string> differing;
    for (const auto& [id, copied] : copies) {
        std::vector<CopiedFile> found;
        // The try covers one item. If the library cannot read it, the item counts as differing and
        // the loop goes on, so unread files are never taken for matching ones; other exceptions
        // end the call.
        try {
            for (const auto& resource : library_.resources(id)) {
                crypto::Sha256 hash;
                int64_t size = 0;
                // The bytes are hashed as they arrive, so a long video is not held in memory. Hash
                // and size start afresh for each resource.
                library_.requestData(resource, {}, [&](std::span<const uint8_t> bytes) {
                    hash.update(bytes);
                    size += static_cast<int64_t>(bytes.size());
                    return true;
                });
                found.push_back({resource.originalFilename, size, hash.finishHex()});
            }
        } catch (const photos::PhotoLibraryError& e) {
            differing.emplace(id, "its files couldn't be read (" + std::string(e.what()) + ")");
            continue;
        }
        if (auto why = differenceFromCopies(copied, found)) differing.emplace(id, std::move(*why));
    }
    return differing;
}

// Needs an original; paired video, alternate and edit are added if the request has them. The list
// `create.resources` also feeds the support check for the edit, so the unedited files have to be
// added before it.
std::string PhotoKitCleanupTarget::restore(const RestoreRequest& request) {
    requireAccess();
    const RestoreResource* primary = firstWithRole(request, ResourceRole::original);
    if (!primary) throw NativeStorageError::sourceUnavailable(noOriginalSentence);
    const bool movie = primaryIsMovie(*primary, request.record);
    namespace T = photos::ResourceType;

    photos::AssetCreationRequest create;
    create.resources.push_back(creation(movie ? T::video : T::photo, *primary));
    if (const auto* paired = firstWithRole(request, ResourceRole::pairedVideo))
        create.resources.push_back(creation(T::pairedVideo, *paired));
    if (const auto* alternate = firstWithRole(request, ResourceRole::alternate))
        create.resources.push_back(creation(T::alternatePhoto, *alternate));
    const auto* edited = firstWithRole(request, ResourceRole::edited);
    const auto* adjustment = firstWithRole(request, ResourceRole::adjustmentData);
    // An edit is a rendered file plus its adjustment data, and one without the other is left out.
    // If the library does not support the full combination, the item is restored unedited and no
    // error is raised.
    if (edited && adjustment) {
        std::vector<int> types;
        for (const auto& r : create.resources) types.push_back(r.type);
        types.push_back(movie ? T::fullSizeVideo : T::fullSizePhoto);
        types.push_back(T::adjustmentData);
        if (library_.supportsAssetResourceTypes(types)) {
            // The second to last type is the rendition pushed above. For a photo with a paired
            // video the list is photo, pairedVideo, fullSizePhoto, adjustmentData, and index 4 - 2
            // = 2 gives fullSizePhoto.
            create.resources.push_back(creation(types[types.size() - 2], *edited));
            create.resources.push_back(creation(T::adjustmentData, *adjustment));
        }
    }

    const AssetRecord& record = request.record;
    if (record.creationDate) create.creationDate = record.creationDate->secondsSince1970;
    if (record.location) {
        photos::PhotoLocation l;
        l.latitude = record.location->latitude;
        l.longitude = record.location->longitude;
        l.altitude = record.location->altitude.value_or(0);
        l.horizontalAccuracy = 0;
        // A negative vertical accuracy marks the altitude as invalid, so the 0 filled in for a
        // missing altitude is not read as sea level.
        l.verticalAccuracy = record.location->altitude ? 0 : -1;
        // A location needs a time; without a creation date the present time stands in, while the
        // item's own creation date stays unset.
        l.timestamp = (record.creationDate ? *record.creationDate : Date::now(clock_)).secondsSince1970;
        create.location = l;
    }
    create.isFavorite = record.isFavorite;
    create.isHidden = record.isHidden;
    create.albumIdentifiers = albumIdentifiers(record);
    // An empty key is not passed on. Such a restore has no key for `restoredItem` to find it by.
    if (!request.restoreKey.empty()) create.creationKey = request.restoreKey;
    const std::string id = library_.createAsset(create);
    // Without an id the caller could not refer to the new item, so an empty one counts as a
    // failure.
    if (id.empty()) throw NativeStorageError::sourceUnavailable(notReportedSentence);
    return id;
}

// Looks for the item under the key that `restore` passed as `creationKey`, so a caller that lost
// the returned id can ask before restoring a second time.
std::optional<std::string> PhotoKitCleanupTarget::restoredItem(const std::string& restoreKey) {
    requireAccess();
    return library_.createdAsset(restoreKey);
}

} // namespace pelorin
