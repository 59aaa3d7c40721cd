#pragma once
// The last step of a rescan: the changes that bring the index from the last
// scan to this one. Only rows whose content differs are rewritten; an item's
// rows are compared through a fingerprint of everything they hold.
//
// Thread-safety: a pure function of its arguments (which it may share with
// threads of its own while it runs).

#include "FolderPhotoLibrary/Scanning/FolderScan.h"
#include "FolderPhotoLibrary/Scanning/ItemAssembly.h"
#include "FolderPhotoLibrary/Index/LibraryIndex.h"

#include <string>
#include <unordered_map>

namespace pelorin {

struct IndexUpdate {
    LibraryIndex::Changes changes;
    /// The index's file bookkeeping after the changes, by root-relative path.
    std::unordered_map<std::string, IndexedFile> files;
};

/// Fills the fingerprints of `assembled.items` (on up to `workers` threads)
/// and moves the facts out of `scan`. `knownFiles` and `knownItems` are the
/// index's state of the last scan.
IndexUpdate indexUpdate(FolderScan& scan, AssembledItems& assembled,
                        const std::unordered_map<std::string, IndexedFile>& knownFiles,
                        const std::unordered_map<std::string, IndexedItem>& knownItems, unsigned workers = 1);

} // namespace pelorin
