#pragma once
// What the iCloud cleanup asks of the photo library: the live state of items,
// the members of a burst, the items of a date range, an all-or-nothing move
// to Recently Deleted, and (as a restore target) putting an item back from
// backed-up files. Implementations must accept calls from any thread; the
// cleanup engine makes one call at a time.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/AssetRecord.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

enum class AssetSourceKind { userLibrary, cloudShared, iTunesSynced, unknown };
std::string_view rawValue(AssetSourceKind kind);

/// What the photo library says about one item now.
struct LiveAssetState {
    AssetRecord record;
    AssetSourceKind sourceKind = AssetSourceKind::unknown;
    bool canDelete = false;
};

struct RestoreResource {
    ResourceRole role = ResourceRole::original;
    /// A local file holding the resource; the library copies it.
    std::filesystem::path file;
    std::string originalFilename;
    std::optional<std::string> uti;
    friend bool operator==(const RestoreResource&, const RestoreResource&) = default;
};

struct RestoreRequest {
    std::string originalAssetID;
    AssetRecord record;
    std::vector<RestoreResource> resources;
    /// The ledger entry being restored (its id): the target remembers the
    /// item it makes for it, and makes no second one for the same key.
    std::string restoreKey;
};

class PhotoLibraryCleanupTarget {
public:
    virtual ~PhotoLibraryCleanupTarget() = default;
    /// Items the library no longer has are absent from the map.
    virtual std::map<std::string, LiveAssetState> liveState(const std::vector<std::string>& ids) = 0;
    virtual std::set<std::string> burstMembers(const std::string& burstIdentifier) = 0;
    /// With both bounds: items created in [from, until); otherwise the undated items.
    virtual std::set<std::string> libraryIDs(std::optional<Date> from, std::optional<Date> until) = 0;
    /// Exactly these items, all or none.
    virtual void moveToRecentlyDeleted(const std::vector<std::string>& ids) = 0;
};

class PhotoLibraryRestoreTarget {
public:
    virtual ~PhotoLibraryRestoreTarget() = default;
    /// Creates a new item from the request's files; returns its local
    /// identifier. A request whose `restoreKey` made an item that is still in
    /// the library answers that item and makes none.
    virtual std::string restore(const RestoreRequest& request) = 0;
    /// The item a restore with this key made, while it is in the library.
    virtual std::optional<std::string> restoredItem(const std::string& restoreKey) = 0;
};

} // namespace pelorin
