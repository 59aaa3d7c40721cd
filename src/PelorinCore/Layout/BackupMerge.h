#pragma once
// Combines a freshly scanned item record with the record stored for the same
// item: facts owned by the photo library follow the library, while copy state
// (stored paths, sizes, digests) and analysis results survive the rescan.
//
// Stored resources stay in front in their stored order (a file is named
// elsewhere by its index) and resources the library newly reports are
// appended after them. The one entry a rescan removes, an uncopied file of an
// earlier edit, moves the stored entries behind it up by one.
//
// Pure functions without state; any thread.

#include <optional>

namespace pelorin {

struct AssetRecord;

class BackupMerge {
public:
    BackupMerge() = delete;

    /// The merged record. Never fails; does not compare identifiers (callers
    /// pass the stored record of the same item, or nothing).
    static AssetRecord merge(const AssetRecord& fresh, const std::optional<AssetRecord>& existing);

    /// As `merge`, for a copy that follows the library file by file: a stored
    /// copy that alone stands for a library file which changed since it was
    /// copied (the item's modification date moved, or the library reports
    /// another size) loses its size, digest and embedded metadata, keeping
    /// its position and path, so that it is copied again. A stored copy of
    /// an earlier edit, beside the entry the new edit was appended as, stays.
    /// A file the library now lists under another name while the item is
    /// otherwise unchanged (the same modification date) is a rename: the one
    /// stored copy of its role and size whose name the library no longer
    /// lists takes the new name, keeping its path and digest, and no entry is
    /// appended for it, so its bytes are not copied a second time.
    static AssetRecord mergeCopyingChanges(const AssetRecord& fresh, const std::optional<AssetRecord>& existing);
};

} // namespace pelorin
