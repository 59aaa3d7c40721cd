#pragma once
// The last step of a rescan: the changes that bring the index from the last
// scan to this one. Only rows whose content differs are rewritten; an item's
// rows are compared through a fingerprint of everything they hold.
//
// Thread-safety: each function touches only its arguments (`indexChanges`
// shares them with threads of its own while it runs).

#include "FolderPhotoLibrary/Scanning/FolderScan.h"
#include "FolderPhotoLibrary/Scanning/ItemAssembly.h"
#include "FolderPhotoLibrary/Index/LibraryIndex.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace pelorin {

/// What the index's rows are written from besides the files it lists: the
/// "library.json" text of the scan (`manifestText`, none when absent) and the
/// way items are assembled and compared. Stored with the changes; a later
/// scan that finds the index's files unchanged and the same stamp would
/// assemble the very rows the index holds, so it has nothing to write.
std::string scanStamp(const std::optional<std::string>& manifestText);

/// The changes that bring the index from `knownFiles` and `knownItems` (its
/// state at the last scan) to `scan` and `assembled`. Fills the fingerprints
/// of `assembled.items`, on up to `workers` threads.
LibraryIndex::Changes indexChanges(const FolderScan& scan, AssembledItems& assembled,
                                   const std::unordered_map<std::string, IndexedFile>& knownFiles,
                                   const std::unordered_map<std::string, IndexedItem>& knownItems,
                                   unsigned workers = 1);

/// Brings `files` (the index's file bookkeeping of the last scan, by
/// root-relative path) to `scan`, in place, once its changes are applied.
/// Moves the facts out of `scan`.
void updateKnownFiles(std::unordered_map<std::string, IndexedFile>& files, FolderScan& scan,
                      const AssembledItems& assembled);

} // namespace pelorin
