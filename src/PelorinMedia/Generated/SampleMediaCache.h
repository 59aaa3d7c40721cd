#pragma once
// The bytes behind the sample library's media answers: each picture or movie
// is produced once, kept in one folder under its `cacheName`, and served from
// there ever after. JPEGs at quality 0.82 with no caption (so no font enters
// the bytes), movies of 8 s at 24 fps.
//
// A file is never seen half made: it is written to a temporary file, synced
// and only then linked to its name, never replacing anything. A failed
// production leaves nothing behind, and a zero-length file under a name
// counts as missing and is made again.
//
// Requests cannot pin the machine: there is one production per `cacheName`
// at a time, later requests for it wait for that one, and at most two
// productions run at once; the rest wait their turn.
//
// Thread-safety: `file` may be called from any number of threads at once.
// `files` and `identifiers` must outlive the cache and allow calls from any
// thread (the real ones do).

#include "PelorinCore/Sample/SampleLibrary.h"
#include "Platform/Files/FileDescriptor.h"
#include "Platform/Files/FileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

namespace pelorin {

class SampleMediaCache {
public:
    static constexpr double jpegQuality = 0.82;
    static constexpr double movieSeconds = 8;
    static constexpr int movieFramesPerSecond = 24;
    static constexpr int maxProductions = 2;

    /// Told the cache name of each file made and published, from the thread
    /// that made it; must allow calls from any thread.
    using Produced = std::function<void(const std::string& cacheName)>;

    /// Opens the cache folder, making it (0700) when missing. Throws
    /// FileSystemError when it cannot be opened or made.
    SampleMediaCache(FileSystem& files, IdentifierSource& identifiers, const std::filesystem::path& folder,
                     Produced onProduced = {});
    ~SampleMediaCache();
    SampleMediaCache(const SampleMediaCache&) = delete;
    SampleMediaCache& operator=(const SampleMediaCache&) = delete;

    /// The cached file of `media`, produced first when missing. Throws
    /// std::invalid_argument for a cache name that is not a plain file name,
    /// CancellationError when `stop` is requested while waiting or making a
    /// movie, GeneratedPhotoWriteError, GeneratedVideo's errors or
    /// FileSystemError when the production fails (each waiter of that
    /// production gets the same error).
    std::filesystem::path file(const SampleLibrary::Media& media, std::stop_token stop = {});

    const std::filesystem::path& folder() const { return path_; }
    /// Productions started since construction, failed ones included.
    int64_t productions() const { return productions_.load(); }

private:
    struct Production;
    bool cached(const std::string& name);
    void produce(const SampleLibrary::Media& media, std::stop_token stop);
    void acquireSlot(std::stop_token stop);
    void releaseSlot();

    FileSystem& files_;
    IdentifierSource& identifiers_;
    std::filesystem::path path_;
    FileDescriptor folder_;
    Produced onProduced_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::shared_ptr<Production>> running_;  ///< guarded by mutex_
    int busySlots_ = 0;                                            ///< guarded by mutex_
    std::atomic<int64_t> productions_{0};
};

} // namespace pelorin
