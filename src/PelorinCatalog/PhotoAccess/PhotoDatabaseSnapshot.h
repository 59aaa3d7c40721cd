#pragma once
// The photo library's own SQLite database is never queried in place: it is
// either probed for readability or copied, with SQLite's online backup, into a
// private file that is then read at leisure.
//
// The source is always opened read-only, as a file from outside (defensive,
// untrusted schema), with a busy timeout of 5 seconds. A copy goes to a hidden
// ".<UUID>.partial" file (created 0600) beside the destination, is copied 256
// pages per step, must pass "PRAGMA quick_check", and is then moved to the
// destination without replacing anything.
//
// A source that keeps being written from another connection restarts an online
// backup at every step. After `maxRestarts` restarts the copy stops stepping
// and takes the rest in one step under one read transaction of the source, so
// a copy always ends (writers wait for that step, or carry on beside it in WAL
// mode).
//
// Stateless; each call opens its own connections, so concurrent calls to
// different destinations never meet. Calls block the calling thread.

#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <filesystem>
#include <functional>
#include <stop_token>

namespace pelorin {

class PhotoDatabaseSnapshot {
public:
    static constexpr int busyTimeoutMs = 5000;
    static constexpr int pagesPerStep = 256;
    static constexpr int maxRestarts = 8;

    /// Proves that the database at `source` opens and its schema can be read.
    /// Throws SQLiteError.
    static void check(const std::filesystem::path& source);

    /// Called after each step that leaves pages to copy, with the remaining and
    /// total page counts (tests watch a copy progress with it).
    using Progress = std::function<void(int remaining, int total)>;

    /// Writes a complete, checked copy of `source` to the new file
    /// `destination` (absolute). Throws FileSystemError EEXIST when anything is
    /// at `destination` (nothing touched then), SQLiteError when the source
    /// cannot be opened, read or copied, SQLiteError with SQLITE_CORRUPT when
    /// the copy fails its quick check, FileSystemError for the folder, the
    /// temporary file or the move, and CancellationError when `stop` is
    /// triggered between steps. After a failure nothing new is left but the
    /// destination's parent folder.
    static void capture(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& source,
                        const std::filesystem::path& destination, std::stop_token stop = {},
                        const Progress& progress = {});
};

} // namespace pelorin
