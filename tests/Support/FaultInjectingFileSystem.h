#pragma once
// A file system over a real one that breaks on purpose, for tests that must
// prove what a writer leaves behind when the disk fills up, a call fails, hard
// links are missing or the power goes. In the manner of LevelDB's
// fault-injection environment:
//
// - `failCall` makes the Nth call (of one kind, or of any) fail with an errno
//   such as ENOSPC, EDQUOT, EIO, EPERM or EXDEV, without reaching the disk;
// - `refuseLinks` makes every link fail with EPERM, as on vfat and exFAT;
// - `refuseNoReplace` makes every no-replace rename fail with EINVAL, as on
//   file systems that do not know the flag (NFS, some FUSE ones);
// - `crashAtCall` makes the Nth call and all after it throw SimulatedCrash
//   (the process is dead: nothing it tries afterwards reaches the disk), and
//   `dropUnsyncedData` then undoes what a power loss would: file contents not
//   synced fall back to their last synced bytes, and names not made durable
//   by a sync of their folder disappear (a replaced file comes back instead);
// - `beforeEachCall` runs a hook before each call, to swap or append to a
//   file between two calls of the code under test.
//
// Paths are tracked by the absolute path of the descriptors involved, so the
// tracking assumes nobody else renames the folders while a test runs. Any
// thread; the hook is called without the internal lock held.

#include "Platform/Files/FileSystem.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace pelorin::test {

/// Thrown by every call from the crash point on. Deliberately not a
/// FileSystemError: a writer that handles file errors must not handle this.
struct SimulatedCrash : std::runtime_error {
    SimulatedCrash() : std::runtime_error("simulated crash") {}
};

class FaultInjectingFileSystem final : public FileSystem {
public:
    enum class Call { openFolder, open, create, makeFolder, link, rename, remove, sync, lock, stat, read, write, list, duplicate, mode, attribute };
    static const char* name(Call call);

    /// `real` must outlive this object.
    explicit FaultInjectingFileSystem(FileSystem& real) : real_(real) {}

    /// The `nth` (from 1) call of `kind` from now on (of any kind when absent)
    /// fails with `error` and does nothing. Later calls pass.
    void failCall(std::optional<Call> kind, int nth, int error);
    /// The next call of `kind` on `path` (as the caller names it: relative
    /// beneath a folder, or absolute) fails with `error`.
    void failCallOn(Call kind, std::string_view path, int error);
    void refuseLinks(bool refuse);
    void refuseNoReplace(bool refuse);
    void denyWrites(bool deny);
    /// Every call that would change the volume (creating, linking, renaming,
    /// removing, writing, changing a mode, opening for writing) fails with
    /// EROFS, as on a share mounted read-only.
    void readOnlyVolume(bool readOnly);
    /// Reports `type` as the file-system kind of every file (a network share,
    /// vfat) while the real disk stays what it is; absent for the real kind.
    void reportFileSystemType(std::optional<std::uint64_t> type);
    /// Syncs are tracked (what a power cut keeps) and counted but not passed
    /// to the real disk, for tests that crash a run many times over.
    void skipRealSyncs(bool skip);
    /// The `nth` call from now on and every later one throw SimulatedCrash.
    void crashAtCall(int nth);
    /// Applies the losses of a power cut to the real disk, forgets what was
    /// tracked and lets calls through again.
    void dropUnsyncedData();
    /// The crashed process was killed, not the power: everything it wrote
    /// stays as it was, and calls pass again.
    void endCrash();
    /// Calls made since construction (or the last `resetCounts`).
    int callCount() const;
    int callCount(Call kind) const;
    void resetCounts();
    /// Runs before each call with its kind and its number (from 1).
    void beforeEachCall(std::function<void(Call, int)> hook);

    FileDescriptor openFolder(const std::filesystem::path& path) override;
    FileDescriptor openBeneath(int folder, std::string_view relative, int flags) override;
    FileDescriptor createExclusive(int folder, std::string_view relative, mode_t mode) override;
    void makeFolder(int folder, std::string_view relative, mode_t mode) override;
    void link(int folder, std::string_view from, std::string_view to) override;
    void renameNoReplace(int folder, std::string_view from, std::string_view to) override;
    void renameReplacing(int folder, std::string_view from, std::string_view to) override;
    void removeFile(int folder, std::string_view relative) override;
    void removeFolder(int folder, std::string_view relative) override;
    void sync(const FileDescriptor& file) override;
    /// Counted as a sync; makes every file and name this layer tracks
    /// durable (the tests keep all their files on one volume).
    void syncFileSystem(const FileDescriptor& file) override;
    void setMode(const FileDescriptor& file, mode_t mode) override;
    void setExtendedAttribute(const FileDescriptor& file, std::string_view name, std::string_view value) override;
    bool tryLock(const FileDescriptor& file, LockKind kind) override;
    bool tryLockRecord(const FileDescriptor& file, LockKind kind) override;
    std::optional<struct stat> statAt(int folder, std::string_view relative) override;
    struct stat status(const FileDescriptor& file) override;
    struct statvfs volumeStatus(const FileDescriptor& file) override;
    std::uint64_t fileSystemType(const FileDescriptor& file) override;
    FileDescriptor duplicate(const FileDescriptor& file) override;
    std::size_t read(const FileDescriptor& file, std::span<std::uint8_t> into) override;
    std::size_t readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) override;
    void write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) override;
    void writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) override;
    std::vector<DirectoryEntry> list(int folder) override;
    /// False for every path while `denyWrites(true)` is in force (a read-only
    /// share, which a test run as root cannot make with permissions alone).
    bool mayWrite(const std::filesystem::path& path) override;
    std::filesystem::path resolvedPath(const std::filesystem::path& path) override;

private:
    struct Rule {
        std::optional<Call> kind;
        int remaining;
        int error;
        std::optional<std::string> path;
    };
    /// Counts the call, runs the hook and throws when a rule or the crash says so.
    void enter(Call call, std::string_view path);
    void noteNewName(const std::string& path, bool replaced);
    void noteWrite(int fd);
    bool realSyncs() const;
    void noteMove(const std::string& from, const std::string& to, bool keepSource);

    FileSystem& real_;
    mutable std::mutex mutex_;
    std::function<void(Call, int)> hook_;
    std::vector<Rule> rules_;            // guarded by mutex_
    bool refuseLinks_ = false;           // guarded by mutex_
    bool refuseNoReplace_ = false;       // guarded by mutex_
    bool denyWrites_ = false;            // guarded by mutex_
    bool readOnlyVolume_ = false;        // guarded by mutex_
    std::optional<std::uint64_t> reportedType_; // guarded by mutex_
    bool skipRealSyncs_ = false;         // guarded by mutex_
    std::optional<int> crashIn_;         // calls until the crash; guarded by mutex_
    bool crashed_ = false;               // guarded by mutex_
    int calls_ = 0;                      // guarded by mutex_
    std::map<Call, int> callsByKind_;    // guarded by mutex_
    /// Content each touched file had at its last sync (or before its first
    /// unsynced write); guarded by mutex_.
    std::map<std::string, std::string> durable_;
    /// Names created or replaced since their folder's last sync, with the
    /// content a replaced file had; guarded by mutex_.
    std::map<std::string, std::optional<std::string>> unsyncedNames_;
};

} // namespace pelorin::test
