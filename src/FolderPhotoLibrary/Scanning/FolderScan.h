#pragma once
// The first step of a rescan: walk the library folder (and the library's
// cloud and restored areas), compare every file with what the index knew, and
// read the facts of the files that are new or changed, and of files whose
// facts an older reader took (see `kMediaFactsVersion`).
//
// Facts are read by a bounded pool of worker threads, each taking the next
// file to read; results land at the file's own position, so a scan gives the
// same result whatever the number of workers. Nothing is written: the caller
// applies the outcome to the index on its own thread.
//
// Thread-safety: `scanFolder` may run on any thread; it calls the facts
// reader from several threads at once.

#include "FolderPhotoLibrary/Index/LibraryIndex.h"
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "Platform/Files/FileSystem.h"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace pelorin {

/// One library file as the walk found it.
struct ScannedFile {
    /// Root-relative path, its folder ("" at the top) and its name.
    std::string path, dir, name;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    uint64_t inode = 0;
};

struct FolderScan {
    std::vector<ScannedFile> files;
    /// Every position below matches `files`.
    std::vector<MediaFacts> facts;
    /// The facts version each of `facts` was read with.
    std::vector<int> factsVersion;
    /// The item the file belonged to, by path or (after a rename) by inode and size; "" for none.
    std::vector<std::string> carriedItem;
    /// The file is new, or its size, time or inode differ from the index's.
    std::vector<bool> changed;
    std::unordered_set<std::string> present;
    /// The same files as the index knew, none changed and no facts read again.
    bool unchanged = false;
};

/// Scans the folder open at `rootFd` (the same folder as `root`). Folders that
/// cannot be read keep their files as the index last knew them. Facts are read
/// with `workers` threads (at least one). An exception from `reader` stops the
/// remaining reads and reaches the caller once every worker has finished.
/// A stop requested through `cancel` is seen between two files' reads and
/// ends the scan with CancellationError once every worker has finished.
FolderScan scanFolder(FileSystem& fileSystem, int rootFd, const std::filesystem::path& root,
                      const std::unordered_map<std::string, IndexedFile>& known, const MediaFactsReader& reader,
                      unsigned workers, std::stop_token cancel = {});

} // namespace pelorin
