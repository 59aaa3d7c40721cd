#pragma once
// Where an item of the user's photo library becomes our own item record: the
// one table from resource type numbers to roles, the record of one item, the
// two album maps of the whole library, finding an item, downloading one
// resource to a new file with its digest, the digest of any file, and asking
// for access.
//
// Every call reads the library afresh; the only state kept is the folder
// the last download wrote into, held open (under a lock of its own) so that
// a run's downloads into one staging folder neither walk nor make it again.
// The library, file layer and identifier source are borrowed and must outlive
// the reader; all three are safe from any thread, so any number of calls may
// run at once.
// Album maps cost one fetch per album and folder: build them once per scan
// and pass each item's entries to `record`, which never fetches albums.

#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace pelorin {

/// Album titles per item local identifier, one entry per album (two albums
/// with one title list it twice), in the library's album order.
using AlbumTitleMap = std::map<std::string, std::vector<std::string>>;
/// Per item: an array of {"id", "name", "folders"} album objects.
using AlbumDetailsMap = std::map<std::string, MetadataValue>;

/// Byte count and lower-case hexadecimal SHA-256 of a whole file.
struct FileDigest {
    int64_t bytes = 0;
    std::string sha256;
    friend bool operator==(const FileDigest&, const FileDigest&) = default;
};

/// The items of the user's own library, shared albums and synced photos,
/// hidden ones and every burst member included: what a backup reads and a
/// cleanup may touch.
photos::FetchOptions libraryItemQuery(std::optional<photos::CreationDatePredicate> predicate,
                                      photos::FetchOptions::Sort sort = photos::FetchOptions::Sort::creationDateAscending,
                                      std::size_t limit = 0);

class PhotoKitSource {
public:
    /// Failures this reader raises itself; each carries its user sentence.
    class SourceError : public Error {
    public:
        enum class Kind { assetMissing, emptyFile, notAuthorized };
        static SourceError assetMissing(const std::string& identifier) {
            return {Kind::assetMissing, "Photo " + identifier + " is no longer in your library."};
        }
        static SourceError emptyFile(const std::string& name) {
            return {Kind::emptyFile, name + " is an empty file in your photo library folder."};
        }
        static SourceError notAuthorized() {
            return {Kind::notAuthorized, "Pelorin Photos needs access to your photo library folder."};
        }
        Kind kind() const { return kind_; }

    private:
        SourceError(Kind kind, const std::string& sentence) : Error(sentence), kind_(kind) {}
        Kind kind_;
    };

    /// Bytes read per piece when digesting a file.
    static constexpr std::size_t digestPieceBytes = 4 * 1024 * 1024;

    PhotoKitSource(photos::PhotoLibrary& library, FileSystem& files, IdentifierSource& identifiers)
        : library_(library), files_(files), identifiers_(identifiers) {}

    /// The library it reads (borrowed), for probes that ask it directly.
    photos::PhotoLibrary& library() const { return library_; }

    /// The role of a resource type number; a pure function, 0 and unknown numbers give `other`.
    static ResourceRole role(int64_t resourceType);

    /// The record of one item: one resource query, nothing else. Each
    /// resource's `byteSize` is the library's size hint, when it gives one.
    AssetRecord record(const photos::PhotoAsset& asset, const std::vector<std::string>& albums,
                       const std::optional<MetadataValue>& albumDetails) const;
    /// What of an item's record tells which version of it a stored copy
    /// holds (id, kind, dates and its resources, size hints included), read
    /// from `library` with one resource query; `record` adds the rest.
    static AssetRecord identity(photos::PhotoLibrary& library, const photos::PhotoAsset& asset);
    AlbumTitleMap albumMembership() const;
    /// Depth-first through the folders; an album keeps the path it was first found under.
    AlbumDetailsMap albumDetailsMembership() const;
    /// The item, hidden and burst frames included; nothing when the library lacks it.
    std::optional<photos::PhotoAsset> asset(const std::string& id) const;

    /// Writes the first resource of the item with this role and original file
    /// name (canonically equal, case kept) and, when given, this type number,
    /// to `destination`, which must not exist. The bytes go to a hidden
    /// ".<UUID>.partial" file beside it (cloud-only bytes fetched) and are
    /// digested on a second thread as they are written; the file is synced
    /// (unless `durability` is `scratch`: a staged copy that is copied on and
    /// made durable elsewhere, lost harmlessly to a power cut) and only then
    /// moved to the destination without replacing anything. The destination's
    /// folder is made when missing (and made again when it was removed since
    /// the last download into it); a link at its place is never followed.
    /// Throws `assetMissing` (no item or no matching resource),
    /// FileSystemError EEXIST for an existing destination before anything is
    /// fetched, `emptyFile` for zero bytes, the library's or file layer's
    /// error, or CancellationError; the partial file is removed on every way
    /// out and the destination never holds less than the whole file.
    enum class Durability { synced, scratch };
    FileDigest download(const std::string& assetID, const std::string& resourceFilename, ResourceRole role,
                        std::optional<int64_t> photoKitResourceType, const std::filesystem::path& destination,
                        const std::function<void(double)>& progress, std::stop_token stop = {},
                        Durability durability = Durability::synced) const;

    /// The digest of the whole file at `file` (absolute), read in pieces of
    /// `digestPieceBytes`; cancellation is noticed between pieces. Throws
    /// FileSystemError or CancellationError.
    static FileDigest sha256(FileSystem& files, const std::filesystem::path& file, std::stop_token stop = {});
    /// The same for a file already open for reading, from its start.
    static FileDigest sha256(FileSystem& files, const FileDescriptor& file, std::stop_token stop = {});

    /// Asks the user for read-write access; true only for full access (limited counts as none).
    static bool requestAccess(photos::PhotoLibrary& library);

private:
    /// The folder of the last download, open; shared so a download keeps
    /// using the one it took while another replaces it.
    struct HeldFolder {
        std::filesystem::path path;
        std::shared_ptr<const FileDescriptor> folder;
    };
    struct HeldFolderSlot {
        std::mutex mutex;
        HeldFolder held; // guarded by mutex
    };
    /// The open folder at `path`, made when missing; a fresh one (not the
    /// held one) when `fresh`.
    std::shared_ptr<const FileDescriptor> downloadFolder(const std::filesystem::path& path, bool fresh) const;

    photos::PhotoLibrary& library_;
    FileSystem& files_;
    IdentifierSource& identifiers_;
    std::shared_ptr<HeldFolderSlot> heldFolder_ = std::make_shared<HeldFolderSlot>();
};

} // namespace pelorin
