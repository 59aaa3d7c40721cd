#pragma once
// A generated photo library for disposable test runs. Construction draws a
// fixed, deterministic set of photos and movies into a folder and builds one
// item record per item in memory; the library then answers as a backup source
// and as the cleanup's and restore's target. Deleted items go to an in-memory
// Recently Deleted area; every deletion and restore request is recorded, and
// a test decides how the next deletion behaves and which items say they are
// shared or cannot be deleted.
// Tests change it through the mutators below (live photos, edits, RAW pairs,
// bursts, details) and can make it unavailable or slow. Nothing but the media
// files is persisted: constructing again over the same folder reuses the
// files and rebuilds equal records.
//
// A serialised worker: every operation runs under the library's one lock, one
// at a time, and may be called from any thread. A download releases the lock
// while it waits out the download delay, while the shared motion clip is
// drawn and while it copies, so other operations (other downloads included)
// go on meanwhile; the item is looked up only after the wait.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"
#include "PelorinCore/Records/PhotosDetails.h"
#include "PelorinCore/Foundation/UUID.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

class FixturePhotoSource final : public NativeBackupSource,
                                 public PhotoLibraryCleanupTarget,
                                 public PhotoLibraryRestoreTarget {
public:
    /// What the next deletion requests do, until replaced.
    struct DeleteBehavior {
        enum class Kind {
            keep,               ///< moves every requested id but those in `kept`; succeeds
            deleteAll,          ///< moves every requested id; succeeds
            userCancels,        ///< moves nothing; fails as the user's refusal
            failAfterDeleting,  ///< moves every requested id, then fails
        };
        Kind kind = Kind::deleteAll;
        std::set<std::string> kept;

        static DeleteBehavior keep(std::set<std::string> ids) { return {Kind::keep, std::move(ids)}; }
        static DeleteBehavior deleteAll() { return {Kind::deleteAll, {}}; }
        static DeleteBehavior userCancels() { return {Kind::userCancels, {}}; }
        static DeleteBehavior failAfterDeleting() { return {Kind::failAfterDeleting, {}}; }
    };
    static constexpr std::string_view userDeclinedSentence = "The user declined the deletion in Photos.";
    static constexpr std::string_view deletionFailedSentence = "Photos reported an error.";
    static constexpr std::string_view restoreNeedsOriginalSentence = "Restore needs the original file.";

    struct Place {
        std::string_view name;
        double latitude = 0;
        double longitude = 0;
    };
    /// The six places the items cycle through (item index mod 6).
    static const std::array<Place, 6>& places();

    static constexpr std::string_view libraryName = "Generated fixture library";
    /// Seed of the one motion clip shared by every paired video.
    static constexpr std::int64_t motionClipSeed = 4242;

    /// Creates `directory` (with intermediate folders) and draws into it every
    /// missing file of `count` dated photos, `undated` undated photos and
    /// `videos` movies; an existing file is kept and measured. Counts must be
    /// non-negative (std::invalid_argument otherwise) and small. A negative
    /// delay counts as none. Throws the file-system or drawing error that
    /// stopped it; no library exists then.
    /// `files` and `identifiers` must outlive the source.
    FixturePhotoSource(FileSystem& files, IdentifierSource& identifiers, UUID sourceLibraryID,
                       std::filesystem::path directory, std::int64_t count,
                       std::int64_t undated, std::int64_t videos,
                       std::chrono::nanoseconds downloadDelay = std::chrono::nanoseconds::zero());

    /// Where a library in `directory` keeps the original of media index
    /// `index` (the dated photos first, then the undated, then the videos) of
    /// kind `kind`. A file already there when the library is made is kept as
    /// that original, so a caller may put real media in its place.
    static std::filesystem::path mediaFile(const std::filesystem::path& directory, std::int64_t index, MediaKind kind);

    FixturePhotoSource(const FixturePhotoSource&) = delete;
    FixturePhotoSource& operator=(const FixturePhotoSource&) = delete;

    /// The captured-metadata object of the item with that index and albums.
    static MetadataValue fixtureMetadata(std::int64_t index, const std::vector<std::string>& albums);

    const std::filesystem::path& directory() const { return directory_; }
    /// Every current record, by id ascending (byte order).
    std::vector<AssetRecord> allRecords() const;
    /// Downloads completed so far.
    std::int64_t downloadCount() const;

    // Mutators: an id that is not in the library is ignored.

    /// Makes the item a live photo with a paired movie resource.
    void makeLivePhoto(const std::string& id);
    /// Marks the item adjusted and appends a rendered edit and/or its recipe.
    /// Does nothing when the item's captured metadata is not an object.
    void makeEdited(const std::string& id, bool includeRender, bool includeRecipe);
    /// Appends the JPEG half of a RAW + JPEG pair.
    void makeRawPair(const std::string& id);
    /// Stores the details (or clears them) and applies captured ones to the record.
    void setDetails(const std::string& id, const std::optional<PhotosDetails>& details);
    void setFavorite(const std::string& id, bool isFavorite);
    void setBurst(const std::vector<std::string>& ids, const std::string& burstIdentifier);
    void touch(const std::string& id, Date modificationDate);

    /// Writes an older single-folder backup of the library's dated photos into
    /// `root`: at most `limit` of them (id order; undated items, videos and
    /// live photos never), each a byte copy of its media file at the library
    /// copy path of its original (day folders in the item's zone), recorded
    /// in ".pelorin/catalog.sqlite" as a verified export with size, SHA-256
    /// and placeholder embedded metadata, plus one paired phone
    /// ("fixture-old-phone") whose 32-byte key is drawn from the identifier
    /// source on every call and paired at `clock`'s now. No sidecars, no
    /// thumbnails. A root that already has that catalog is left alone (no
    /// error), so a half-written folder is never completed later. Throws the
    /// first file or catalog error; what was written before it stays.
    /// Precondition: `limit` >= 0.
    void writeLegacyBackup(const std::filesystem::path& root, std::int64_t limit, const WallClock& clock);

    /// With a reason the library reports itself unavailable (validate, scan and
    /// download fail with NativeStorageError::sourceUnavailable carrying it);
    /// with none it is usable again.
    void setUnavailable(std::optional<std::string> reason);

    // Cleanup and restore, for tests.

    /// The source kind `liveState` reports for the id (need not exist yet).
    void setSourceKind(const std::string& id, AssetSourceKind kind);
    /// False makes `liveState` report the id as not deletable; it still moves.
    void setCanDelete(const std::string& id, bool canDelete);
    void setDeleteBehavior(DeleteBehavior behavior);
    /// Puts the item back from Recently Deleted under its own id (replacing
    /// any record there); nothing when it is not there.
    void recoverFromRecentlyDeleted(const std::string& id);
    void recoverFromRecentlyDeletedAll();
    std::map<std::string, AssetRecord> recentlyDeleted() const;
    /// Every deletion request's ids as asked, in order.
    std::vector<std::vector<std::string>> deletionRequests() const;
    /// The original id of every restore, in order.
    std::vector<std::string> restoreRequests() const;
    /// Per original id, the roles its last restore offered, in order.
    std::map<std::string, std::vector<ResourceRole>> restoredRoles() const;

    // PhotoLibraryCleanupTarget

    /// Throws NativeStorageError::sourceUnavailable while unavailable.
    std::map<std::string, LiveAssetState> liveState(const std::vector<std::string>& ids) override;
    std::set<std::string> burstMembers(const std::string& burstIdentifier) override;
    std::set<std::string> libraryIDs(std::optional<Date> from, std::optional<Date> until) override;
    /// Records the request (unless unavailable), then acts by the delete
    /// behaviour; ids not in the library are ignored. Throws
    /// NativeStorageError::sourceUnavailable with the unavailable reason, the
    /// user's refusal or the reported error.
    void moveToRecentlyDeleted(const std::vector<std::string>& ids) override;
    /// Reads each resource as a download would write it; ids not in the
    /// library are not listed. Throws NativeStorageError::sourceUnavailable
    /// while unavailable.
    std::map<std::string, std::string>
    filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) override;

    // PhotoLibraryRestoreTarget

    /// Adds the request's record as a new item "RESTORED-<UUID>/L0/001" (the
    /// UUID from the identifier source), its resources stripped of path,
    /// size, digest and embedded metadata. No file is copied: the item's
    /// downloads find its media through its captured metadata. Throws
    /// NativeStorageError::sourceUnavailable, changing nothing, when the
    /// request offers no original or names a file that does not exist.
    std::string restore(const RestoreRequest& request) override;
    std::optional<std::string> restoredItem(const std::string& restoreKey) override;

    // NativeBackupSource

    UUID sourceLibraryID() const override { return sourceLibraryID_; }
    std::string displayName() const override { return std::string(libraryName); }
    void validate() override;
    /// The requested records that exist, by id ascending.
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override;
    /// Waits the download delay, then writes the resource of the item's
    /// current record: the item's own media file for originals, edits and
    /// alternates, the shared motion clip for paired videos, a generated
    /// property list for adjustment data. Only the id of `asset` is used.
    /// Throws NativeStorageError (unavailable), BackupChunkError::sourceChanged
    /// (item, resource or its media index gone), FileReadError/FileWriteError
    /// (missing media, existing destination), drawing errors, or
    /// CancellationError; a failed download counts nothing and leaves no file.
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop = {}) override;
    /// Answers also while the library is unavailable.
    std::optional<ClosedDateRange> captureDateBounds() override;
    /// Records with from <= creation date < until, by id ascending; answers also while unavailable.
    std::vector<AssetRecord> records(Date from, Date until) override;
    /// Records without creation date, by id ascending; answers also while unavailable.
    std::vector<AssetRecord> undatedRecords() override;

private:
    void throwIfUnavailable() const;  // lock held
    /// The media index the record's captured metadata names, if usable.
    static std::optional<std::int64_t> mediaIndex(const AssetRecord& record);
    /// The drawn photo file of a media index.
    std::filesystem::path photoFile(std::int64_t index) const;
    AssetRecord* find(const std::string& id);  // lock held
    /// The shared motion clip, drawn on first need.
    std::filesystem::path motionClip(const std::stop_token& stop);

    FileSystem& files_;
    IdentifierSource& identifiers_;
    const UUID sourceLibraryID_;
    const std::filesystem::path directory_;
    const std::chrono::nanoseconds downloadDelay_;

    mutable std::mutex mutex_;
    std::map<std::string, AssetRecord> byID_;
    std::int64_t downloadCount_ = 0;
    std::optional<std::string> unavailableReason_;
    std::optional<std::filesystem::path> motionClipPath_;
    std::map<std::string, AssetRecord> recentlyDeleted_;
    std::vector<std::vector<std::string>> deletionRequests_;
    std::vector<std::string> restoreRequests_;
    std::map<std::string, std::vector<ResourceRole>> restoredRoles_;
    /// The item each restore key made.
    std::map<std::string, std::string> restoredByKey_;
    std::map<std::string, AssetSourceKind> sourceKinds_;
    std::set<std::string> undeletable_;
    DeleteBehavior deleteBehavior_;

    /// Held while the motion clip is made, so that it is drawn once.
    std::mutex motionClipMutex_;
};

} // namespace pelorin
