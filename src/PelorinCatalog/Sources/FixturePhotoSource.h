#pragma once
// A generated photo library for disposable test runs. Construction draws a
// fixed, deterministic set of photos and movies into a folder and builds one
// item record per item in memory; the library then answers as a backup source.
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

class FixturePhotoSource final : public NativeBackupSource {
public:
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

    /// Held while the motion clip is made, so that it is drawn once.
    std::mutex motionClipMutex_;
};

} // namespace pelorin
