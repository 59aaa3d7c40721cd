#pragma once
// The system photo library as the rest of the program sees it: authorization,
// fetches of items and collections, resources, reading and writing resource
// bytes, and the two change requests (move to Recently Deleted, create an item
// from files). The numbers (statuses, media types, resource types, source
// types, error codes) are the platform photo framework's own, so code written
// against that framework keeps its meaning.
//
// Values here are plain structs with no behaviour; times are seconds since
// 1970-01-01 00:00:00 UTC. Implementations: the folder photo library and the
// scripted fake for tests. Every member may be called from any thread; each
// implementation documents its own locking. Failures are `PhotoLibraryError`.

#include "Platform/Foundation/BaseError.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin::photos {

/// Authorization for read-write access, numbered as the platform numbers it.
enum class AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
    limited = 4,
};

enum class MediaType : int { unknown = 0, image = 1, video = 2, audio = 3 };

/// Bits of `PhotoAsset::mediaSubtypes`.
namespace MediaSubtype {
inline constexpr uint64_t photoPanorama = 1;
inline constexpr uint64_t photoHDR = 2;
inline constexpr uint64_t photoScreenshot = 4;
inline constexpr uint64_t photoLive = 8;
inline constexpr uint64_t videoStreamed = 1u << 16;
inline constexpr uint64_t videoHighFrameRate = 1u << 17;
inline constexpr uint64_t videoTimelapse = 1u << 18;
} // namespace MediaSubtype

/// Bits of `PhotoAsset::sourceType` and `FetchOptions::includeAssetSourceTypes`.
namespace SourceType {
inline constexpr uint64_t userLibrary = 1;
inline constexpr uint64_t cloudShared = 2;
inline constexpr uint64_t iTunesSynced = 4;
} // namespace SourceType

/// Bits of `PhotoAsset::burstSelectionTypes`.
namespace BurstSelectionType {
inline constexpr uint64_t autoPick = 1;
inline constexpr uint64_t userPick = 2;
} // namespace BurstSelectionType

/// Playback styles, as numbered by the platform.
namespace PlaybackStyle {
inline constexpr int unsupported = 0;
inline constexpr int image = 1;
inline constexpr int imageAnimated = 2;
inline constexpr int livePhoto = 3;
inline constexpr int video = 4;
inline constexpr int videoLooping = 5;
} // namespace PlaybackStyle

/// Resource type numbers.
namespace ResourceType {
inline constexpr int photo = 1;
inline constexpr int video = 2;
inline constexpr int audio = 3;
inline constexpr int alternatePhoto = 4;
inline constexpr int fullSizePhoto = 5;
inline constexpr int fullSizeVideo = 6;
inline constexpr int adjustmentData = 7;
inline constexpr int adjustmentBasePhoto = 8;
inline constexpr int pairedVideo = 9;
inline constexpr int fullSizePairedVideo = 10;
inline constexpr int adjustmentBasePairedVideo = 11;
inline constexpr int adjustmentBaseVideo = 12;
inline constexpr int photoProxy = 19;
} // namespace ResourceType

struct PhotoLocation {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = 0;
    /// Negative when the altitude is not known.
    double verticalAccuracy = -1;
    double speed = -1;
    double course = -1;
    double timestamp = 0;

    friend bool operator==(const PhotoLocation&, const PhotoLocation&) = default;
};

/// One item of the library.
struct PhotoAsset {
    /// "<UUID>/L0/001".
    std::string localIdentifier;
    MediaType mediaType = MediaType::unknown;
    uint64_t mediaSubtypes = 0;
    uint64_t sourceType = SourceType::userLibrary;
    int playbackStyle = PlaybackStyle::unsupported;
    std::optional<std::string> burstIdentifier;
    /// True for the one frame that stands for its burst.
    bool representsBurst = false;
    uint64_t burstSelectionTypes = 0;
    bool hasAdjustments = false;
    std::optional<double> creationDate;
    std::optional<double> modificationDate;
    std::optional<PhotoLocation> location;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    /// Seconds; 0 for stills.
    double duration = 0;
    bool isFavorite = false;
    bool isHidden = false;
    /// The delete edit operation is allowed.
    bool canDelete = true;

    friend bool operator==(const PhotoAsset&, const PhotoAsset&) = default;
};

/// One file of an item.
struct PhotoAssetResource {
    std::string assetLocalIdentifier;
    /// A `ResourceType` number.
    int type = 0;
    std::string originalFilename;
    std::string uniformTypeIdentifier;
    /// Bytes of the file, as a hint for space checks.
    std::optional<int64_t> fileSize;

    friend bool operator==(const PhotoAssetResource&, const PhotoAssetResource&) = default;
};

struct PhotoCollection {
    enum class Kind { album, folder };
    std::string localIdentifier;
    Kind kind = Kind::album;
    std::optional<std::string> localizedTitle;

    friend bool operator==(const PhotoCollection&, const PhotoCollection&) = default;
};

/// The creation-date predicates the program uses:
/// "creationDate >= from AND creationDate < until", "creationDate == nil" and
/// "creationDate != nil".
struct CreationDatePredicate {
    enum class Kind { range, isNil, notNil };
    Kind kind = Kind::notNil;
    double from = 0;
    double until = 0;

    static CreationDatePredicate range(double from, double until) { return {Kind::range, from, until}; }
    static CreationDatePredicate isNil() { return {Kind::isNil, 0, 0}; }
    static CreationDatePredicate notNil() { return {Kind::notNil, 0, 0}; }
    bool matches(const std::optional<double>& creationDate) const;
};

struct FetchOptions {
    enum class Sort { none, creationDateAscending, creationDateDescending };
    /// Hidden items are left out unless asked for.
    bool includeHiddenAssets = false;
    /// Without it only the frame that represents each burst is listed.
    bool includeAllBurstAssets = false;
    /// `SourceType` bits; 0 means every source type.
    uint64_t includeAssetSourceTypes = 0;
    std::optional<CreationDatePredicate> predicate;
    Sort sort = Sort::none;
    /// 0 means no limit.
    size_t fetchLimit = 0;
};

/// Options of a resource data request.
struct ResourceRequestOptions {
    /// Resources kept only in the cloud are fetched only when allowed.
    bool networkAccessAllowed = false;
    /// Fractions from 0 to 1; may be called from any thread.
    std::function<void(double)> progress;
};

/// One file given to a creation request.
struct ResourceCreation {
    int type = ResourceType::photo;
    std::filesystem::path file;
    std::string originalFilename;
    std::optional<std::string> uniformTypeIdentifier;
    /// The library always copies; moving the caller's file is not offered.
    bool shouldMoveFile = false;
};

/// A request to create one item from files.
struct AssetCreationRequest {
    std::vector<ResourceCreation> resources;
    std::optional<double> creationDate;
    std::optional<PhotoLocation> location;
    bool isFavorite = false;
    bool isHidden = false;
    /// Local identifiers of albums to add the new item to; unknown ones are skipped.
    std::vector<std::string> albumIdentifiers;
    /// The caller's own name for this creation. A request whose key names an
    /// item the library made earlier and still holds makes nothing new and
    /// answers that item, so a caller cut off before it learned the answer
    /// can ask again without making a second item.
    std::optional<std::string> creationKey;
};

/// A failure of the photo library. Codes follow the platform's numbering.
class PhotoLibraryError : public BaseError {
public:
    enum class Code : int {
        /// The user or the caller cancelled (a declined change, a cancelled request).
        userCancelled = 3072,
        /// The resource is only in the cloud and network access was not allowed.
        networkAccessRequired = 3164,
        /// Downloading from the cloud failed.
        networkError = 3169,
        /// An item, resource or album is not in the library.
        notFound = 3201,
        /// A creation request named resources the library cannot store.
        invalidResource = 3300,
        /// Access not granted.
        accessDenied = 3311,
        /// The destination file of a write already exists.
        fileExists = 516,
        /// A file operation failed; `posixErrno()` tells which.
        fileSystem = 512,
        /// The change could not be applied; nothing was changed.
        changeFailed = 3302,
    };
    PhotoLibraryError(Code code, const std::string& message, int posixErrno = 0)
        : BaseError(message), code_(code), errno_(posixErrno) {}
    Code code() const { return code_; }
    int posixErrno() const { return errno_; }

private:
    Code code_;
    int errno_;
};

class PhotoLibrary {
public:
    virtual ~PhotoLibrary() = default;

    // Authorization (read-write access level).
    virtual AuthorizationStatus authorizationStatus() = 0;
    /// Asks the user; changes "not determined" to the answer and returns it.
    virtual AuthorizationStatus requestAuthorization() = 0;

    /// Brings what the library reports of these items up to date with their
    /// files as they are now. A library that reads afresh at every fetch has
    /// nothing to do; one that serves its last scan reads again what changed.
    virtual void refreshItems(const std::vector<std::string>& localIdentifiers) { (void)localIdentifiers; }

    // Item fetches. Results are in the library's order unless sorted.
    virtual std::vector<PhotoAsset> fetchAssets(const FetchOptions& options) = 0;
    virtual std::vector<PhotoAsset> fetchAssets(MediaType mediaType, const FetchOptions& options) = 0;
    /// Items with these identifiers, in library order; unknown identifiers are skipped.
    virtual std::vector<PhotoAsset> fetchAssets(const std::vector<std::string>& localIdentifiers,
                                                const FetchOptions& options) = 0;
    /// Every frame of the burst (the burst default does not apply).
    virtual std::vector<PhotoAsset> fetchBurstAssets(const std::string& burstIdentifier,
                                                     const FetchOptions& options) = 0;
    virtual std::vector<PhotoAsset> fetchAssetsInCollection(const std::string& collectionIdentifier,
                                                            const FetchOptions& options) = 0;

    // Collections.
    /// Every user album, wherever it sits in folders.
    virtual std::vector<PhotoCollection> fetchAlbums() = 0;
    /// Albums and folders at the top level.
    virtual std::vector<PhotoCollection> fetchTopLevelUserCollections() = 0;
    /// Children of a folder; empty for an album or an unknown identifier.
    virtual std::vector<PhotoCollection> fetchCollectionsInFolder(const std::string& folderIdentifier) = 0;
    virtual std::vector<PhotoCollection> fetchAlbumsWithIdentifiers(const std::vector<std::string>& ids) = 0;

    // Resources.
    virtual std::vector<PhotoAssetResource> resources(const std::string& assetLocalIdentifier) = 0;
    /// Writes the resource's bytes to `file`, which must not exist (`fileExists`
    /// otherwise, nothing touched). On failure no file is left at `file`.
    /// A stop request ends it with `userCancelled`.
    virtual void writeData(const PhotoAssetResource& resource, const std::filesystem::path& file,
                           const ResourceRequestOptions& options, std::stop_token stop = {}) = 0;
    /// Streams the resource's bytes to `onData` in pieces; `onData` returns false
    /// to cancel, which ends the call with `userCancelled`. Without network
    /// access a cloud-only resource fails with `networkAccessRequired`.
    virtual void requestData(const PhotoAssetResource& resource, const ResourceRequestOptions& options,
                             const std::function<bool(std::span<const uint8_t>)>& onData,
                             std::stop_token stop = {}) = 0;

    // Changes.
    /// Moves these items to Recently Deleted in one change: all of them or none.
    /// The user may decline (`userCancelled`, nothing changed). A file of
    /// theirs that changed since the library last read it fails the change
    /// (`changeFailed`, nothing changed): what would leave is not what the
    /// library reported.
    virtual void deleteAssets(const std::vector<std::string>& localIdentifiers) = 0;
    /// Creates one item from copies of the files; returns its local identifier.
    virtual std::string createAsset(const AssetCreationRequest& request) = 0;
    /// The item a creation with this key made, while the library holds it;
    /// none from a library that keeps no keys.
    virtual std::optional<std::string> createdAsset(const std::string& creationKey);
    /// True when one creation request may carry resources of these types, in this order.
    virtual bool supportsAssetResourceTypes(const std::vector<int>& types) = 0;
};

/// The folder beneath a folder photo library's root that holds its state,
/// among it its index "Photos.sqlite", kept in the photo database's layout.
inline constexpr const char* folderLibraryStateFolder = ".pelorin-photo-library";

/// Where the photo library in the folder `library` keeps its photo database,
/// in the order to look: the folder photo library's index in its state
/// folder, then a library package's "database/Photos.sqlite". Pure.
std::array<std::filesystem::path, 2> photoDatabaseLocations(const std::filesystem::path& library);

/// `applyFetchOptions` on assets the caller keeps: the ones fetched, in the
/// fetch's order, as pointers into the caller's assets. A library holding
/// many items selects before it copies, so that a fetch of one month, or of
/// the newest item, copies only those.
std::vector<const PhotoAsset*> selectFetched(std::vector<const PhotoAsset*> assets, const FetchOptions& options,
                                             bool burstDefaultApplies = true);

/// The fetch rules shared by implementations: predicate, hidden, burst and
/// source-type filters, then the sort (stable) and the limit.
std::vector<PhotoAsset> applyFetchOptions(std::vector<PhotoAsset> assets, const FetchOptions& options,
                                          bool burstDefaultApplies = true);

} // namespace pelorin::photos
