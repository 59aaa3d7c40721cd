#pragma once
// The photo library as the iCloud cleanup sees it: live state in batches of
// 500, burst members, the items of a date range or the undated ones, a move
// to Recently Deleted that happens for exactly the asked-for deletable
// user-library items or not at all, and restoring an item from backed-up
// files with its location, flags and albums.
//
// Live state is the library as it is now: a library that serves its last
// scan is asked to read again the items whose files changed since.
// Every operation first requires full read-write access; failures of our own
// are `NativeStorageError::sourceUnavailable` with their sentence, the
// library's errors pass through unchanged. Keeps no state but the borrowed
// backup source (for its album maps and details) and clock, which must
// outlive it.
// Any thread.

#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"

namespace pelorin {

class PhotoKitCleanupTarget final : public PhotoLibraryCleanupTarget, public PhotoLibraryRestoreTarget {
public:
    static constexpr const char* accessSentence = "Pelorin Photos needs full access to your Photos library.";
    static constexpr const char* changedSentence = "Photos' view of these items changed; nothing was deleted.";
    static constexpr const char* noOriginalSentence = "The backup has no original for this item.";
    static constexpr const char* notReportedSentence = "Photos didn't report the restored item.";
    static constexpr std::size_t liveStateBatch = 500;

    /// `clock` stamps a restored location that has no creation date.
    PhotoKitCleanupTarget(photos::PhotoLibrary& library, PhotoKitBackupSource& source, const WallClock& clock)
        : library_(library), source_(source), clock_(clock) {}

    static AssetSourceKind sourceKind(uint64_t sourceType);

    std::map<std::string, LiveAssetState> liveState(const std::vector<std::string>& ids) override;
    std::set<std::string> burstMembers(const std::string& burstIdentifier) override;
    std::set<std::string> libraryIDs(std::optional<Date> from, std::optional<Date> until) override;
    void moveToRecentlyDeleted(const std::vector<std::string>& ids) override;
    /// Each resource's bytes as the library serves them, never from the cloud.
    std::map<std::string, std::string>
    filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) override;
    std::string restore(const RestoreRequest& request) override;
    std::optional<std::string> restoredItem(const std::string& restoreKey) override;

private:
    void requireAccess();
    photos::PhotoLibrary& library_;
    PhotoKitBackupSource& source_;
    const WallClock& clock_;
};

} // namespace pelorin
