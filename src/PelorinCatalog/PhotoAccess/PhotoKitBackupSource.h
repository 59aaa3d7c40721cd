#pragma once
// The user's photo library as backups read it: name, date bounds, the items of
// a date range (half-open, oldest first), the undated items, a re-scan of
// chosen items and the download of one resource. Every record comes with its
// photo-database details attached, read through a details service on the
// library the user chose; details that cannot be read never fail a query.
//
// Every operation but the two read-only properties first checks for full
// read-write access; any other status, limited access included, fails with
// `NativeStorageError::sourceUnavailable`.
//
// The two album maps are built once and cached until `invalidateAlbumCache`.
// Thread-safety: any thread. One lock guards the album caches and the details
// service reference; the album maps are built under it (a second caller waits
// and gets the cached maps), but the lock is released before the service reads
// or copies the database. Lock order: this lock, then the service's.
// The library, file layer, identifier source, clock and volume provider are
// borrowed and must outlive the source.

#include "PelorinCatalog/PhotoAccess/PhotoKitSource.h"
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"
#include "PelorinCore/Backup/NativeBackupSource.h"
#include "PelorinCore/Foundation/UUID.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pelorin {

class PhotoKitBackupSource final : public NativeBackupSource {
public:
    static constexpr const char* libraryDisplayName = "Photos library on this Mac";
    static constexpr const char* accessSentence =
        "Pelorin Photos needs full access to your Photos library. Turn it on in System Settings › Privacy & "
        "Security › Photos.";
    static constexpr const char* chooseLibraryReason =
        "Choose your Photos library and turn on Full Disk Access (Settings › Photos metadata) to keep titles, "
        "captions, keywords and people.";
    static constexpr const char* unreadReason = "Photos' database copy couldn't be read.";
    static constexpr double detailsRefreshInterval = 60.0;
    static constexpr int64_t detailsFreeBytes = 15'000'000'000;

    struct AlbumMaps {
        AlbumTitleMap titles;
        AlbumDetailsMap details;
    };

    PhotoKitBackupSource(photos::PhotoLibrary& library, PhotosDatabaseDetailsService::Environment environment,
                         UUID sourceLibraryID, std::optional<std::filesystem::path> staging);
    ~PhotoKitBackupSource() override;

    /// Replaces the details service (discarding the old one's copy): a service
    /// over this library package when a staging folder is known, else none.
    void setPhotosLibrary(const std::optional<std::filesystem::path>& library);
    /// Installs a ready service (or none), discarding the old one's copy; for
    /// libraries whose database lies elsewhere in the package.
    void setDetailsService(std::unique_ptr<PhotosDatabaseDetailsService> service);
    /// Drops both album maps and makes the service drop its database copy.
    void invalidateAlbumCache();
    /// The cached maps, built on first need.
    std::shared_ptr<const AlbumMaps> albumMaps();
    /// Gives every record its photo-database details, in one service call.
    void attachDetails(std::vector<AssetRecord>& records);
    const PhotoKitSource& items() const { return photos_; }

    // NativeBackupSource
    UUID sourceLibraryID() const override { return sourceLibraryID_; }
    std::string displayName() const override { return libraryDisplayName; }
    /// The access gate and nothing else.
    void validate() override;
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override;
    /// As `scan`, without asking the details service (the comparison reads
    /// none of them, and the service answers one caller at a time).
    std::vector<AssetRecord> scanComparable(const std::set<std::string>& assetIDs) override;
    /// Fails with `assetMissing` when the resource is gone under its role,
    /// file name and type; the digest of the download is dropped (the
    /// archive writer computes the one that counts), and the file is not
    /// synced: it is a staging copy, and the writer syncs the stored one.
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override;
    std::optional<ClosedDateRange> captureDateBounds() override;
    std::vector<AssetRecord> records(Date from, Date until) override;
    std::vector<AssetRecord> undatedRecords() override;
    /// As `records` and `undatedRecords`, without asking the details service.
    std::vector<AssetRecord> comparableRecords(Date from, Date until) override;
    std::vector<AssetRecord> comparableUndatedRecords() override;

private:
    void requireAccess();
    enum class WithDetails { no, yes };
    std::vector<AssetRecord> toRecords(const std::vector<photos::PhotoAsset>& assets,
                                       WithDetails withDetails = WithDetails::yes);
    std::vector<AssetRecord> scanRecords(const std::set<std::string>& assetIDs, WithDetails withDetails);

    photos::PhotoLibrary& library_;
    PhotosDatabaseDetailsService::Environment env_;
    const UUID sourceLibraryID_;
    const std::optional<std::filesystem::path> staging_;
    PhotoKitSource photos_;

    std::mutex mutex_;
    std::shared_ptr<const AlbumMaps> albums_;                       // guarded by mutex_
    std::shared_ptr<PhotosDatabaseDetailsService> detailsProvider_; // guarded by mutex_
};

} // namespace pelorin
