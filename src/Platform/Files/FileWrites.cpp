/*
 * Turns the single calls of FileSystem into whole operations: publishing, replacing, moving,
 * sweeping and removing files, and making folders. The publishing calls and the replacing one
 * share writeTemporary; they then part ways, nameTemporary refusing a taken name and
 * renameReplacing taking it over. The order fill, sync, name, sync folder carries the crash
 * guarantee, and a caller of writeTemporaryFile must do the middle sync itself before
 * nameTemporaryFile. Failed steps clean up through removeQuietly, so the first error is the one
 * that reaches the caller. No state is kept between calls.
 */
#include "Platform/Files/FileWrites.h"

#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace pelorin {

namespace {

std::string_view parentPath(std::string_view relative) {
    // "a/b/c" gives "a/b", and "c" gives an empty view. The result points into the argument, so it
    // must not outlive it.
    const std::size_t slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
}

std::string beside(std::string_view relative, const std::string& name) {
    const std::string_view parent = parentPath(relative);
    // For the target "a/b" and the name "t" this gives "a/t". Staying in the target's folder lets
    // a later link or rename work, since neither can cross file systems.
    return parent.empty() ? name : std::string(parent) + "/" + name;
}

/// The folder holding `relative`, opened for syncing.
FileDescriptor openParent(FileSystem& files, int folder, std::string_view relative) {
    const std::string_view parent = parentPath(relative);
    if (!parent.empty()) return files.openBeneath(folder, parent, O_RDONLY | O_DIRECTORY);
    // The target lies directly in `folder`, and an empty relative path may not be opened. The
    // descriptor is duplicated because the result closes what it holds, while `folder` stays the
    // caller's.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw FileSystemError("open", "the folder", errno);
    return FileDescriptor(copy, "the folder");
}

// Called while another exception is being handled, so a failed removal must not take that
// exception's place.
void removeQuietly(FileSystem& files, int folder, const std::string& relative) {
    try {
        files.removeFile(folder, relative);
    } catch (const FileSystemError&) {
        // Left for the sweep: its name marks it as ours.
    }
}

/// Creates, fills, syncs and closes a temporary file beside `name`; returns
/// its relative path. On failure nothing of it is left (as far as removal
/// succeeds).
std::string writeTemporary(FileSystem& files, int folder, std::string_view name, mode_t mode,
                           const std::function<std::string()>& freshName, const FillFile& fill,
                           FileDescriptor* keepOpen = nullptr) {
    // A fresh identifier never repeats within a process, but another process
    // with a scripted source might have left the same name behind.
    for (int attempt = 0;; ++attempt) {
        const std::string temporary = beside(name, freshName());
        FileDescriptor file;
        try {
            file = files.createExclusive(folder, temporary, mode);
        } catch (const FileSystemError& e) {
            // Attempts 0, 1 and 2 go round again with a new name; a fourth EEXIST, at attempt 3,
            // is passed on. Other errors are thrown at once.
            if (e.code() == EEXIST && attempt < 3) continue;
            throw;
        }
        try {
            fill(file);
            // The descriptor moves to the caller before any sync, so the bytes are not yet durable
            // when this returns.
            if (keepOpen) {
                *keepOpen = std::move(file);
                return temporary;
            }
            files.sync(file);
            // A close can report a write error that came late, so its result decides whether the
            // file may be published.
            if (const int error = file.close(); error != 0) throw FileSystemError("close", temporary, error);
        } catch (...) {
            // Does nothing when the close above was the failure, since close gives up the
            // descriptor before it reports an error.
            file.close();
            removeQuietly(files, folder, temporary);
            throw;
        }
        return temporary;
    }
}

// File systems without hard links (vfat, exFAT) refuse a link with EPERM or
// EOPNOTSUPP; an exclusive rename publishes just as safely there, and on a
// file that has run out of links.
bool linksUnsupported(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }

void nameTemporary(FileSystem& files, int folder, std::string_view name, const std::string& temporary) {
    try {
        files.link(folder, temporary, name);
        // The file already has its final name here, so a temporary name that cannot be removed
        // does not make the publish fail.
        removeQuietly(files, folder, temporary);
    } catch (const FileSystemError& e) {
        // A taken name (EEXIST) ends here: the temporary file goes and the error is passed on.
        // Only errors that mean a link cannot be made lead to the rename below.
        if (!linksUnsupported(e.code())) {
            removeQuietly(files, folder, temporary);
            throw;
        }
        try {
            // The rename uses up the temporary name, so only its failure leaves something to
            // remove.
            files.renameNoReplace(folder, temporary, name);
        } catch (...) {
            removeQuietly(files, folder, temporary);
            throw;
        }
    }
}

void publish(FileSystem& files, int folder, std::string_view name, const std::string& temporary) {
    nameTemporary(files, folder, name, temporary);
    // The file is already in place under its name, so an error from here on is thrown without
    // undoing the publish.
    syncFolder(files, openParent(files, folder, name));
}

void publishWith(FileSystem& files, int folder, std::string_view name, mode_t mode,
                 const std::function<std::string()>& freshName, const FillFile& fill,
                 const std::function<void()>& beforeNaming = {}) {
    const std::string temporary = writeTemporary(files, folder, name, mode, freshName, fill);
    // Runs while the temporary file is complete but `name` is still untouched, the last point at
    // which the write can be dropped without a trace under `name`.
    if (beforeNaming) {
        try {
            beforeNaming();
        } catch (...) {
            removeQuietly(files, folder, temporary);
            throw;
        }
    }
    publish(files, folder, name, temporary);
}

} // namespace

void syncFolder(FileSystem& files, const FileDescriptor& folder) {
    try {
        files.sync(folder);
    } catch (const FileSystemError& e) {
        if (e.code() != EBADF && e.code() != EINVAL) throw;
    }
}

void publishNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                    const FillFile& fill, const std::function<void()>& beforeNaming) {
    // The name comes from a callback rather than a string so that each retry in writeTemporary
    // draws a new identifier.
    publishWith(files, folder, name, 0600, [&] { return TemporaryNames::forWrite(identifiers); }, fill,
                beforeNaming);
}

void publishNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                    std::span<const std::uint8_t> bytes) {
    publishNewFile(files, identifiers, folder, name, [&](const FileDescriptor& file) { files.write(file, bytes); });
}

std::string writeTemporaryFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                               const FillFile& fill, FileDescriptor& opened) {
    return writeTemporary(files, folder, name, 0600, [&] { return TemporaryNames::forWrite(identifiers); }, fill,
                          &opened);
}

void nameTemporaryFile(FileSystem& files, int folder, const std::string& temporary, std::string_view name) {
    nameTemporary(files, folder, name, temporary);
}

void downloadToNewFile(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                       mode_t mode, const FillFile& fill) {
    publishWith(files, folder, name, mode, [&] { return TemporaryNames::forDownload(identifiers); }, fill);
}

void replaceFileAtomically(FileSystem& files, IdentifierSource& identifiers, int folder, std::string_view name,
                           std::span<const std::uint8_t> bytes, mode_t mode) {
    const std::string temporary =
        writeTemporary(files, folder, name, mode, [&] { return TemporaryNames::forWrite(identifiers); },
                       [&](const FileDescriptor& file) { files.write(file, bytes); });
    try {
        files.renameReplacing(folder, temporary, name);
    } catch (...) {
        removeQuietly(files, folder, temporary);
        throw;
    }
    // Outside the try block because the rename has used up the temporary name, leaving nothing to
    // clean up.
    syncFolder(files, openParent(files, folder, name));
}

void moveWithoutReplacing(FileSystem& files, int folder, std::string_view from, std::string_view to) {
    try {
        files.renameNoReplace(folder, from, to);
        return;
    } catch (const FileSystemError& e) {
        // EINVAL: the file system does not know the flag. A plain rename
        // would replace; a link refuses a taken name just as the flag does.
        if (e.code() != EINVAL) throw;
        try {
            files.link(folder, from, to);
        } catch (const FileSystemError& linkError) {
            // Throws the rename's error by name, as a bare throw here would pass on the link's
            // error instead.
            if (linksUnsupported(linkError.code())) throw e;
            throw;
        }
    }
    // Reached only through the link fallback, when the file has both names; a successful rename
    // has already returned.
    try {
        files.removeFile(folder, from);
    } catch (...) {
        removeQuietly(files, folder, std::string(to));
        throw;
    }
}

std::size_t sweepTemporaryFiles(FileSystem& files, int folder) {
    std::size_t removed = 0;
    // The listing is complete before the loop starts, so removing entries does not disturb the
    // walk.
    for (const DirectoryEntry& entry : files.list(folder)) {
        if (!TemporaryNames::isTemporary(entry.name)) continue;
        if (entry.type != DirectoryEntry::Type::file) {
            // A known folder, link or other kind is skipped without a stat. Only an unknown type
            // is looked up, and as the stat does not follow links, a link is never taken for a
            // regular file.
            if (entry.type != DirectoryEntry::Type::unknown) continue;
            const auto st = files.statAt(folder, entry.name);
            if (!st || !S_ISREG(st->st_mode)) continue;
        }
        try {
            files.removeFile(folder, entry.name);
            ++removed;
        } catch (const FileSystemError& e) {
            if (e.code() != ENOENT) throw; // another sweep got there first
        }
    }
    return removed;
}

void removeFolderContents(FileSystem& files, const FileDescriptor& folder) {
    for (const DirectoryEntry& entry : files.list(folder.get())) {
        bool isFolder = entry.type == DirectoryEntry::Type::folder;
        if (entry.type == DirectoryEntry::Type::unknown) {
            const auto status = files.statAt(folder.get(), entry.name);
            // The entry vanished after the listing, which is the outcome wanted anyway.
            if (!status) continue;
            isFolder = S_ISDIR(status->st_mode);
        }
        if (isFolder) {
            // Opened beneath its parent without following a link: a folder
            // swapped for a link since the listing fails here instead.
            const FileDescriptor inner = files.openBeneath(folder.get(), entry.name, O_RDONLY | O_DIRECTORY);
            // Emptied first, because removeFolder takes only an empty folder. Each level of
            // nesting keeps one descriptor open until its subtree is gone.
            removeFolderContents(files, inner);
            files.removeFolder(folder.get(), entry.name);
        } else {
            files.removeFile(folder.get(), entry.name);
        }
    }
}

void removeTree(FileSystem& files, int folder, std::string_view name) {
    const auto status = files.statAt(folder, name);
    if (!status) return;
    if (!S_ISDIR(status->st_mode)) {
        files.removeFile(folder, name);
        return;
    }
    const FileDescriptor inner = files.openBeneath(folder, name, O_RDONLY | O_DIRECTORY);
    removeFolderContents(files, inner);
    files.removeFolder(folder, name);
}

void makeFolders(FileSystem& files, int folder, std::string_view relative, mode_t mode) {
    if (relative.empty()) return;
    std::size_t end = 0;
    while (end != std::string_view::npos) {
        // For "a/b/c" `end` becomes 1, 3 and then npos, so the prefixes are "a", "a/b" and
        // "a/b/c": each parent is made before its child, and npos makes the last prefix the whole
        // path.
        end = relative.find('/', end + 1);
        const std::string_view prefix = relative.substr(0, end);
        try {
            files.makeFolder(folder, prefix, mode);
        } catch (const FileSystemError& e) {
            if (e.code() != EEXIST) throw;
            // EEXIST does not say what holds the name. The stat does not follow links, so even a
            // link to a folder counts as a non-folder.
            const auto st = files.statAt(folder, prefix);
            if (!st || !S_ISDIR(st->st_mode)) throw FileSystemError("create the folder", std::string(prefix), ENOTDIR);
        }
    }
}

FileDescriptor openOrMakeFolder(FileSystem& files, const std::filesystem::path& path, mode_t mode) {
    std::filesystem::path existing = path;
    std::filesystem::path missing;
    std::error_code ec;
    // Climbs until a folder exists, collecting the rest from the end. With only "/data" present,
    // "/data/x/y" gives `missing` "y", then "x/y", and `existing` stops at "/data".
    while (!existing.empty() && !std::filesystem::is_directory(existing, ec)) {
        missing = missing.empty() ? existing.filename() : existing.filename() / missing;
        existing = existing.parent_path();
    }
    // `existing` is empty when no part of a relative path exists, so the working folder serves as
    // root. canonical resolves links first because openFolder refuses a link as the last
    // component.
    FileDescriptor top =
        files.openFolder(existing.empty() ? std::filesystem::current_path() : std::filesystem::canonical(existing));
    if (missing.empty()) return top;
    makeFolders(files, top.get(), missing.string(), mode);
    return files.openBeneath(top.get(), missing.string(), O_RDONLY | O_DIRECTORY);
}

FileDescriptor openOrMakeFolderBeneath(FileSystem& files, int folder, std::string_view relative, mode_t mode) {
    makeFolders(files, folder, relative, mode);
    return files.openBeneath(folder, relative, O_RDONLY | O_DIRECTORY);
}

FileDescriptor openRegularFile(FileSystem& files, int folder, std::string_view relative, std::int64_t maxBytes) {
    const std::string path(relative);
    const auto checked = [&](const struct stat& st) {
        if (!S_ISREG(st.st_mode)) throw FileSystemError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        if (st.st_size > maxBytes) throw FileSystemError("read", path, EFBIG);
    };
    // Checked before opening, because merely opening a FIFO or a device can have effects of its
    // own.
    const auto before = files.statAt(folder, relative);
    if (!before) throw FileSystemError("read", path, ENOENT);
    checked(*before);
    FileDescriptor file = files.openBeneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    const struct stat opened = files.status(file);
    // Device and inode number together identify a file, so a difference means the name was given
    // to another file between the stat and the open.
    if (opened.st_dev != before->st_dev || opened.st_ino != before->st_ino)
        throw FileSystemError("read", path, EINVAL);
    // The same file may have grown since the first stat, so the limit is tested again on the open
    // descriptor. With `maxBytes` 100, a size of 100 passes and 101 is EFBIG.
    checked(opened);
    return file;
}

std::optional<FileDescriptor> openFolderIfPresent(FileSystem& files, const std::filesystem::path& path) {
    try {
        return files.openFolder(path);
    } catch (const FileSystemError& e) {
        // Only a missing name counts as absent; a non-folder or a refused permission is still
        // thrown.
        if (e.code() == ENOENT) return std::nullopt;
        throw;
    }
}

} // namespace pelorin
