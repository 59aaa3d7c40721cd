#pragma once
// A private folder on the Mac's own disk for one export: "<prefix><UUID>"
// created 0700 directly inside a staging parent that must already exist, and
// removed with everything in it when the object goes away.
//
// Removal never follows a symbolic link. Whatever the download step left in
// the folder is removed entry by entry relative to descriptors held open
// since the folder was made: a link is unlinked as the name it is, so a link
// to a folder elsewhere leaves that folder and its files untouched; a
// sub-folder is opened beneath its parent without following links before its
// entries go. The parent is held open too, so a parent path swapped for a
// link after creation changes nothing.
//
// One folder may hold the files of many exports at once (a chunk's resources
// staged side by side), each under a name from `uniqueName`. Their files can
// be handed to `removeLater`, so that the threads done with them need not
// wait for the disk to free their blocks: a thread of the folder's own
// removes them, a few at most waiting, and the folder's removal waits for
// it before anything else goes.
//
// Ownership and threads: neither copied nor moved; often shared by the
// exports staging in it, the last of them removing it. `path`, `descriptor`
// `uniqueName` and `removeLater` may be called from any thread at once;
// `remove` and the destructor by one thread, once nothing else uses the
// folder. The file layer must outlive it.

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelorin {

class StagingFolder {
public:
    static constexpr mode_t folderMode = 0700;

    /// Creates the folder. `parent` must be absolute and its last component
    /// not a link; a missing parent is FileSystemError (ENOENT) and is never
    /// created. Throws FileSystemError from the file layer.
    StagingFolder(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& parent,
                  std::string_view prefix);
    /// Removes the folder (see `remove`), ignoring any failure.
    ~StagingFolder();
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    /// The folder's absolute path.
    const std::filesystem::path& path() const { return path_; }
    /// The file layer it was made through.
    FileSystem& files() const { return files_; }
    /// The folder, held open since it was made.
    const FileDescriptor& descriptor() const { return folder_; }

    /// A name no other call on this folder gives: `base` behind a number of
    /// this folder's own ("<n>-<base>").
    std::string uniqueName(std::string_view base);

    /// Removes the file `name` in the folder (as the name it is, never
    /// following a link) on the folder's own thread; on the calling one when
    /// `maxWaitingRemovals` are waiting already. Errors are ignored: what
    /// stays goes with the folder, or with the next sweep of staging.
    void removeLater(std::string name);
    static constexpr std::size_t maxWaitingRemovals = 64;

    /// Removes the folder and everything beneath it without following links,
    /// once the removals handed over are done. Harmless when repeated. Throws FileSystemError for the first entry
    /// that cannot be removed; the entries after it stay.
    void remove();

    /// Removes the entry `name` directly in the open folder `parent`: a file
    /// or link as the name it is, a folder with everything beneath it, never
    /// following a link. Throws FileSystemError for the first entry that
    /// cannot be removed.
    static void removeEntry(FileSystem& files, const FileDescriptor& parent, std::string_view name);

private:
    void removeWaiting();
    /// Ends the removal thread once the removals waiting are done.
    void endRemovals() noexcept;

    FileSystem& files_;
    FileDescriptor parent_;
    FileDescriptor folder_;
    std::string name_;
    std::filesystem::path path_;
    std::atomic<std::uint64_t> names_{0};
    bool removed_ = false;
    std::mutex removalMutex_;
    std::condition_variable removalWanted_;
    std::deque<std::string> waitingRemovals_; // guarded by removalMutex_
    bool removalsEnd_ = false;                // guarded by removalMutex_
    std::thread remover_;                     // started with the first removal handed over; guarded by removalMutex_
};

} // namespace pelorin
