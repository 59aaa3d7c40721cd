/*
 * Answers a backup's questions about the photo library by turning fetched assets into
 * `AssetRecord`s. The public queries check access, fetch with a date or id filter and hand the
 * assets to `toRecords`, which joins them with the cached album maps and, unless the caller wants
 * comparable records, lets `attachDetails` add what the photo database knows. The album maps and
 * the details service are shared between threads: both are picked up under `mutex_` as shared
 * pointers and then used without it, so they can be replaced while a query is still running.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/ProofPool.h"

namespace pelorin {

// Starts without a details service. Until `setPhotosLibrary` or `setDetailsService` installs one,
// records get `chooseLibraryReason` in place of details.
PhotoKitBackupSource::PhotoKitBackupSource(photos::PhotoLibrary& library,
                                           PhotosDatabaseDetailsService::Environment environment,
                                           UUID sourceLibraryID, std::optional<std::filesystem::path> staging)
    : library_(library), env_(environment), sourceLibraryID_(sourceLibraryID), staging_(std::move(staging)),
      photos_(library, environment.files, environment.identifiers) {}

PhotoKitBackupSource::~PhotoKitBackupSource() = default;

// The new service is built before the lock is taken. A missing library or staging folder passes
// null on, which still discards the old service and leaves none.
void PhotoKitBackupSource::setPhotosLibrary(const std::optional<std::filesystem::path>& library) {
    std::unique_ptr<PhotosDatabaseDetailsService> service;
    if (library && staging_)
        service = std::make_unique<PhotosDatabaseDetailsService>(env_, *library, *staging_, detailsRefreshInterval,
                                                                 detailsFreeBytes);
    setDetailsService(std::move(service));
}

// A query in `attachDetails` may hold its own reference to the old service, so that object lives
// until the query lets go of it, even though its copy is discarded here.
void PhotoKitBackupSource::setDetailsService(std::unique_ptr<PhotosDatabaseDetailsService> service) {
    std::lock_guard lock(mutex_);
    if (detailsProvider_) detailsProvider_->discard();
    detailsProvider_ = std::move(service);
}

// Resetting the pointer does not disturb callers that already hold the maps; they keep the old
// ones until they finish. The service itself stays installed and is used again by the next query.
void PhotoKitBackupSource::invalidateAlbumCache() {
    std::lock_guard lock(mutex_);
    albums_.reset();
    if (detailsProvider_) detailsProvider_->discard();
}

// The maps are const and shared, so callers read them without the lock. If building them throws,
// `albums_` stays empty and the next call tries again.
std::shared_ptr<const PhotoKitBackupSource::AlbumMaps> PhotoKitBackupSource::albumMaps() {
    std::lock_guard lock(mutex_);
    if (!albums_)
        albums_ = std::make_shared<const AlbumMaps>(AlbumMaps{photos_.albumMembership(), photos_.albumDetailsMembership()});
    return albums_;
}

// Changes the records in place and keeps their order and number, which
// `PhotoKitCleanupTarget::liveState` relies on to pair them with assets by index.
void PhotoKitBackupSource::attachDetails(std::vector<AssetRecord>& records) {
    std::shared_ptr<PhotosDatabaseDetailsService> service;
    {
        // Taking a reference under the lock keeps the service alive if another thread replaces it
        // during the read.
        std::lock_guard lock(mutex_);
        service = detailsProvider_;
    }
    const std::string source(PhotosDatabaseDetailsReader::sourceName);
    if (!service) {
        for (AssetRecord& r : records) r.apply(PhotosDetails::unavailable(chooseLibraryReason, source));
        return;
    }
    std::vector<PhotosDetailsRequest> requests;
    requests.reserve(records.size());
    for (const AssetRecord& r : records) requests.push_back({r.id, r.modificationDate});
    // Stays empty when the service throws. The loop below then marks each record with
    // `unreadReason`, as it does for single ids missing from an answer: with three records and two
    // answers, the third alone is marked.
    std::map<std::string, PhotosDetails> answer;
    try {
        answer = service->details(requests);
    } catch (const BaseError&) {
        // A copy that cannot be read never fails a backup; each item says so below.
    }
    for (AssetRecord& r : records) {
        const auto it = answer.find(r.id);
        r.apply(it != answer.end() ? it->second : PhotosDetails::unavailable(unreadReason, source));
    }
}

// The status is asked for on each call and not remembered, so access withdrawn during a backup
// stops the next operation.
void PhotoKitBackupSource::requireAccess() {
    if (library_.authorizationStatus() != photos::AuthorizationStatus::authorized)
        throw NativeStorageError::sourceUnavailable(accessSentence);
}

std::vector<AssetRecord> PhotoKitBackupSource::toRecords(const std::vector<photos::PhotoAsset>& assets,
                                                         WithDetails withDetails) {
    // This reference keeps the maps alive for the parallel loop below, even if
    // `invalidateAlbumCache` runs meanwhile.
    const auto maps = albumMaps();
    static const std::vector<std::string> noTitles;
    // A month's thousands of records are built on every core: this runs on
    // the backup's one thread before each month is planned and again when it
    // starts, and the library answers any thread. Each record still reads the
    // library when it did, within this call, and the first failure in the
    // items' order is the one told.
    std::vector<AssetRecord> records(assets.size());
    // The vector already has its full size, so each index writes its own slot without a lock, and
    // the records come out in the order of `assets`. The maps are only read here.
    ProofPool::forEachIndex(assets.size(), 64, [&](std::size_t i) {
        const photos::PhotoAsset& asset = assets[i];
        const auto titles = maps->titles.find(asset.localIdentifier);
        const auto details = maps->details.find(asset.localIdentifier);
        records[i] = photos_.record(asset, titles != maps->titles.end() ? titles->second : noTitles,
                                    details != maps->details.end() ? std::optional(details->second) : std::nullopt);
    });
    // Runs after the loop, on the calling thread, so the service gets one request for the whole
    // list and not one per item.
    if (withDetails == WithDetails::yes) attachDetails(records);
    return records;
}

void PhotoKitBackupSource::validate() { requireAccess(); }

std::vector<AssetRecord> PhotoKitBackupSource::scan(const std::set<std::string>& assetIDs) {
    return scanRecords(assetIDs, WithDetails::yes);
}

std::vector<AssetRecord> PhotoKitBackupSource::scanComparable(const std::set<std::string>& assetIDs) {
    return scanRecords(assetIDs, WithDetails::no);
}

// Access is checked before the empty set is, so an empty scan still fails without access. The
// early return keeps an empty id list from reaching the fetch.
std::vector<AssetRecord> PhotoKitBackupSource::scanRecords(const std::set<std::string>& assetIDs,
                                                           WithDetails withDetails) {
    requireAccess();
    if (assetIDs.empty()) return {};
    return toRecords(library_.fetchAssets(std::vector<std::string>(assetIDs.begin(), assetIDs.end()),
                                          libraryItemQuery(std::nullopt)),
                     withDetails);
}

void PhotoKitBackupSource::download(const AssetRecord& asset, std::int64_t resourceIndex,
                                    const std::filesystem::path& destination, std::stop_token stop) {
    requireAccess();
    // The negative test comes first because the cast would turn -1 into a huge number. With three
    // resources, 0 to 2 pass.
    if (resourceIndex < 0 || static_cast<std::size_t>(resourceIndex) >= asset.resources.size())
        throw PhotoKitSource::SourceError::assetMissing(asset.id);
    // The index picks an entry of the record, not of the live library; the download below is asked
    // for by name, role and type, so a changed order in the library does not matter.
    const ResourceFile& resource = asset.resources[static_cast<std::size_t>(resourceIndex)];
    // Only a staging copy: the archive writer's commit makes the copy on the
    // drive durable, so syncing this one would only wait for the disk.
    photos_.download(asset.id, resource.originalFilename, resource.role, resource.photoKitResourceType, destination,
                     [](double) {}, stop, PhotoKitSource::Durability::scratch);
}

// Fetches from both ends of the date order instead of walking the library. With a single dated
// item both fetches find it and the range is one instant; with none the result is empty.
std::optional<ClosedDateRange> PhotoKitBackupSource::captureDateBounds() {
    requireAccess();
    using Sort = photos::FetchOptions::Sort;
    const auto first = library_.fetchAssets(libraryItemQuery(photos::CreationDatePredicate::notNil(), Sort::creationDateAscending, 1));
    const auto last = library_.fetchAssets(libraryItemQuery(photos::CreationDatePredicate::notNil(), Sort::creationDateDescending, 1));
    if (first.empty() || last.empty() || !first.front().creationDate || !last.front().creationDate) return std::nullopt;
    const Date a(*first.front().creationDate), b(*last.front().creationDate);
    // The two fetches are separate and the library can change between them, so the dates are put
    // in order here and not assumed to be.
    return ClosedDateRange{std::min(a, b), std::max(a, b)};
}

std::vector<AssetRecord> PhotoKitBackupSource::records(Date from, Date until) {
    requireAccess();
    return toRecords(library_.fetchAssets(
        libraryItemQuery(photos::CreationDatePredicate::range(from.secondsSince1970, until.secondsSince1970))));
}

std::vector<AssetRecord> PhotoKitBackupSource::undatedRecords() {
    requireAccess();
    return toRecords(library_.fetchAssets(libraryItemQuery(photos::CreationDatePredicate::isNil())));
}

// The details step is left out entirely, so these records do not even carry a reason for missing
// details. They suit comparison, not storing.
std::vector<AssetRecord> PhotoKitBackupSource::comparableRecords(Date from, Date until) {
    requireAccess();
    return toRecords(library_.fetchAssets(libraryItemQuery(
                         photos::CreationDatePredicate::range(from.secondsSince1970, until.secondsSince1970))),
                     WithDetails::no);
}

std::vector<AssetRecord> PhotoKitBackupSource::comparableUndatedRecords() {
    requireAccess();
    return toRecords(library_.fetchAssets(libraryItemQuery(photos::CreationDatePredicate::isNil())), WithDetails::no);
}

} // namespace pelorin
