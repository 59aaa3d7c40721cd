// Folders beneath the root: made durable, opened and held for a batch.

#include "PelorinCatalog/Archives/ArchiveWriter.h"

#include "PelorinCatalog/Archives/ArchiveWriterFiles.h"
#include "PelorinCatalog/Archives/ArchivePath.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/FileWrites.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <utility>
#include <vector>

namespace pelorin {

std::size_t ArchiveWriter::makeFolderDurable(std::string_view relativeFolder) {
    std::lock_guard lock(mutex_);
    if (shared_) fail(Kind::readOnlyLease);
    stopCheck();
    validateLocked();
    // Checked as the folder of a file to be written there.
    const std::string folder = ArchivePath::forWriting(std::string(relativeFolder) + "/x").folder();
    std::size_t made = 0;
    try {
        bool last = false;
        makeFolderLocked(folder, last, &made);
        // Where the batch's commit syncs the whole drive, the new names are
        // synced that way, now rather than at the commit.
        if (made > 0 && batch_ && wholeVolumeSync_) files_.syncFileSystem(descriptor_);
    } catch (const FileSystemError& e) {
        if (e.isDriveFull()) throw NativeStorageError::insufficientSpace(options_.destinationName);
        throw;
    }
    validateLocked();
    return made;
}

std::shared_ptr<FileDescriptor> ArchiveWriter::folderLocked(std::unique_lock<std::mutex>& lock,
                                                            const std::string& folder, bool create) {
    if (batch_) return batchFolder(lock, folder, create);
    bool made = false;
    auto opened = std::make_shared<FileDescriptor>(create ? makeFolderLocked(folder, made) : openFolderLocked(folder));
    // Made just now under the exclusive lease: nothing of ours is there.
    if (made) swept_.insert(folder);
    // Under the exclusive lease no write of ours can be running: whatever
    // temporary file is here was left by a publish that never finished.
    if (create && swept_.insert(folder).second) sweepTemporaryFiles(files_, opened->get());
    return opened;
}

std::shared_ptr<FileDescriptor> ArchiveWriter::batchFolder(std::unique_lock<std::mutex>& lock,
                                                           const std::string& folder, bool create) {
    const std::uint64_t generation = folderGeneration_;
    const auto requireSameBatch = [&] {
        if (generation != folderGeneration_ || !batch_)
            throw std::logic_error("An archive batch ended while one of its folders was opened.");
    };
    for (;;) {
        requireSameBatch();
        if (const auto held = folders_.find(folder);
            held != folders_.end() && !held->second->busy && held->second->readable) {
            const std::shared_ptr<HeldFolder> entry = held->second;
            entry->used = ++folderUses_;
            if (!create || !swept_.insert(folder).second) return entry->descriptor;
            // The first write into a folder opened for reading: no write of
            // ours runs there yet, and none starts before the sweep is done.
            entry->busy = true;
            lock.unlock();
            std::exception_ptr failed;
            try {
                sweepTemporaryFiles(files_, entry->descriptor->get());
            } catch (...) {
                failed = std::current_exception();
            }
            lock.lock();
            entry->busy = false;
            folderReady_.notify_all();
            if (failed) std::rethrow_exception(failed);
            requireSameBatch();
            return entry->descriptor;
        }
        // The walk starts at the deepest folder of the way the batch holds;
        // one that another thread is making or opening is waited for, as
        // the rest of the way may be that thread's to make.
        std::size_t from = folder.size();
        std::shared_ptr<HeldFolder> start;
        bool wait = false;
        for (;;) {
            if (const auto held = folders_.find(folder.substr(0, from)); held != folders_.end()) {
                if (held->second->busy) {
                    wait = true;
                    break;
                }
                // The folder itself, held only to walk through, is opened again.
                if (from < folder.size()) {
                    start = held->second;
                    // A folder walked through is in use too, or the way up
                    // to a month's folders is let go and walked again.
                    start->used = ++folderUses_;
                    break;
                }
            }
            if (from == 0) break;
            const std::size_t slash = folder.rfind('/', from - 1);
            from = slash == std::string::npos ? 0 : slash;
        }
        if (wait) {
            folderReady_.wait(lock);
            continue;
        }
        if (!start) throw std::logic_error("An archive batch lost its root folder.");

        // Too many held: those used least recently are let go (closed
        // outside the lock; a prepared or pending file keeps its own).
        std::vector<std::shared_ptr<HeldFolder>> letGo;
        if (folders_.size() >= maxHeldFolders) {
            std::vector<std::pair<std::uint64_t, std::string>> idle;
            for (const auto& [path, entry] : folders_)
                if (!entry->busy && !path.empty()) idle.emplace_back(entry->used, path);
            std::sort(idle.begin(), idle.end());
            const std::size_t excess = folders_.size() - maxHeldFolders * 3 / 4;
            for (std::size_t i = 0; i < std::min(excess, idle.size()); ++i) {
                const auto held = folders_.find(idle[i].second);
                letGo.push_back(std::move(held->second));
                folders_.erase(held);
            }
        }
        // Each folder of the rest of the way is this thread's to make or
        // open: whoever else needs one of them waits for it.
        std::vector<std::pair<std::string, std::shared_ptr<HeldFolder>>> claims;
        for (std::size_t at = from == 0 ? 0 : from + 1;;) {
            const std::size_t slash = folder.find('/', at);
            const std::size_t end = slash == std::string::npos ? folder.size() : slash;
            auto entry = std::make_shared<HeldFolder>();
            folders_[folder.substr(0, end)] = entry;
            claims.emplace_back(folder.substr(0, end), std::move(entry));
            if (end == folder.size()) break;
            at = end + 1;
        }
        const bool sweep = create && swept_.insert(folder).second;
        const bool syncEachFolder = !wholeVolumeSync_;
        lock.unlock();
        letGo.clear();

        // Each step is one name in a held folder: never a link followed,
        // never a step outside the root. Where each made folder is synced
        // into the one above, the folders of the way are opened for reading
        // so that they can be synced; else for the walk only.
        std::vector<FileDescriptor> opened(claims.size());
        std::vector<bool> made(claims.size(), false);
        std::exception_ptr failed;
        try {
            std::size_t done = from == 0 ? 0 : from + 1; // where the next name begins
            const FileDescriptor* at = start->descriptor.get();
            const auto nameAt = [&](std::string_view relative, int flags) {
                try {
                    return files_.openBeneath(at->get(), relative, flags);
                } catch (const FileSystemError& e) {
                    if (create && (e.code() == ELOOP || e.code() == ENOTDIR))
                        throw FileSystemError("create the folder", folder.substr(0, done) + std::string(relative),
                                              ENOTDIR);
                    throw;
                }
            };
            if (!create) {
                opened.back() = nameAt(std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
            } else {
                bool tryRest = true;
                for (std::size_t i = 0;; ++i) {
                    const std::size_t slash = folder.find('/', done);
                    const std::size_t end = slash == std::string::npos ? folder.size() : slash;
                    const std::string name = folder.substr(done, end - done);
                    try {
                        files_.makeFolder(at->get(), name, folderMode);
                        made[i] = true;
                    } catch (const FileSystemError& e) {
                        if (e.code() != EEXIST) throw;
                    }
                    // A new folder's name lives in the folder above it: unless
                    // a commit syncs the whole drive, that folder is synced
                    // now, before anyone may put a file in the new one, or a
                    // power cut could take it, and the files a receipt names
                    // in it, away.
                    if (made[i] && syncEachFolder) syncFolder(files_, *at);
                    const bool last = end == folder.size();
                    opened[i] = nameAt(name, (last || syncEachFolder ? O_RDONLY : O_PATH) | O_DIRECTORY);
                    if (last) break;
                    at = &opened[i];
                    done = end + 1;
                    if (!made[i] && tryRest) {
                        // Already there: most likely the rest is too, and one
                        // open reaches it. The folder just opened is kept: the
                        // walks to its other subfolders start there, rather
                        // than each claiming the way down from the top again
                        // while the others wait for it.
                        tryRest = false;
                        try {
                            opened.back() = nameAt(std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
                            break;
                        } catch (const FileSystemError& e) {
                            if (e.code() != ENOENT) throw;
                        }
                    }
                }
                if (sweep && !made.back()) sweepTemporaryFiles(files_, opened.back().get());
            }
        } catch (...) {
            failed = std::current_exception();
        }

        lock.lock();
        const bool current = generation == folderGeneration_;
        for (std::size_t i = 0; i < claims.size(); ++i) {
            auto& [path, entry] = claims[i];
            if (opened[i]) {
                // Kept even when a later step failed: it is the folder at its path.
                entry->descriptor = std::make_shared<FileDescriptor>(std::move(opened[i]));
                entry->readable = i + 1 == claims.size() || syncEachFolder;
                entry->used = ++folderUses_;
            } else if (current) {
                if (const auto held = folders_.find(path); held != folders_.end() && held->second == entry)
                    folders_.erase(held);
            }
            // Made just now under the exclusive lease: nothing of ours is there.
            if (made[i] && current) swept_.insert(path);
            entry->busy = false;
        }
        folderReady_.notify_all();
        if (failed) {
            if (sweep && current && !made.back()) swept_.erase(folder);
            std::rethrow_exception(failed);
        }
        requireSameBatch();
        return claims.back().second->descriptor;
    }
}

FileDescriptor ArchiveWriter::makeFolderLocked(const std::string& folder, bool& made, std::size_t* created) {
    made = false;
    if (folder.empty()) return openFolderLocked(folder);
    int at = descriptor_.get();
    std::size_t done = 0; // the length of the path's part already walked
    // Each step is one name in a held folder: never a link followed, never
    // a step outside the root.
    const auto nameAt = [&](int parent, std::string_view relative, int flags) {
        try {
            return files_.openBeneath(parent, relative, flags);
        } catch (const FileSystemError& e) {
            if (e.code() == ELOOP || e.code() == ENOTDIR)
                throw FileSystemError("create the folder", folder.substr(0, done) + std::string(relative), ENOTDIR);
            throw;
        }
    };
    std::vector<FileDescriptor> passed; // held only for the walk
    bool tryRest = true;
    for (;;) {
        const std::size_t slash = folder.find('/', done);
        const std::size_t end = slash == std::string::npos ? folder.size() : slash;
        const std::string name = folder.substr(done, end - done);
        try {
            files_.makeFolder(at, name, folderMode);
            made = true;
            if (created) ++*created;
        } catch (const FileSystemError& e) {
            if (e.code() != EEXIST) throw;
            made = false;
        }
        // A new folder's name lives in the folder above it: unless a commit
        // syncs the whole drive, that folder is synced now, or a power cut
        // could take the new folder, and the files a receipt names in it, away.
        if (made && !(batch_ && wholeVolumeSync_))
            syncFolder(files_,
                                        openFolderLocked(done == 0 ? std::string() : folder.substr(0, done - 1)));
        if (!made && tryRest && end < folder.size()) {
            // Already there: most likely the rest is too, and one open reaches it.
            tryRest = false;
            try {
                return nameAt(at, std::string_view(folder).substr(done), O_RDONLY | O_DIRECTORY);
            } catch (const FileSystemError& e) {
                if (e.code() != ENOENT) throw;
            }
        }
        if (end == folder.size()) return nameAt(at, name, O_RDONLY | O_DIRECTORY);
        FileDescriptor step = nameAt(at, name, O_PATH | O_DIRECTORY);
        at = step.get();
        done = end + 1;
        passed.push_back(std::move(step));
    }
}

} // namespace pelorin
