#include "PelorinMedia/Generated/SampleMediaCache.h"

#include "PelorinCore/Foundation/Cancellation.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>

namespace pelorin {

struct SampleMediaCache::Production {
    bool done = false;
    std::exception_ptr error;
};

namespace {

// A plain name in the cache folder: no folder part, no hidden or temporary
// name, nothing a path could climb out with.
bool plainCacheName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

} // namespace

SampleMediaCache::SampleMediaCache(FileSystem& files, IdentifierSource& identifiers,
                                   const std::filesystem::path& folder, Produced onProduced)
    : files_(files), identifiers_(identifiers), path_(folder), folder_(openOrMakeFolder(files, folder, 0700)),
      onProduced_(std::move(onProduced)) {}

SampleMediaCache::~SampleMediaCache() = default;

bool SampleMediaCache::cached(const std::string& name) {
    const auto status = files_.statAt(folder_.get(), name);
    return status && S_ISREG(status->st_mode) && status->st_size > 0;
}

std::filesystem::path SampleMediaCache::file(const SampleLibrary::Media& media, std::stop_token stop) {
    const std::string& name = media.cacheName;
    if (!plainCacheName(name)) throw std::invalid_argument("not a cache file name: " + name);
    const std::filesystem::path path = path_ / name;
    std::shared_ptr<Production> production;
    bool owner = false;
    {
        std::unique_lock lock(mutex_);
        const auto running = running_.find(name);
        if (running != running_.end()) {
            production = running->second;
        } else {
            // Looked at under the lock, so a production that just ended is
            // either still listed or already published.
            if (cached(name)) return path;
            production = std::make_shared<Production>();
            running_.emplace(name, production);
            owner = true;
        }
        if (!owner) {
            if (!changed_.wait(lock, stop, [&] { return production->done; })) throw CancellationError();
            if (production->error) std::rethrow_exception(production->error);
            return path;
        }
    }
    try {
        acquireSlot(stop);
        try {
            produce(media, stop);
        } catch (...) {
            releaseSlot();
            throw;
        }
        releaseSlot();
    } catch (...) {
        production->error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        production->done = true;
        running_.erase(name);
    }
    changed_.notify_all();
    if (production->error) std::rethrow_exception(production->error);
    if (onProduced_) onProduced_(name);
    return path;
}

void SampleMediaCache::acquireSlot(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait(lock, stop, [&] { return busySlots_ < maxProductions; })) throw CancellationError();
    ++busySlots_;
}

void SampleMediaCache::releaseSlot() {
    {
        std::lock_guard lock(mutex_);
        --busySlots_;
    }
    changed_.notify_all();
}

void SampleMediaCache::produce(const SampleLibrary::Media& media, std::stop_token stop) {
    ++productions_;
    const std::string& name = media.cacheName;
    // An empty file under the name (a crash of an older writer, or anyone
    // else's) is not an answer: it goes, and the file is made again.
    if (const auto status = files_.statAt(folder_.get(), name); status && S_ISREG(status->st_mode)) {
        if (status->st_size > 0) return;
        files_.removeFile(folder_.get(), name);
    }
    if (!media.kind.isVideo) {
        const auto jpeg = GeneratedPhoto::jpegData(media.seed, media.pixelWidth, media.pixelHeight, jpegQuality,
                                                   std::nullopt);
        if (!jpeg) throw GeneratedPhotoWriteError();
        publishNewFile(files_, identifiers_, folder_.get(), name, *jpeg);
        return;
    }
    // The movie writer puts its own finished file in place; it goes to a
    // temporary name of ours, which is then synced and linked to the real
    // name, so the name only ever holds a whole movie.
    const std::string temporary = TemporaryNames::forWrite(identifiers_);
    try {
        GeneratedVideo::write(files_, identifiers_, media.seed, path_ / temporary, media.pixelWidth,
                              media.pixelHeight, movieSeconds, movieFramesPerSecond, stop);
        const FileDescriptor movie = files_.openBeneath(folder_.get(), temporary, O_RDONLY);
        files_.sync(movie);
    } catch (...) {
        try {
            files_.removeFile(folder_.get(), temporary);
        } catch (const FileSystemError&) {
            // Never made, or left for the sweep of temporary files.
        }
        throw;
    }
    nameTemporaryFile(files_, folder_.get(), temporary, name);
    files_.sync(folder_);
}

} // namespace pelorin
