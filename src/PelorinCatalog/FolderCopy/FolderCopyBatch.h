#pragma once
// The items of a folder-copy run whose files are all written but not yet
// known to be on the disk, and the one barrier that makes them so.
//
// An item's downloads and sidecars are written without a sync each; the
// item then waits here. The engine takes the whole batch, makes it durable
// at once (one sync of the whole file system where that promises
// everything, else one sync per written file and per folder whose entries
// changed, the folders up to the copy's root included) and only then stores
// the items' records and verified jobs. A crash before that store leaves the
// items due: a resumed run finds their files as strays, keeps those whose
// bytes match a fresh download and sets the others aside.
//
// A batch is due once it holds `mostItems` items or `mostBytes` bytes, or
// once its first item has waited `longestWait` seconds by the engine's
// clock, as the scheduler sees when an item finishes; the scheduler also
// takes it when nothing is left in flight and before a run stops. A crash
// costs at most one batch of copying again.
//
// Thread-safety: the download threads add while the scheduler reads and
// takes; one mutex guards the items. `makeDurable` touches no state.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Records/ExportJob.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelorin {

class FileSystem;

class FolderCopyBatch {
public:
    static constexpr std::size_t mostItems = 64;
    static constexpr std::int64_t mostBytes = std::int64_t(256) << 20;
    static constexpr double longestWait = 2.0;

    /// One item whose files are written.
    struct Finished {
        /// The job as the item was claimed.
        ExportJob job;
        /// The record with every stored-file field of this attempt.
        AssetRecord record;
        std::int64_t bytes = 0;
        /// Files this attempt wrote, relative to the copy's root.
        std::set<std::string> files;
        /// Folders whose entries this attempt changed (named, replaced,
        /// moved away or made), relative to the root; "" is the root.
        std::set<std::string> folders;
    };

    void add(Finished item, Date now);
    bool empty() const;
    bool due(Date now) const;
    /// The ids of the items waiting, which still read as due in the catalog.
    std::set<std::string> waiting() const;
    /// Every waiting item, in the order they were added; the batch is empty
    /// afterwards.
    std::vector<Finished> take();

    /// Makes every file and folder entry of `items` durable beneath `root`.
    /// Throws FileSystemError; nothing of `items` may then be trusted.
    static void makeDurable(FileSystem& files, const std::filesystem::path& root,
                            const std::vector<Finished>& items);

private:
    mutable std::mutex mutex_;
    std::vector<Finished> items_; // guarded by mutex_
    std::int64_t bytes_ = 0;      // guarded by mutex_
    std::optional<Date> firstAt_; // guarded by mutex_
};

} // namespace pelorin
