#pragma once
// The photo-database details of items, answered from one private copy of the
// photo library's database kept in a staging folder. The copy is made on
// first use; it is made again when an asked-for item that the copy lacks, or
// holds in an older state, was changed by the library after the copy was
// taken, and when an item the copy lacks is asked for the first time (the
// library may have taken it in with old file times), but only once the copy
// is at least `minimumRefreshInterval` old. Items still absent after that one
// copy (another library, no date), listed twice or without an attributes row
// never cause another: a library of gigabytes is not re-copied every minute
// for a row that will never appear. No copy is made when it
// would leave less than `minimumFreeBytes` (plus twice the database's size)
// free on the staging volume. The live database is never queried in place.
//
// Thread-safety: one lock serialises `details` and `discard` completely, so a
// copy is never replaced or deleted while it is read, and concurrent first
// calls make one copy. Time, free space, identifiers and file calls come from
// the injected sources, which must outlive the service. The service owns its
// copy's file and deletes it when the copy is replaced, discarded or the
// service goes away.

#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

/// Answers one `PhotosDetails` per distinct item id, keyed by that id. May
/// block for as long as a copy of the database takes; any thread.
class PhotosDetailsProvider {
public:
    virtual ~PhotosDetailsProvider() = default;
    virtual std::map<std::string, PhotosDetails> details(const std::vector<PhotosDetailsRequest>& items) = 0;
};

class PhotosDatabaseDetailsService final : public PhotosDetailsProvider {
public:
    static constexpr const char* copyPrefix = "pelorin-photos-details-";
    static constexpr const char* noAccessReason =
        "Pelorin can't read Photos' database. Turn on Full Disk Access for Pelorin Photos (Settings › Photos metadata).";
    static constexpr const char* noSpaceReason = "Not enough free space on this Mac to copy Photos' database.";

    struct Environment {
        FileSystem& files;
        IdentifierSource& identifiers;
        const WallClock& clock;
        const VolumeSpaceProvider& volumes;
    };

    /// The live database of a library package: "<library>/database/Photos.sqlite".
    static std::filesystem::path databaseOf(const std::filesystem::path& library);

    /// Stores the values; no copy yet and no file access.
    PhotosDatabaseDetailsService(Environment environment, const std::filesystem::path& library,
                                 std::filesystem::path staging, double minimumRefreshInterval,
                                 int64_t stagingFreeBytes);
    /// The same over a database file given directly (the folder library keeps
    /// its index elsewhere in its package).
    static std::unique_ptr<PhotosDatabaseDetailsService> forDatabase(Environment environment,
                                                                     std::filesystem::path database,
                                                                     std::filesystem::path staging,
                                                                     double minimumRefreshInterval,
                                                                     int64_t stagingFreeBytes);
    ~PhotosDatabaseDetailsService() override;
    PhotosDatabaseDetailsService(const PhotosDatabaseDetailsService&) = delete;
    PhotosDatabaseDetailsService& operator=(const PhotosDatabaseDetailsService&) = delete;

    /// Unreadable database, too little space or a failed copy with no copy to
    /// fall back on: every item unavailable with that sentence. Throws only
    /// the reader's SQLiteError (a statement failing on the copy).
    std::map<std::string, PhotosDetails> details(const std::vector<PhotosDetailsRequest>& items) override;
    /// Deletes the current copy, if any, and forgets it. Never fails.
    void discard();

    /// The current copy's file, for tests and diagnostics.
    std::optional<std::filesystem::path> currentCopy() const;

private:
    struct Copy {
        std::filesystem::path file;
        std::unique_ptr<PhotosDatabaseDetailsReader> reader;
        Date takenAt;
    };
    struct DatabaseTag {};
    PhotosDatabaseDetailsService(Environment environment, DatabaseTag, std::filesystem::path database,
                                 std::filesystem::path staging, double minimumRefreshInterval,
                                 int64_t stagingFreeBytes);

    /// A failure sentence, or nothing when a new copy is current.
    std::optional<std::string> refresh(std::unique_lock<std::mutex>& held);
    void removeQuietly(const std::filesystem::path& file);

    Environment env_;
    const std::filesystem::path database_;
    const std::filesystem::path staging_;
    const double minimumRefreshInterval_;
    const int64_t minimumFreeBytes_;

    mutable std::mutex mutex_;
    std::optional<Copy> copy_; // guarded by mutex_
    /// Items that were missing when a copy was made for them; guarded by mutex_.
    std::set<std::string> triedWhenMissing_;
};

} // namespace pelorin
