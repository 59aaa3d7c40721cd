#pragma once
// An in-memory photo library as the iCloud cleanup sees it, for tests: items
// held as live states, an all-or-nothing move by default, and switches for
// what a real library may do between two reads (refuse a move, move only
// part of it, change an item). Restores make new items named "restored-<n>".
//
// Thread-safe: every member runs under one lock; the hooks are called with it
// released.

#include "PelorinCatalog/Cleanup/PhotoLibraryCleanupTarget.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelorin::test {

class FakeCleanupTarget final : public PhotoLibraryCleanupTarget, public PhotoLibraryRestoreTarget {
public:
    /// Adds or replaces items as captured, personal, deletable user-library items.
    void add(const std::vector<AssetRecord>& records);
    void set(const std::string& id, LiveAssetState state);
    std::optional<LiveAssetState> item(const std::string& id) const;
    std::set<std::string> ids() const;
    /// Items moved away so far, in order.
    std::vector<std::string> recentlyDeleted() const;
    /// Puts a moved item back under its own id.
    void putBack(const std::string& id);

    /// Thrown by the next moves instead of moving anything.
    std::optional<std::string> refuseMoves;
    /// Moves only the first n asked-for items, then throws.
    std::optional<size_t> partialMove;
    /// Called with the ids of each move before it happens (outside the lock).
    std::function<void(const std::vector<std::string>&)> beforeMove;
    /// Called at each live-state read before answering (outside the lock).
    std::function<void(const std::vector<std::string>&)> beforeLiveState;
    /// The library whose files stand for the items' files when a batch
    /// proves them against their copies; without one, every item's files
    /// count as the bytes its copies hold.
    PhotoLibraryCleanupTarget* filesFrom = nullptr;
    /// Given instead of every burst's members, as a library may answer.
    std::optional<std::set<std::string>> burstAnswer;
    /// Thrown by every restore instead of creating an item.
    std::optional<std::string> refuseRestores;

    int liveStateCalls() const;
    std::vector<RestoreRequest> restores() const;
    /// The files of each restore, read while the call ran.
    std::vector<std::map<std::string, std::vector<uint8_t>>> restoredFiles() const;

    std::map<std::string, LiveAssetState> liveState(const std::vector<std::string>& ids) override;
    std::set<std::string> burstMembers(const std::string& burstIdentifier) override;
    std::set<std::string> libraryIDs(std::optional<Date> from, std::optional<Date> until) override;
    void moveToRecentlyDeleted(const std::vector<std::string>& ids) override;
    std::map<std::string, std::string>
    filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) override;
    std::string restore(const RestoreRequest& request) override;
    std::optional<std::string> restoredItem(const std::string& restoreKey) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, LiveAssetState> items_;
    std::map<std::string, LiveAssetState> deleted_;
    std::vector<std::string> deletedOrder_;
    std::vector<RestoreRequest> restores_;
    std::map<std::string, std::string> restoredByKey_;
    std::vector<std::map<std::string, std::vector<uint8_t>>> restoredFiles_;
    int liveStateCalls_ = 0;
};

} // namespace pelorin::test
