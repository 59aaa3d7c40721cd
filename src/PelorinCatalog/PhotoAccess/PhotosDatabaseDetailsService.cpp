/*
 * Keeps one staged copy of a photo database and answers detail requests through a reader opened on
 * it. details() makes the copy when there is none, asks the reader, and then judges from the
 * reasons in the answer whether a newer copy could help. refresh() finishes a new copy before it
 * gives up the old one, so a failed attempt leaves the previous answer usable. One mutex guards
 * the copy and the set of ids already tried, and it stays held while copying and reading.
 */
#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsService.h"

#include "PelorinCatalog/PhotoAccess/PhotoDatabaseSnapshot.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"
#include "Platform/Files/TemporaryNames.h"

#include <fcntl.h>

namespace pelorin {

namespace {

// Really opens the file instead of looking at permission bits, so a refusal by the system shows up
// here as well. A folder or other special file under that name counts as unreadable.
bool isReadableFile(FileSystem& files, const std::filesystem::path& file) {
    try {
        const FileDescriptor folder = files.openFolder(file.parent_path());
        const FileDescriptor opened = files.openBeneath(folder.get(), file.filename().string(), O_RDONLY);
        return S_ISREG(files.status(opened).st_mode);
    } catch (const FileSystemError&) {
        return false;
    }
}

// A missing file or failed call gives 0, in which case refresh() asks only for the fixed minimum
// of free space.
int64_t sizeOf(FileSystem& files, const std::filesystem::path& file) {
    try {
        const FileDescriptor folder = files.openFolder(file.parent_path());
        const auto st = files.statAt(folder.get(), file.filename().string());
        return st ? static_cast<int64_t>(st->st_size) : 0;
    } catch (const FileSystemError&) {
        return 0;
    }
}

// Gives the items one shared reason under the reader's source name, so callers can treat a failed
// copy like any other unavailable answer.
std::map<std::string, PhotosDetails> everyItem(const std::vector<PhotosDetailsRequest>& items,
                                               const std::string& reason) {
    std::map<std::string, PhotosDetails> out;
    for (const auto& item : items)
        out.insert_or_assign(item.id,
                             PhotosDetails::unavailable(reason, std::string(PhotosDatabaseDetailsReader::sourceName)));
    return out;
}

/// A newer copy can only help an item that the copy lacks or has in an older
/// state. One the library changed after the copy was taken always asks for
/// it; one merely missing asks once (the library may have taken it in with
/// its old file times), since an item of another library, or one without a
/// date, would otherwise make every call copy the whole database again.
std::set<std::string> missingOnce(const std::vector<PhotosDetailsRequest>& items,
                                  const std::map<std::string, PhotosDetails>& answer,
                                  const std::set<std::string>& alreadyTried) {
    std::set<std::string> ids;
    for (const auto& item : items) {
        const auto it = answer.find(item.id);
        // The reason text is the signal between reader and service, so both must go on using the
        // reader's shared constant.
        if (it != answer.end() && it->second.reason == PhotosDatabaseDetailsReader::notFoundReason &&
            !alreadyTried.contains(item.id))
            ids.insert(item.id);
    }
    return ids;
}

bool changedSinceCopy(const std::vector<PhotosDetailsRequest>& items,
                      const std::map<std::string, PhotosDetails>& answer, Date copyTakenAt) {
    for (const auto& item : items) {
        // Only a change strictly later than the copy counts. With a copy taken at 100, an item
        // changed at 90 or 100 is passed over here even if it is missing; missingOnce() gives that
        // one its single try.
        if (!item.modificationDate || *item.modificationDate <= copyTakenAt) continue;
        const auto it = answer.find(item.id);
        if (it == answer.end()) continue;
        const auto& reason = it->second.reason;
        if (reason == PhotosDatabaseDetailsReader::notFoundReason || reason == PhotosDatabaseDetailsReader::staleReason)
            return true;
    }
    return false;
}

} // namespace

std::filesystem::path PhotosDatabaseDetailsService::databaseOf(const std::filesystem::path& library) {
    return library / "database" / "Photos.sqlite";
}

PhotosDatabaseDetailsService::PhotosDatabaseDetailsService(Environment environment,
                                                           const std::filesystem::path& library,
                                                           std::filesystem::path staging,
                                                           double minimumRefreshInterval, int64_t stagingFreeBytes)
    : PhotosDatabaseDetailsService(environment, DatabaseTag{}, databaseOf(library), std::move(staging),
                                   minimumRefreshInterval, stagingFreeBytes) {}

// The tag keeps this constructor apart from the public one, whose other parameters also accept a
// path in the same place, there meaning the library and here the database file.
PhotosDatabaseDetailsService::PhotosDatabaseDetailsService(Environment environment, DatabaseTag,
                                                           std::filesystem::path database,
                                                           std::filesystem::path staging,
                                                           double minimumRefreshInterval, int64_t stagingFreeBytes)
    : env_(environment), database_(std::move(database)), staging_(std::move(staging)),
      minimumRefreshInterval_(minimumRefreshInterval), minimumFreeBytes_(stagingFreeBytes) {}

std::unique_ptr<PhotosDatabaseDetailsService>
PhotosDatabaseDetailsService::forDatabase(Environment environment, std::filesystem::path database,
                                          std::filesystem::path staging, double minimumRefreshInterval,
                                          int64_t stagingFreeBytes) {
    // make_unique can't reach the private constructor, hence the plain new, owned at once by the
    // unique_ptr.
    return std::unique_ptr<PhotosDatabaseDetailsService>(new PhotosDatabaseDetailsService(
        environment, DatabaseTag{}, std::move(database), std::move(staging), minimumRefreshInterval,
        stagingFreeBytes));
}

PhotosDatabaseDetailsService::~PhotosDatabaseDetailsService() { discard(); }

std::map<std::string, PhotosDetails>
PhotosDatabaseDetailsService::details(const std::vector<PhotosDetailsRequest>& items) {
    std::unique_lock lock(mutex_);
    if (!copy_) {
        // copy_ stays empty after a failure, so the next call tries again, for instance once
        // access has been granted.
        if (const auto failure = refresh(lock)) return everyItem(items, *failure);
    }
    auto answer = copy_->reader->details(items);
    const double age = Date::now(env_.clock).timeIntervalSince(copy_->takenAt);
    // A young copy ends the matter before the answer is examined, so frequent calls can't trigger
    // copy after copy.
    if (age < minimumRefreshInterval_) return answer;
    const std::set<std::string> missing = missingOnce(items, answer, triedWhenMissing_);
    if (missing.empty() && !changedSinceCopy(items, answer, copy_->takenAt)) return answer;
    // A failed refresh left the old copy in place, so its answer still stands. The missing ids
    // aren't marked as tried in this case and may ask again.
    if (refresh(lock)) return answer;
    // Marked only once a copy has been made for them. The set outlives the copy, so replacing or
    // discarding that doesn't give these ids another try.
    triedWhenMissing_.insert(missing.begin(), missing.end());
    // The new reader starts with an empty memory, so the whole list is read again from the new
    // copy.
    return copy_->reader->details(items);
}

// Checks access first, then space, then copies. copy_ changes only after both capture and opening
// have succeeded. The lock parameter is unused and just shows that the caller must hold the mutex.
std::optional<std::string> PhotosDatabaseDetailsService::refresh(std::unique_lock<std::mutex>&) {
    if (!isReadableFile(env_.files, database_)) return std::string(noAccessReason);
    const int64_t size = sizeOf(env_.files, database_);
    // Twice the database's size is set aside. With a 3 GB database and a 5 GB minimum, 11 GB
    // available is just enough. When the free space is unknown the check is skipped.
    if (const auto available = env_.volumes.availableBytes(staging_);
        available && *available - 2 * size < minimumFreeBytes_)
        return std::string(noSpaceReason);

    // A fresh identifier in the name keeps the new file from colliding with the current copy,
    // which is still open.
    const std::filesystem::path file =
        staging_ / (copyPrefix + TemporaryNames::uuidText(env_.identifiers.newIdentifier()) + ".sqlite");
    std::unique_ptr<PhotosDatabaseDetailsReader> reader;
    try {
        openOrMakeFolder(env_.files, staging_, 0755);
        PhotoDatabaseSnapshot::capture(env_.files, env_.identifiers, database_, file);
        // An unusable layout doesn't throw here, so such a copy becomes current and its reader
        // answers with the layout's sentence.
        reader = std::make_unique<PhotosDatabaseDetailsReader>(file);
    } catch (const std::exception& e) {
        // Clears away whatever capture left behind, or a finished copy that could not be opened.
        removeQuietly(file);
        return "Pelorin couldn't copy Photos' database (" + std::string(e.what()) + ").";
    }
    // The old reader still has this file open until the assignment below releases it; POSIX allows
    // removing the name of an open file.
    if (copy_) removeQuietly(copy_->file);
    copy_ = Copy{file, std::move(reader), Date::now(env_.clock)};
    return std::nullopt;
}

// Does nothing without a copy, so it can be called repeatedly, and the destructor relies on it. A
// later details() call makes a new copy.
void PhotosDatabaseDetailsService::discard() {
    std::lock_guard lock(mutex_);
    if (!copy_) return;
    removeQuietly(copy_->file);
    copy_.reset();
}

// Returns the path by value, but the lock ends with the call, so another thread may replace or
// delete the file before the caller uses it.
std::optional<std::filesystem::path> PhotosDatabaseDetailsService::currentCopy() const {
    std::lock_guard lock(mutex_);
    if (!copy_) return std::nullopt;
    return copy_->file;
}

// A file system failure is swallowed, since cleanup must not hide the refresh result or escape
// from the destructor.
void PhotosDatabaseDetailsService::removeQuietly(const std::filesystem::path& file) {
    try {
        const FileDescriptor folder = env_.files.openFolder(file.parent_path());
        env_.files.removeFile(folder.get(), file.filename().string());
    } catch (const FileSystemError&) {
        // Already gone, or not ours to report: the hub clears "pelorin-" leftovers when it opens.
    }
}

} // namespace pelorin
