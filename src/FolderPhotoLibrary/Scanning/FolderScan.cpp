#include "FolderPhotoLibrary/Scanning/FolderScan.h"

#include "FolderPhotoLibrary/Scanning/FileTypes.h"
#include "FolderPhotoLibrary/Library/FolderFiles.h"
#include "FolderPhotoLibrary/Library/LibraryAreas.h"
#include "PelorinCore/Foundation/Cancellation.h"
#include "Platform/Files/FileSystemError.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pelorin {

namespace {

/// Lists the library files below `dirFd`. Folders that exist but cannot be
/// read go to `unreadable`: their files are not gone, only out of sight.
void walkFolder(FileSystem& files, int dirFd, const std::string& rel, std::vector<ScannedFile>& out,
                std::vector<std::string>& unreadable, bool restoredArea) {
    std::vector<DirectoryEntry> entries;
    try {
        entries = files.list(dirFd);
    } catch (const FileSystemError&) {
        unreadable.push_back(rel);
        return;
    }
    std::vector<std::string> subfolders;
    for (const DirectoryEntry& entry : entries) {
        const std::string& name = entry.name;
        if (name.empty() || name[0] == '.') continue;
        if (entry.type == DirectoryEntry::Type::link) continue;
        std::optional<struct stat> found;
        try {
            found = files.statAt(dirFd, name);
        } catch (const FileSystemError&) {
            continue;
        }
        if (!found) continue;
        const struct stat& st = *found;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            subfolders.push_back(name);
        } else if (S_ISREG(st.st_mode) && (libraryFileType(name) || (restoredArea && name == kRestoreRecordName))) {
            out.push_back(ScannedFile{path, rel, name, static_cast<int64_t>(st.st_size),
                                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                      static_cast<uint64_t>(st.st_ino)});
        }
    }
    for (const auto& name : subfolders) {
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        FileDescriptor child;
        try {
            child = files.openBeneath(dirFd, name, O_RDONLY | O_DIRECTORY);
        } catch (const FileSystemError& e) {
            if (e.code() != ENOENT && e.code() != ENOTDIR && e.code() != ELOOP) unreadable.push_back(childRel);
            continue;
        }
        walkFolder(files, child.get(), childRel, out, unreadable, restoredArea);
    }
}

void walkArea(FileSystem& files, int rootFd, const std::string& rel, std::vector<ScannedFile>& out,
              std::vector<std::string>& unreadable, bool restoredArea) {
    FileDescriptor fd;
    try {
        fd = files.openBeneath(rootFd, rel, O_RDONLY | O_DIRECTORY);
    } catch (const FileSystemError& e) {
        if (e.code() != ENOENT) unreadable.push_back(rel);
        return; // the area does not exist (yet)
    }
    walkFolder(files, fd.get(), rel, out, unreadable, restoredArea);
}

/// Every library file: the user's folders, then the cloud and restored areas.
/// A folder that cannot be read now (permissions, a failing disk) keeps its
/// files as last seen, so its items keep their identifiers; they come last,
/// from position `inSight` on.
std::vector<ScannedFile> walkLibrary(FileSystem& fileSystem, int rootFd,
                                     const std::unordered_map<std::string, IndexedFile>& known, size_t& inSight) {
    std::vector<ScannedFile> files;
    files.reserve(known.size() + 64);
    std::vector<std::string> unreadable;
    walkFolder(fileSystem, rootFd, "", files, unreadable, false);
    walkArea(fileSystem, rootFd, kCloudArea, files, unreadable, false);
    walkArea(fileSystem, rootFd, kRestoredArea, files, unreadable, true);
    inSight = files.size();
    if (unreadable.empty()) return files;
    std::unordered_set<std::string> seen;
    for (const auto& f : files) seen.insert(f.path);
    for (const auto& [path, f] : known) {
        if (seen.contains(path)) continue;
        for (const auto& folder : unreadable) {
            if (folder.empty() || path.starts_with(folder + "/")) {
                files.push_back(ScannedFile{path, parentOf(path), baseName(path), f.size, f.mtimeNs, f.inode});
                break;
            }
        }
    }
    return files;
}

bool sameFile(const IndexedFile& known, const ScannedFile& f) {
    return known.size == f.size && known.mtimeNs == f.mtimeNs && known.inode == f.inode;
}

/// Takes over what the index knows of unchanged files; a file that vanished
/// and reappears elsewhere with the same inode and size is a rename and
/// carries its item along. Facts an older reader took are read again, except
/// for files out of sight (from position `inSight` on), which cannot be read
/// now and keep what they had. Returns the positions whose facts must be read.
std::vector<size_t> matchKnownFiles(FolderScan& scan, const std::unordered_map<std::string, IndexedFile>& known,
                                    size_t inSight) {
    std::unordered_map<std::string, std::string> vanishedByIdentity;
    bool vanishedListed = false;
    const auto identity = [](uint64_t inode, int64_t size) { return std::to_string(inode) + ":" + std::to_string(size); };
    const auto takeOver = [&](size_t i, const IndexedFile& prior) {
        const bool current = prior.factsVersion >= kMediaFactsVersion || i >= inSight ||
                             scan.files[i].name == kRestoreRecordName;
        if (!current) return false;
        scan.facts[i] = prior.facts;
        scan.factsVersion[i] = prior.factsVersion;
        return true;
    };
    std::vector<size_t> toRead;
    for (size_t i = 0; i < scan.files.size(); ++i) {
        const ScannedFile& f = scan.files[i];
        const auto it = known.find(f.path);
        if (it != known.end() && sameFile(it->second, f)) {
            scan.carriedItem[i] = it->second.item;
            if (!takeOver(i, it->second)) toRead.push_back(i);
            continue;
        }
        scan.changed[i] = true;
        const IndexedFile* prior = it != known.end() ? &it->second : nullptr;
        if (!prior) {
            if (!vanishedListed) {
                for (const auto& [path, k] : known)
                    if (!scan.present.contains(path)) vanishedByIdentity[identity(k.inode, k.size)] = path;
                vanishedListed = true;
            }
            const auto v = vanishedByIdentity.find(identity(f.inode, f.size));
            if (v != vanishedByIdentity.end()) prior = &known.at(v->second);
        }
        if (prior) scan.carriedItem[i] = prior->item;
        if (prior && sameFile(*prior, f) && takeOver(i, *prior)) continue;
        if (f.name != kRestoreRecordName) toRead.push_back(i);
    }
    return toRead;
}

/// Reads the facts of the files at `positions`, each worker taking the next
/// one. The first exception stops every worker before its next file.
void readFacts(FolderScan& scan, const std::vector<size_t>& positions, FileSystem& files, int rootFd,
               const std::filesystem::path& root, const MediaFactsReader& reader, unsigned workers,
               std::stop_token cancel) {
    const auto readOne = [&](size_t position) {
        throwIfCancelled(cancel);
        scan.facts[position] = reader.readBeneath(files, rootFd, root, scan.files[position].path);
    };
    const size_t poolSize = std::min<size_t>(std::max(workers, 1u), positions.size());
    if (poolSize <= 1) {
        for (size_t position : positions) readOne(position);
        return;
    }
    std::atomic<size_t> next{0};
    std::stop_source stop;
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto fail = [&](std::exception_ptr e) {
        std::lock_guard lock(failureMutex);
        if (!failure) failure = std::move(e);
        stop.request_stop();
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(poolSize);
        try {
            for (size_t w = 0; w < poolSize; ++w)
                pool.emplace_back([&] {
                    while (!stop.stop_requested()) {
                        const size_t k = next.fetch_add(1, std::memory_order_relaxed);
                        if (k >= positions.size()) return;
                        try {
                            readOne(positions[k]);
                        } catch (...) {
                            fail(std::current_exception());
                        }
                    }
                });
        } catch (...) {
            fail(std::current_exception()); // no thread to be had: the others stop too
        }
    } // the pool joins here
    if (failure) std::rethrow_exception(failure);
}

} // namespace

FolderScan scanFolder(FileSystem& fileSystem, int rootFd, const std::filesystem::path& root,
                      const std::unordered_map<std::string, IndexedFile>& known, const MediaFactsReader& reader,
                      unsigned workers, std::stop_token cancel) {
    throwIfCancelled(cancel);
    FolderScan scan;
    size_t inSight = 0;
    scan.files = walkLibrary(fileSystem, rootFd, known, inSight);
    const size_t n = scan.files.size();
    scan.facts.resize(n);
    scan.factsVersion.assign(n, kMediaFactsVersion);
    scan.carriedItem.resize(n);
    scan.changed.assign(n, false);
    scan.present.reserve(n);
    for (const auto& f : scan.files) scan.present.insert(f.path);
    const std::vector<size_t> toRead = matchKnownFiles(scan, known, inSight);
    readFacts(scan, toRead, fileSystem, rootFd, root, reader, workers, cancel);
    scan.unchanged = n == known.size() && toRead.empty() &&
                     std::none_of(scan.changed.begin(), scan.changed.end(), [](bool c) { return c; });
    return scan;
}

} // namespace pelorin
