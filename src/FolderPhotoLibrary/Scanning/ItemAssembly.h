#pragma once
// The middle step of a rescan: turn the scanned files into library items.
// Files pair into items folder by folder; each item keeps its identifier
// (same key, else a renamed file's item, else the one a restore gave it);
// its facts come from its primary file with XMP sidecars on top; flags,
// bursts and albums come from library.json, restore records and keyword
// hierarchies; then bursts get their representative frame and albums their
// folders. Pure: reads only restore records, writes nothing.
//
// Thread-safety: `assembleItems` may run on any thread; it touches only its
// arguments.

#include "FolderPhotoLibrary/Scanning/FolderScan.h"
#include "FolderPhotoLibrary/Index/LibraryIndex.h"
#include "FolderPhotoLibrary/Index/LibraryManifest.h"
#include "FolderPhotoLibrary/Scanning/LibrarySnapshot.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelorin {

class IdentifierSource;

/// Whether the index is to be brought up to date from the items assembled.
enum class ForIndex { yes, no };

struct AssembledItems {
    std::shared_ptr<LibrarySnapshot> snapshot;
    // The rest is made only for the index (`ForIndex::yes`), else left empty.
    /// Index rows, at the positions of `snapshot->items`.
    std::vector<IndexRow> rows;
    /// The index's bookkeeping by item UUID; fingerprints are left empty.
    std::unordered_map<std::string, IndexedItem> items;
    /// Item UUID by root-relative file path, for every file that joined an item.
    std::unordered_map<std::string, std::string> itemOfFile;
};

/// Runs `body(i)` for every `i` below `count`, on up to `workers` threads
/// (at least one; a few hundred positions or more per thread, since starting
/// one costs more than a few items take). The first exception of any
/// position stops the rest and is rethrown once every thread has finished.
void forEachInParallel(size_t count, unsigned workers, const std::function<void(size_t)>& body);

/// Items of `scan`. `knownItems` are the index's items of the last scan;
/// `now` becomes the modification date of an item whose files changed; new
/// items take their identifiers from `identifiers`. Up to `workers` threads
/// (at least one) build the items of a large library, each item from its own
/// files alone; the result is the same whatever their number.
AssembledItems assembleItems(FileSystem& files, int rootFd, const FolderScan& scan, const LibraryManifest& manifest,
                             const std::unordered_map<std::string, IndexedItem>& knownItems, double now,
                             IdentifierSource& identifiers, unsigned workers = 1, ForIndex forIndex = ForIndex::yes);

} // namespace pelorin
