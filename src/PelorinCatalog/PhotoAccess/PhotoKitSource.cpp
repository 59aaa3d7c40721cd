/*
 * Turns library items into backup records and copies the bytes of their resources into files with
 * a digest. `identity` reads an item's resources and dates; `record` lays location, flags and
 * metadata over that, with album data that the two membership functions gathered beforehand.
 * `download` depends on no earlier call: it looks the item up again by id, writes under a partial
 * name and renames at the end. Calls share only the held folder, whose lock covers reading and
 * swapping the slot but not opening the folder.
 */
#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"

#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/PipelinedSha256.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/ReadBuffer.h"
#include "Platform/Files/TemporaryNames.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>

namespace pelorin {

namespace {

using photos::PhotoAsset;

// Used by the album fetches and by `asset`. Both flags have to agree with `libraryItemQuery`;
// otherwise a hidden item listed by that query could be missing from the album maps or look absent
// when it is downloaded.
photos::FetchOptions backupFetchOptions() {
    photos::FetchOptions options;
    options.includeHiddenAssets = true;
    options.includeAllBurstAssets = true;
    return options;
}

// The live photo test comes first because a live photo is also of media type image and would
// otherwise be recorded as a plain photo.
MediaKind mediaKind(const PhotoAsset& asset) {
    if (asset.mediaSubtypes & photos::MediaSubtype::photoLive) return MediaKind::livePhoto;
    if (asset.mediaType == photos::MediaType::video) return MediaKind::video;
    if (asset.mediaType == photos::MediaType::image) return MediaKind::photo;
    return MediaKind::unknown;
}

// A missing text becomes null rather than "", so an untitled album stays distinct from one whose
// title is empty.
MetadataValue optionalText(const std::optional<std::string>& text) {
    return text ? MetadataValue::string(*text) : MetadataValue::null();
}

// Without album details the memberships are an empty array, so that key is present in each record;
// `locationDetails`, by contrast, is left out when the item has no location.
MetadataValue itemMetadata(const PhotoAsset& asset, const std::optional<MetadataValue>& albumDetails) {
    MetadataValue::Object object{
        {"mediaType", MetadataValue::integer(static_cast<int64_t>(asset.mediaType))},
        {"mediaSubtypes", MetadataValue::unsignedInteger(asset.mediaSubtypes)},
        {"sourceType", MetadataValue::unsignedInteger(asset.sourceType)},
        {"playbackStyle", MetadataValue::integer(asset.playbackStyle)},
        {"representsBurst", MetadataValue::boolean(asset.representsBurst)},
        {"burstSelectionTypes", MetadataValue::unsignedInteger(asset.burstSelectionTypes)},
        {"hasAdjustments", MetadataValue::boolean(asset.hasAdjustments)},
        {"userAlbumMemberships", albumDetails ? *albumDetails : MetadataValue::array({})},
        {"captureSource", MetadataValue::string("PhotoKit")},
    };
    // Latitude, longitude and altitude are not repeated here, as `record` puts them in the
    // record's own location.
    if (asset.location) {
        const photos::PhotoLocation& l = *asset.location;
        object.emplace("locationDetails", MetadataValue::object({
                                              {"horizontalAccuracy", MetadataValue::number(l.horizontalAccuracy)},
                                              {"verticalAccuracy", MetadataValue::number(l.verticalAccuracy)},
                                              {"speed", MetadataValue::number(l.speed)},
                                              {"course", MetadataValue::number(l.course)},
                                              {"timestamp", MetadataValue::number(l.timestamp)},
                                          }));
    }
    return MetadataValue::object(std::move(object));
}

// Collects album objects per item over several walks. `visited` holds folder and album identifiers
// alike and must last across all of them, since it is what keeps an album from being listed twice.
struct AlbumWalk {
    photos::PhotoLibrary& library;
    std::set<std::string> visited;
    std::map<std::string, MetadataValue::Array> byItem;

    // `folders` is the path from the outermost folder inwards. For album C in folder B in folder
    // A, the calls get [], [A] and [A, B], and each item of C receives an album object whose
    // folders are A, then B.
    void walk(const photos::PhotoCollection& collection, const MetadataValue::Array& folders) {
        // Marked before descending, so a folder that turned up again beneath itself would end the
        // recursion.
        if (!visited.insert(collection.localIdentifier).second) return;
        if (collection.kind == photos::PhotoCollection::Kind::folder) {
            // A copy, so that this folder is added for its children only and not for its siblings.
            MetadataValue::Array inside = folders;
            inside.push_back(MetadataValue::object({{"id", MetadataValue::string(collection.localIdentifier)},
                                                    {"name", optionalText(collection.localizedTitle)}}));
            for (const photos::PhotoCollection& child : library.fetchCollectionsInFolder(collection.localIdentifier))
                walk(child, inside);
            return;
        }
        const MetadataValue album = MetadataValue::object({{"id", MetadataValue::string(collection.localIdentifier)},
                                                           {"name", optionalText(collection.localizedTitle)},
                                                           {"folders", MetadataValue::array(folders)}});
        for (const PhotoAsset& item : library.fetchAssetsInCollection(collection.localIdentifier, backupFetchOptions()))
            byItem[item.localIdentifier].push_back(album);
    }
};

// The part after the last slash: "/a/b.jpg" gives "b.jpg", and a path without a slash is returned
// whole. The view points into `path`, which must outlive it.
std::string_view fileName(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
}

// The file's status size only goes into setting up the buffer. The byte count is the sum of what
// was read, so it always belongs to the same bytes as the hash, even if the file's length changes
// meanwhile.
FileDigest digestOpenFile(FileSystem& files, const FileDescriptor& file, const std::stop_token& stop) {
    crypto::Sha256 hasher;
    ReadBuffer piece(files.status(file).st_size, PhotoKitSource::digestPieceBytes);
    FileDigest digest;
    for (;;) {
        const std::size_t n = files.read(file, piece.span());
        if (n == 0) break;
        throwIfCancelled(stop);
        hasher.update(std::span<const std::uint8_t>(piece.data(), n));
        digest.bytes += static_cast<int64_t>(n);
    }
    digest.sha256 = hasher.finishHex();
    return digest;
}

} // namespace

photos::FetchOptions libraryItemQuery(std::optional<photos::CreationDatePredicate> predicate,
                                      photos::FetchOptions::Sort sort, std::size_t limit) {
    photos::FetchOptions o;
    o.includeHiddenAssets = true;
    o.includeAllBurstAssets = true;
    o.includeAssetSourceTypes =
        photos::SourceType::userLibrary | photos::SourceType::cloudShared | photos::SourceType::iTunesSynced;
    o.sort = sort;
    o.fetchLimit = limit;
    o.predicate = predicate;
    return o;
}

// Several numbers share a role, 5 and 6 both giving `edited`, so a role can't be turned back into
// its number. That is why `identity` stores the number too and `download` accepts it as a further
// condition.
ResourceRole PhotoKitSource::role(int64_t resourceType) {
    switch (resourceType) {
    case 1:
    case 2:
        return ResourceRole::original;
    case 3:
        return ResourceRole::audio;
    case 4:
        return ResourceRole::alternate;
    case 5:
    case 6:
        return ResourceRole::edited;
    case 7:
        return ResourceRole::adjustmentData;
    case 8:
        return ResourceRole::adjustmentBasePhoto;
    case 9:
        return ResourceRole::pairedVideo;
    case 10:
        return ResourceRole::editedPairedVideo;
    case 11:
        return ResourceRole::adjustmentBasePairedVideo;
    case 12:
        return ResourceRole::adjustmentBaseVideo;
    case 19:
        return ResourceRole::photoProxy;
    default:
        return ResourceRole::other;
    }
}

AssetRecord PhotoKitSource::record(const PhotoAsset& asset, const std::vector<std::string>& albums,
                                   const std::optional<MetadataValue>& albumDetails) const {
    AssetRecord r = identity(library_, asset);
    if (asset.location)
        r.location = GeoLocation{asset.location->latitude, asset.location->longitude, asset.location->altitude};
    r.pixelWidth = asset.pixelWidth;
    r.pixelHeight = asset.pixelHeight;
    // Only videos get a duration; for a live photo the field keeps its default.
    if (asset.mediaType == photos::MediaType::video) r.duration = asset.duration;
    r.isFavorite = asset.isFavorite;
    r.isHidden = asset.isHidden;
    r.burstIdentifier = asset.burstIdentifier;
    r.albums = albums;
    r.photoKitMetadata = itemMetadata(asset, albumDetails);
    return r;
}

// Resources stay in the library's order, the order in which `download` looks for its first match.
// Dates the library doesn't have remain unset.
AssetRecord PhotoKitSource::identity(photos::PhotoLibrary& library, const PhotoAsset& asset) {
    AssetRecord r;
    for (const photos::PhotoAssetResource& resource : library.resources(asset.localIdentifier)) {
        ResourceFile file;
        file.role = role(resource.type);
        file.originalFilename = resource.originalFilename;
        file.uti = resource.uniformTypeIdentifier;
        file.photoKitResourceType = resource.type;
        // The library's hint of the file's size travels with the record, so
        // that the destination's reserve and the Mac's disk can be checked
        // before a download; the copy's own size replaces it once published.
        // A hint of nothing is no hint.
        if (resource.fileSize && *resource.fileSize > 0) file.byteSize = resource.fileSize;
        r.resources.push_back(std::move(file));
    }
    r.id = asset.localIdentifier;
    r.kind = mediaKind(asset);
    if (asset.creationDate) r.creationDate = Date(*asset.creationDate);
    if (asset.modificationDate) r.modificationDate = Date(*asset.modificationDate);
    return r;
}

AlbumTitleMap PhotoKitSource::albumMembership() const {
    AlbumTitleMap titles;
    for (const photos::PhotoCollection& album : library_.fetchAlbums()) {
        // Untitled albums are skipped here but kept with a null name by `albumDetailsMembership`.
        // An item in "Rome" and in an untitled album has one title but two detail objects, so the
        // two lists can't be matched by position.
        if (!album.localizedTitle) continue;
        for (const PhotoAsset& item : library_.fetchAssetsInCollection(album.localIdentifier, backupFetchOptions()))
            titles[item.localIdentifier].push_back(*album.localizedTitle);
    }
    return titles;
}

AlbumDetailsMap PhotoKitSource::albumDetailsMembership() const {
    AlbumWalk walk{library_, {}, {}};
    // The folder tree must be walked before the flat album list. The other way round, each album
    // would first be met with an empty path and `visited` would keep its folders from ever being
    // recorded. The second loop only adds albums the tree didn't reach.
    for (const photos::PhotoCollection& top : library_.fetchTopLevelUserCollections()) walk.walk(top, {});
    for (const photos::PhotoCollection& album : library_.fetchAlbums()) walk.walk(album, {});
    AlbumDetailsMap out;
    for (auto& [id, albums] : walk.byItem) out.emplace(id, MetadataValue::array(std::move(albums)));
    return out;
}

std::optional<PhotoAsset> PhotoKitSource::asset(const std::string& id) const {
    auto found = library_.fetchAssets(std::vector<std::string>{id}, backupFetchOptions());
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

FileDigest PhotoKitSource::download(const std::string& assetID, const std::string& resourceFilename, ResourceRole role,
                                    std::optional<int64_t> photoKitResourceType,
                                    const std::filesystem::path& destination,
                                    const std::function<void(double)>& progress, std::stop_token stop,
                                    Durability durability) const {
    const auto item = asset(assetID);
    if (!item) throw SourceError::assetMissing(assetID);
    std::optional<photos::PhotoAssetResource> chosen;
    for (photos::PhotoAssetResource& resource : library_.resources(item->localIdentifier)) {
        if (PhotoKitSource::role(resource.type) != role) continue;
        // Canonical equality lets "é" stored as one code point match "e" with a combining accent,
        // two spellings of one name that differ in bytes.
        if (!unicode::canonicallyEqual(resource.originalFilename, resourceFilename)) continue;
        if (photoKitResourceType && resource.type != *photoKitResourceType) continue;
        chosen = std::move(resource);
        break;
    }
    if (!chosen) throw SourceError::assetMissing(assetID);

    const std::filesystem::path parent = destination.parent_path();
    const std::string name(fileName(destination));
    std::shared_ptr<const FileDescriptor> held = downloadFolder(parent, false);
    // Chosen once, outside the loop, so a second attempt uses the same name in the reopened
    // folder.
    const std::string partial = TemporaryNames::forDownload(identifiers_);
    FileDescriptor file;
    // At most two passes: the first with the folder that may be held from before, the second with
    // a freshly opened one. A second ENOENT is passed on.
    for (bool fresh = false;; fresh = true) {
        // Checked in each pass because the reopened folder may be a different one. This spares a
        // pointless fetch; a file that appears later is left to the move at the end.
        if (files_.statAt(held->get(), name)) throw FileSystemError("download to", destination.string(), EEXIST);
        try {
            file = files_.createExclusive(held->get(), partial, 0644);
            break;
        } catch (const FileSystemError& e) {
            // A folder removed since it was opened takes no new names: the
            // one now at its path is opened (or made) once more.
            if (e.code() != ENOENT || fresh) throw;
        }
        held = downloadFolder(parent, true);
    }
    // `held` keeps this descriptor alive even if another download replaces the slot meanwhile.
    const FileDescriptor& folder = *held;
    // The partial file exists from here on, so each later failure has to go through the handler
    // below, which removes it.
    try {
        photos::ResourceRequestOptions options;
        options.networkAccessAllowed = true;
        options.progress = progress;
        // The bytes are digested as they are written rather than read back:
        // the same bytes reach the file and the hasher, and the archive
        // writer digests the staged file once more while it copies it.
        // A file the library says spans several pieces is hashed wholly on the
        // second thread, which would otherwise stand idle through the first.
        constexpr int64_t kSeveralPieces = 2 << 20;
        // The limit is 2,097,152 bytes. A file of exactly that size, or one without a size hint
        // (taken as 0), has its first piece hashed on this thread.
        crypto::PipelinedSha256 digester(crypto::Sha256(), chosen->fileSize.value_or(0) > kSeveralPieces
                                                               ? crypto::PipelinedSha256::FirstPiece::queued
                                                               : crypto::PipelinedSha256::FirstPiece::hashedHere);
        int64_t bytes = 0;
        library_.requestData(
            *chosen, options,
            [&](std::span<const std::uint8_t> piece) {
                files_.write(file, piece);
                // The disk starts on each piece while the next is read, so
                // the sync below waits for little more than the last piece.
                if (durability == Durability::synced)
                    files_.startWriteback(file, bytes, static_cast<int64_t>(piece.size()));
                digester.update(piece);
                // Raised last, because the writeback above needs the offset where this piece
                // began. Pieces of 1000 and 500 bytes start at 0 and 1000 and leave a total of
                // 1500.
                bytes += static_cast<int64_t>(piece.size());
                return true;
            },
            stop);
        if (durability == Durability::synced) files_.sync(file);
        const FileDigest digest{bytes, digester.finishHex()};
        // Checked, since some file systems report a failed write only on close; it must come
        // before the move gives the file its final name.
        if (const int error = file.close(); error != 0) throw FileSystemError("close", partial, error);
        // Goes by the bytes that arrived, not by the size hint.
        if (digest.bytes <= 0) throw SourceError::emptyFile(chosen->originalFilename);
        // The last point where a stop counts. Once the move is done, the call returns its digest.
        throwIfCancelled(stop);
        // Both names are resolved in the same open folder, so the move doesn't depend on what the
        // folder's path leads to by now.
        moveWithoutReplacing(files_, folder.get(), partial, name);
        return digest;
    } catch (...) {
        file.close();
        try {
            files_.removeFile(folder.get(), partial);
        } catch (const FileSystemError&) {
            // Not ours to report; its name marks it for the staging sweep.
        }
        // Thrown again to look at its type. The inner handler has ended by now, so this is the
        // original failure and not one from removing the file.
        try {
            throw;
        } catch (const photos::PhotoLibraryError& e) {
            // Only a cancellation that our own stop asked for becomes CancellationError; one the
            // library reports by itself passes through unchanged.
            if (e.code() == photos::PhotoLibraryError::Code::userCancelled && stop.stop_requested())
                throw CancellationError();
            throw;
        }
    }
}

// The folder is opened outside the lock, so a slow disk doesn't hold up other downloads. Two calls
// may then open the same path at once: each uses its own descriptor and the later one stays in the
// slot. The slot sits behind a shared pointer, which lets this const method change it and makes
// copies of the reader share it.
std::shared_ptr<const FileDescriptor> PhotoKitSource::downloadFolder(const std::filesystem::path& path,
                                                                     bool fresh) const {
    {
        std::lock_guard lock(heldFolder_->mutex);
        if (!fresh && heldFolder_->held.folder && heldFolder_->held.path == path) return heldFolder_->held.folder;
    }
    // Opened without following a link at its place; made only when absent.
    std::optional<FileDescriptor> opened = openFolderIfPresent(files_, path);
    if (!opened) opened = openOrMakeFolder(files_, path, 0755);
    auto folder = std::make_shared<const FileDescriptor>(std::move(*opened));
    std::lock_guard lock(heldFolder_->mutex);
    heldFolder_->held = HeldFolder{path, folder};
    return folder;
}

// The folder is opened first and the file by its bare name within it, so `file` needs a parent
// part. Both descriptors stay open until the digest is complete.
FileDigest PhotoKitSource::sha256(FileSystem& files, const std::filesystem::path& file, std::stop_token stop) {
    const FileDescriptor folder = files.openFolder(file.parent_path());
    const FileDescriptor opened = files.openBeneath(folder.get(), fileName(file), O_RDONLY);
    return digestOpenFile(files, opened, stop);
}

FileDigest PhotoKitSource::sha256(FileSystem& files, const FileDescriptor& file, std::stop_token stop) {
    return digestOpenFile(files, file, stop);
}

bool PhotoKitSource::requestAccess(photos::PhotoLibrary& library) {
    return library.requestAuthorization() == photos::AuthorizationStatus::authorized;
}

} // namespace pelorin
