/*
 * Passes file operations on to `real_` while keeping a log of what was asked, under which path and
 * whether it changes anything, so a test can check where the code under test went. Opens are
 * logged after the real call, because only the resulting descriptor tells where they ended up;
 * changing operations are logged before it. Paths come from the descriptors themselves through
 * /proc, which ties this to Linux. `strayCalls` then filters the log against the folders a test
 * allows. The log is shared between threads, so access to it goes through `mutex_`.
 */
#include "RecordingFileSystem.h"

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace pelorin::test {

namespace {

/// Where the open descriptor `fd` really is.
std::string whereIs(int fd) {
    std::error_code error;
    // The kernel keeps a link per open descriptor to its current path, so a file renamed since it
    // was opened shows its new name.
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

// The name as asked for, not as reached: `lexically_normal` works on text alone, so "a/../b"
// beneath /lib gives /lib/b without following any link.
std::string beneath(int folder, std::string_view relative) {
    return (fs::path(whereIs(folder)) / relative).lexically_normal().string();
}

bool isWithin(const std::string& path, const fs::path& folder) {
    const std::string root = folder.lexically_normal().string();
    // The added slash keeps siblings apart: /data/library does not count as within /data/lib. A
    // root that already ends in a slash, such as "/", gets no second one.
    return path == root || path.starts_with(root.ends_with('/') ? root : root + "/");
}

} // namespace

std::vector<RecordingFileSystem::Call> RecordingFileSystem::calls() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return calls_;
}

void RecordingFileSystem::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

// With an empty `allowed`, any changing call is stray.
std::vector<RecordingFileSystem::Call> RecordingFileSystem::strayCalls(const std::vector<fs::path>& allowed) const {
    std::vector<Call> stray;
    for (const Call& call : calls()) {
        bool inside = false;
        // Recorded paths start from real locations, so an allowed folder reached through a link
        // must be resolved before the texts can match.
        for (const fs::path& folder : allowed) inside = inside || isWithin(call.path, fs::weakly_canonical(folder));
        // An open that landed elsewhere than its name says is stray even when it only reads and
        // stays in an allowed folder; other reads are never stray.
        if (!call.reached.empty() || (call.changes && !inside)) stray.push_back(call);
    }
    return stray;
}

void RecordingFileSystem::note(std::string operation, std::string path, bool changes, std::string reached) {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call{std::move(operation), std::move(path), changes, std::move(reached)});
}

FileDescriptor RecordingFileSystem::noteOpen(std::string path, FileDescriptor opened, bool changes) {
    // Compare before `path` is moved from below. An empty `reached` means the open landed where it
    // was named, or that /proc gave no answer.
    std::string reached = whereIs(opened.get());
    if (reached == path) reached.clear();
    note("open", std::move(path), changes, std::move(reached));
    return opened;
}

FileDescriptor RecordingFileSystem::openFolder(const fs::path& path) {
    // Links above the last component are the caller's own layout.
    const fs::path absolute = fs::absolute(path).lexically_normal();
    const fs::path parent = absolute.has_filename() ? absolute.parent_path() : absolute.parent_path().parent_path();
    // Only the parent is resolved. If /home/x links to /data/x, opening /home/x/lib is named
    // /data/x/lib; were lib itself a link, its target would differ from that name and show up as
    // `reached`.
    const std::string named = (fs::weakly_canonical(parent) / absolute.filename()).lexically_normal().string();
    try {
        return noteOpen(named, real_.openFolder(path), false);
    } catch (...) {
        // A refused open is still logged, without a `reached`, and the caller gets the original
        // exception.
        note("open", named, false);
        throw;
    }
}

FileDescriptor RecordingFileSystem::openBeneath(int folder, std::string_view relative, int flags) {
    const std::string named = beneath(folder, relative);
    // The access mode is a two-bit value, not separate flags, hence the mask. O_PATH descriptors
    // cannot write, whatever mode is given with them.
    const bool changes = (flags & O_ACCMODE) != O_RDONLY && (flags & O_PATH) == 0;
    try {
        return noteOpen(named, real_.openBeneath(folder, relative, flags), changes);
    } catch (...) {
        note("open", named, changes);
        throw;
    }
}

FileDescriptor RecordingFileSystem::createExclusive(int folder, std::string_view relative, mode_t mode) {
    // Logged first, so an attempt that throws is still on record.
    note("create", beneath(folder, relative), true);
    return real_.createExclusive(folder, relative, mode);
}

void RecordingFileSystem::makeFolder(int folder, std::string_view relative, mode_t mode) {
    note("make folder", beneath(folder, relative), true);
    real_.makeFolder(folder, relative, mode);
}

void RecordingFileSystem::link(int folder, std::string_view from, std::string_view to) {
    // Only the new name is logged, as the existing entry `from` stays in place.
    note("link", beneath(folder, to), true);
    real_.link(folder, from, to);
}

void RecordingFileSystem::renameNoReplace(int folder, std::string_view from, std::string_view to) {
    // A rename changes both ends, so each gets its own entry and a move into or out of an allowed
    // folder is caught at the outside end.
    note("rename", beneath(folder, from), true);
    note("rename", beneath(folder, to), true);
    real_.renameNoReplace(folder, from, to);
}

void RecordingFileSystem::renameReplacing(int folder, std::string_view from, std::string_view to) {
    note("rename", beneath(folder, from), true);
    note("rename", beneath(folder, to), true);
    real_.renameReplacing(folder, from, to);
}

void RecordingFileSystem::removeFile(int folder, std::string_view relative) {
    note("remove", beneath(folder, relative), true);
    real_.removeFile(folder, relative);
}

void RecordingFileSystem::removeFolder(int folder, std::string_view relative) {
    note("remove folder", beneath(folder, relative), true);
    real_.removeFolder(folder, relative);
}

void RecordingFileSystem::setMode(const FileDescriptor& file, mode_t mode) {
    // No name is passed here, so the path is where the descriptor points at the time of the call.
    note("set mode", whereIs(file.get()), true);
    real_.setMode(file, mode);
}

void RecordingFileSystem::setExtendedAttribute(const FileDescriptor& file, std::string_view name,
                                               std::string_view value) {
    note("set attribute", whereIs(file.get()), true);
    real_.setExtendedAttribute(file, name, value);
}

void RecordingFileSystem::write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    note("write", whereIs(file.get()), true);
    real_.write(file, bytes);
}

void RecordingFileSystem::writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                                  std::int64_t offset) {
    // Logged just like `write`; the offset is not kept.
    note("write", whereIs(file.get()), true);
    real_.writeAt(file, bytes, offset);
}

} // namespace pelorin::test
