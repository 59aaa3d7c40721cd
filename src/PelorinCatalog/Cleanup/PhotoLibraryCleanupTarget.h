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

/// One file of an item, by its name, byte size and SHA-256 (lower-case hex):
/// as the copies on the drives hold it, or as the library holds it now.
struct CopiedFile {
    std::string originalFilename;
    int64_t byteSize = 0;
    std::string sha256;
    friend bool operator==(const CopiedFile&, const CopiedFile&) = default;
};

/// Why `found`, the files an item would leave the library with as read now,
/// are not all bytes its copies hold: the first file that is not one of
/// `copied` (a file is taken once). Nothing when every file found is covered;
/// copied files the library no longer shows do not count against it.
std::optional<std::string> differenceFromCopies(const std::vector<CopiedFile>& copied,
                                                const std::vector<CopiedFile>& found);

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
    /// Reads every file of each listed item now, in full, through the file
    /// layer, and returns the items whose files are not bytes their copies
    /// hold (`differenceFromCopies`), each with that sentence. An item the
    /// library no longer has is not listed: the move answers for it.
    virtual std::map<std::string, std::string>
    filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) = 0;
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
