/*
 * Passes file calls to a real file system while injecting errors, simulating crashes and tracking
 * what a power cut would lose. Each forwarded call first goes through enter, which counts it, runs
 * the hook and throws if a crash or a rule is due. Creating, linking, renaming and writing leave
 * records of unsynced names and of the last durable contents; syncing settles them. After a
 * simulated crash a test calls dropUnsyncedData to put the disk into the state a power cut would
 * leave, or endCrash to keep it as it is.
 */
#include "FaultInjectingFileSystem.h"

#include "Platform/Files/FileSystemError.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace pelorin::test {

namespace {

/// The calls a read-only volume refuses whatever their arguments.
bool changesTheVolume(FaultInjectingFileSystem::Call call) {
    using Call = FaultInjectingFileSystem::Call;
    switch (call) {
    case Call::create:
    case Call::makeFolder:
    case Call::link:
    case Call::rename:
    case Call::remove:
    case Call::write:
    case Call::mode: return true;
    // An open lands here because its flags decide whether it changes anything; openBeneath checks
    // those itself.
    default: return false;
    }
}

std::string pathOf(int fd) {
    char buffer[PATH_MAX];
    // The kernel shows each open descriptor as a link to its path, which gives an absolute key for
    // the records even when the call used a name relative to a folder. Needs a mounted /proc.
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n < 0) throw std::runtime_error("cannot name descriptor " + std::to_string(fd));
    // readlink adds no terminating zero, so the length must come from its result.
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string pathIn(int folder, std::string_view relative) { return pathOf(folder) + "/" + std::string(relative); }

std::optional<std::string> contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, which callers keep apart from an existing empty
    // file.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace

const char* FaultInjectingFileSystem::name(Call call) {
    switch (call) {
    case Call::openFolder: return "openFolder";
    case Call::open: return "open";
    case Call::create: return "create";
    case Call::makeFolder: return "makeFolder";
    case Call::link: return "link";
    case Call::rename: return "rename";
    case Call::remove: return "remove";
    case Call::sync: return "sync";
    case Call::lock: return "lock";
    case Call::stat: return "stat";
    case Call::read: return "read";
    case Call::write: return "write";
    case Call::list: return "list";
    case Call::duplicate: return "duplicate";
    case Call::mode: return "mode";
    case Call::attribute: return "attribute";
    }
    return "?";
}

void FaultInjectingFileSystem::failCall(std::optional<Call> kind, int nth, int error) {
    std::lock_guard lock(mutex_);
    // The count starts now and covers only calls of this kind, or of any kind when none is given:
    // write with 3 lets two writes pass and fails the third.
    rules_.push_back(Rule{kind, nth, error, std::nullopt});
}

void FaultInjectingFileSystem::failCallOn(Call kind, std::string_view path, int error) {
    std::lock_guard lock(mutex_);
    // The path must equal the text the call hands to enter: the relative name for calls beneath a
    // folder, the source name for links and renames, and the descriptor's own path for calls on an
    // open file.
    rules_.push_back(Rule{kind, 1, error, std::string(path)});
}

void FaultInjectingFileSystem::refuseLinks(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseLinks_ = refuse;
}

void FaultInjectingFileSystem::refuseNoReplace(bool refuse) {
    std::lock_guard lock(mutex_);
    refuseNoReplace_ = refuse;
}

void FaultInjectingFileSystem::denyWrites(bool deny) {
    std::lock_guard lock(mutex_);
    denyWrites_ = deny;
}

void FaultInjectingFileSystem::reportFileSystemType(std::optional<std::uint64_t> type) {
    std::lock_guard lock(mutex_);
    reportedType_ = type;
}

void FaultInjectingFileSystem::readOnlyVolume(bool readOnly) {
    std::lock_guard lock(mutex_);
    readOnlyVolume_ = readOnly;
}

void FaultInjectingFileSystem::crashAtCall(int nth) {
    std::lock_guard lock(mutex_);
    // Counted from now over calls of any kind, so 1 crashes the very next call.
    crashIn_ = nth;
}

int FaultInjectingFileSystem::callCount() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FaultInjectingFileSystem::callCount(Call kind) const {
    std::lock_guard lock(mutex_);
    const auto it = callsByKind_.find(kind);
    return it == callsByKind_.end() ? 0 : it->second;
}

void FaultInjectingFileSystem::resetCounts() {
    std::lock_guard lock(mutex_);
    // Numbers given to the hook start again at 1. Pending rules and a pending crash keep their own
    // countdowns and are not affected.
    calls_ = 0;
    callsByKind_.clear();
}

void FaultInjectingFileSystem::beforeEachCall(std::function<void(Call, int)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// Decides whether a call may go ahead. The order matters: counting and the hook come first, so
// they include calls that then fail; a crash goes before the read-only check, and that before the
// rules, so a call stopped earlier does not use up a rule.
void FaultInjectingFileSystem::enter(Call call, std::string_view path) {
    std::function<void(Call, int)> hook;
    int number;
    {
        std::lock_guard lock(mutex_);
        number = ++calls_;
        ++callsByKind_[call];
        // Copied so that it can run without the mutex. The hook may then set rules or make file
        // calls of its own, and a rule it adds already applies to this call.
        hook = hook_;
    }
    if (hook) hook(call, number);
    std::lock_guard lock(mutex_);
    // At 2 the first call brings the countdown to 1 and passes, and the second brings it to 0 and
    // crashes. From then on the crashed flag makes later calls throw as well, as a dead process
    // makes no more progress, until endCrash or dropUnsyncedData clears it.
    if (!crashed_ && crashIn_ && --*crashIn_ == 0) crashed_ = true;
    if (crashed_) throw SimulatedCrash();
    if (readOnlyVolume_ && changesTheVolume(call))
        throw FileSystemError(std::string("(read-only) ") + name(call), std::string(path), EROFS);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (it->kind && *it->kind != call) continue;
        if (it->path && *it->path != path) continue;
        // A matching rule that is not yet due counts down and the search goes on, so one call can
        // advance several rules. The first rule to reach zero ends the search, and rules after it
        // do not see this call.
        if (--it->remaining > 0) continue;
        // Copied because erasing the rule invalidates the iterator. Each rule fires once.
        const int error = it->error;
        rules_.erase(it);
        throw FileSystemError(std::string("(injected) ") + name(call), std::string(path), error);
    }
}

// Records that the folder entry at this path is not yet durable, with the content to bring back or
// nullopt if the name was new. When a name is being replaced this must run before the real call,
// while the old content can still be read.
void FaultInjectingFileSystem::noteNewName(const std::string& path, bool replaced) {
    std::optional<std::string> old = replaced ? contentOf(path) : std::nullopt;
    std::lock_guard lock(mutex_);
    // The first record wins. If a file is replaced twice before its folder is synced, a power cut
    // goes back to the content before the first replacement.
    unsyncedNames_.try_emplace(path, std::move(old));
}

// Must run before the bytes change, since it saves the present content as the durable one. Later
// writes before the next sync find the record and leave it alone.
void FaultInjectingFileSystem::noteWrite(int fd) {
    const std::string path = pathOf(fd);
    {
        std::lock_guard lock(mutex_);
        if (durable_.contains(path)) return;
    }
    auto before = contentOf(path);
    std::lock_guard lock(mutex_);
    // The file was read without the mutex, so another thread may have recorded it meanwhile;
    // try_emplace keeps that earlier record.
    durable_.try_emplace(path, before.value_or(std::string()));
}

// Lets the durable content follow the file to its new name. A file created, filled with "abc" and
// renamed without a sync carries its empty record along, so if only the folder is synced, a power
// cut leaves the target empty.
void FaultInjectingFileSystem::noteMove(const std::string& from, const std::string& to, bool keepSource) {
    std::lock_guard lock(mutex_);
    if (const auto it = durable_.find(from); it != durable_.end()) {
        durable_[to] = it->second;
        if (!keepSource) durable_.erase(from);
    } else {
        // A source without a record is durable as it stands, so an older record for the target
        // would wrongly bring back the replaced content.
        durable_.erase(to);
    }
}

void FaultInjectingFileSystem::dropUnsyncedData() {
    std::lock_guard lock(mutex_);
    // Names are undone before contents. A path restored or removed here loses its durable record,
    // so the second loop cannot write over it again.
    for (const auto& [path, old] : unsyncedNames_) {
        if (old) {
            overwrite(path, *old);
            durable_.erase(path);
        } else {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
            // The removed path may be a folder, so records beneath it go too. The added slash
            // keeps neighbours apart: removing /t/a drops /t/a/x but not /t/ab.
            for (auto it = durable_.begin(); it != durable_.end();)
                it = it->first == path || it->first.starts_with(path + "/") ? durable_.erase(it) : std::next(it);
        }
    }
    for (const auto& [path, content] : durable_) {
        std::error_code ignored;
        // Removing a file leaves its record behind, and overwrite would create the file anew, so
        // only regular files still present are reset. The status does not follow a symbolic link.
        if (std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ignored)) &&
            contentOf(path) != content)
            overwrite(path, content);
    }
    unsyncedNames_.clear();
    durable_.clear();
    crashed_ = false;
    crashIn_.reset();
}

// Ends the crash without touching the disk or the records, as when a process dies but the machine
// keeps running. Unsynced data can still be dropped later.
void FaultInjectingFileSystem::endCrash() {
    std::lock_guard lock(mutex_);
    crashed_ = false;
    crashIn_.reset();
}

FileDescriptor FaultInjectingFileSystem::openFolder(const std::filesystem::path& path) {
    enter(Call::openFolder, path.string());
    return real_.openFolder(path);
}

FileDescriptor FaultInjectingFileSystem::openBeneath(int folder, std::string_view relative, int flags) {
    enter(Call::open, relative);
    {
        std::lock_guard lock(mutex_);
        // Checked here because enter does not see the flags. Opening only for reading still works
        // on the read-only volume.
        if (readOnlyVolume_ && (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0)
            throw FileSystemError("(read-only) open", std::string(relative), EROFS);
    }
    return real_.openBeneath(folder, relative, flags);
}

FileDescriptor FaultInjectingFileSystem::createExclusive(int folder, std::string_view relative, mode_t mode) {
    enter(Call::create, relative);
    FileDescriptor file = real_.createExclusive(folder, relative, mode);
    const std::string path = pathOf(file.get());
    // Noted only after the real call succeeded, so a failed creation leaves no record.
    noteNewName(path, false);
    std::lock_guard lock(mutex_);
    // The durable content starts empty. If the folder is synced but the file is not,
    // dropUnsyncedData keeps the name and empties the file.
    durable_[path] = std::string();
    return file;
}

void FaultInjectingFileSystem::makeFolder(int folder, std::string_view relative, mode_t mode) {
    enter(Call::makeFolder, relative);
    real_.makeFolder(folder, relative, mode);
    noteNewName(pathIn(folder, relative), false);
}

void FaultInjectingFileSystem::link(int folder, std::string_view from, std::string_view to) {
    enter(Call::link, from);
    {
        std::lock_guard lock(mutex_);
        // Thrown after enter, so the refused link is still counted and can use up a rule. It
        // carries both names, and the real file system is not called.
        if (refuseLinks_) throw FileSystemError("link", std::string(from), EPERM, std::string(to));
    }
    real_.link(folder, from, to);
    const std::string target = pathIn(folder, to);
    noteNewName(target, false);
    // Both names now share one file, so the source keeps its durable record and the target gets a
    // copy.
    noteMove(pathIn(folder, from), target, true);
}

void FaultInjectingFileSystem::renameNoReplace(int folder, std::string_view from, std::string_view to) {
    enter(Call::rename, from);
    {
        std::lock_guard lock(mutex_);
        if (refuseNoReplace_) throw FileSystemError("rename", std::string(from), EINVAL, std::string(to));
    }
    const std::string source = pathIn(folder, from);
    real_.renameNoReplace(folder, from, to);
    const std::string target = pathIn(folder, to);
    // Success means the target did not exist before, so undoing the rename has no old content to
    // restore.
    noteNewName(target, false);
    noteMove(source, target, false);
}

void FaultInjectingFileSystem::renameReplacing(int folder, std::string_view from, std::string_view to) {
    enter(Call::rename, from);
    const std::string source = pathIn(folder, from);
    const std::string target = pathIn(folder, to);
    // Comes before the rename because afterwards the target's old content is gone.
    noteNewName(target, std::filesystem::exists(std::filesystem::symlink_status(target)));
    real_.renameReplacing(folder, from, to);
    noteMove(source, target, false);
}

void FaultInjectingFileSystem::removeFile(int folder, std::string_view relative) {
    enter(Call::remove, relative);
    // A removal leaves no record of the lost content, so dropUnsyncedData does not bring the file
    // back.
    real_.removeFile(folder, relative);
}

void FaultInjectingFileSystem::removeFolder(int folder, std::string_view relative) {
    enter(Call::remove, relative);
    real_.removeFolder(folder, relative);
}

void FaultInjectingFileSystem::sync(const FileDescriptor& file) {
    enter(Call::sync, file.path());
    if (realSyncs()) real_.sync(file);
    const std::string path = pathOf(file.get());
    // Asks the real file system directly, so this look at the file is not counted and cannot meet
    // a rule.
    const bool folder = S_ISDIR(real_.status(file).st_mode);
    const auto content = folder ? std::nullopt : contentOf(path);
    std::lock_guard lock(mutex_);
    if (folder) {
        // Syncing a folder settles only the names directly in it: /t/a settles /t/a/x but not
        // /t/a/b/y. Contents stay unsettled, so a new file needs its own sync as well as one of
        // its folder.
        for (auto it = unsyncedNames_.begin(); it != unsyncedNames_.end();)
            it = std::filesystem::path(it->first).parent_path() == path ? unsyncedNames_.erase(it) : std::next(it);
    } else if (content) {
        // The content on disk becomes the new fallback. The name of the file is not settled by
        // this.
        durable_[path] = *content;
    }
}

void FaultInjectingFileSystem::skipRealSyncs(bool skip) {
    std::lock_guard lock(mutex_);
    // Saves the cost of real syncs while sync and syncFileSystem go on updating the records, so
    // crash tests give the same result.
    skipRealSyncs_ = skip;
}

bool FaultInjectingFileSystem::realSyncs() const {
    std::lock_guard lock(mutex_);
    return !skipRealSyncs_;
}

void FaultInjectingFileSystem::syncFileSystem(const FileDescriptor& file) {
    enter(Call::sync, file.path());
    if (realSyncs()) real_.syncFileSystem(file);
    // Everything on the disk now is what a power cut would leave.
    std::lock_guard lock(mutex_);
    unsyncedNames_.clear();
    durable_.clear();
}

void FaultInjectingFileSystem::setMode(const FileDescriptor& file, mode_t mode) {
    enter(Call::mode, file.path());
    // Modes are not recorded, so dropUnsyncedData does not set the old one again.
    real_.setMode(file, mode);
}

void FaultInjectingFileSystem::setExtendedAttribute(const FileDescriptor& file, std::string_view name,
                                                    std::string_view value) {
    enter(Call::attribute, file.path());
    real_.setExtendedAttribute(file, name, value);
}

bool FaultInjectingFileSystem::tryLock(const FileDescriptor& file, LockKind kind) {
    enter(Call::lock, file.path());
    return real_.tryLock(file, kind);
}

bool FaultInjectingFileSystem::tryLockRecord(const FileDescriptor& file, LockKind kind) {
    enter(Call::lock, file.path());
    return real_.tryLockRecord(file, kind);
}

std::optional<struct stat> FaultInjectingFileSystem::statAt(int folder, std::string_view relative) {
    enter(Call::stat, relative);
    return real_.statAt(folder, relative);
}

struct stat FaultInjectingFileSystem::status(const FileDescriptor& file) {
    enter(Call::stat, file.path());
    return real_.status(file);
}

struct statvfs FaultInjectingFileSystem::volumeStatus(const FileDescriptor& file) {
    enter(Call::stat, file.path());
    return real_.volumeStatus(file);
}

std::uint64_t FaultInjectingFileSystem::fileSystemType(const FileDescriptor& file) {
    enter(Call::stat, file.path());
    {
        std::lock_guard lock(mutex_);
        // The reported type replaces only the answer; the call has already been counted as a stat.
        if (reportedType_) return *reportedType_;
    }
    return real_.fileSystemType(file);
}

FileDescriptor FaultInjectingFileSystem::duplicate(const FileDescriptor& file) {
    enter(Call::duplicate, file.path());
    return real_.duplicate(file);
}

std::size_t FaultInjectingFileSystem::read(const FileDescriptor& file, std::span<std::uint8_t> into) {
    enter(Call::read, file.path());
    // Reads go to the real file and so see unsynced writes, as on a running system.
    return real_.read(file, into);
}

std::size_t FaultInjectingFileSystem::readAt(const FileDescriptor& file, std::span<std::uint8_t> into,
                                             std::int64_t offset) {
    enter(Call::read, file.path());
    return real_.readAt(file, into, offset);
}

void FaultInjectingFileSystem::write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) {
    enter(Call::write, file.path());
    // Saves the old content first; after the write it could no longer be read back.
    noteWrite(file.get());
    real_.write(file, bytes);
}

void FaultInjectingFileSystem::writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes,
                                       std::int64_t offset) {
    enter(Call::write, file.path());
    // A write in the middle of a file is recorded like any other: the whole old content is kept,
    // not only the part written over.
    noteWrite(file.get());
    real_.writeAt(file, bytes, offset);
}

std::vector<DirectoryEntry> FaultInjectingFileSystem::list(int folder) {
    // There is no path to give here, so a failCallOn rule for a listing has to use this fixed
    // text.
    enter(Call::list, "the folder");
    return real_.list(folder);
}

bool FaultInjectingFileSystem::mayWrite(const std::filesystem::path& path) {
    enter(Call::stat, path.string());
    {
        std::lock_guard lock(mutex_);
        // Changes only this answer; writes themselves still go through, unlike on a read-only
        // volume.
        if (denyWrites_) return false;
    }
    return real_.mayWrite(path);
}

std::filesystem::path FaultInjectingFileSystem::resolvedPath(const std::filesystem::path& path) {
    // Counted as a stat, like the other questions about paths and volumes, so a rule for the nth
    // stat must allow for these calls too.
    enter(Call::stat, path.string());
    return real_.resolvedPath(path);
}

} // namespace pelorin::test
