#pragma once
// A file system over a real one that writes down every call: what it did,
// the absolute path it reached, and whether an open ended somewhere other
// than the path it named (which only a followed link can cause). Tests of
// hostile drives check with it that nothing outside the folders a call may
// touch was written, removed or reached through a link.
//
// Any thread; the record is guarded by a mutex.

#include "Platform/Files/FileSystem.h"

#include <mutex>
#include <string>
#include <vector>

namespace pelorin::test {

class RecordingFileSystem final : public FileSystem {
public:
    struct Call {
        std::string operation;  ///< "open", "create", "remove", "write", ...
        std::string path;       ///< absolute, as named
        bool changes = false;   ///< writes, creates, renames, links or removes
        /// For opens: the path the descriptor really reached, when it
        /// differs from `path`.
        std::string reached;
    };

    /// `real` must outlive this object.
    explicit RecordingFileSystem(FileSystem& real) : real_(real) {}

    std::vector<Call> calls() const;
    void clear();
    /// The calls that changed something outside every folder of `allowed`,
    /// or opened through a link anywhere.
    std::vector<Call> strayCalls(const std::vector<std::filesystem::path>& allowed) const;

    FileDescriptor openFolder(const std::filesystem::path& path) override;
    FileDescriptor openBeneath(int folder, std::string_view relative, int flags) override;
    FileDescriptor createExclusive(int folder, std::string_view relative, mode_t mode) override;
    void makeFolder(int folder, std::string_view relative, mode_t mode) override;
    void link(int folder, std::string_view from, std::string_view to) override;
    void renameNoReplace(int folder, std::string_view from, std::string_view to) override;
    void renameReplacing(int folder, std::string_view from, std::string_view to) override;
    void removeFile(int folder, std::string_view relative) override;
    void removeFolder(int folder, std::string_view relative) override;
    void sync(const FileDescriptor& file) override { real_.sync(file); }
    void syncFileSystem(const FileDescriptor& file) override { real_.syncFileSystem(file); }
    void setMode(const FileDescriptor& file, mode_t mode) override;
    void setExtendedAttribute(const FileDescriptor& file, std::string_view name, std::string_view value) override;
    bool tryLock(const FileDescriptor& file, LockKind kind) override { return real_.tryLock(file, kind); }
    bool tryLockRecord(const FileDescriptor& file, LockKind kind) override { return real_.tryLockRecord(file, kind); }
    std::optional<struct stat> statAt(int folder, std::string_view relative) override {
        return real_.statAt(folder, relative);
    }
    struct stat status(const FileDescriptor& file) override { return real_.status(file); }
    struct statvfs volumeStatus(const FileDescriptor& file) override { return real_.volumeStatus(file); }
    std::uint64_t fileSystemType(const FileDescriptor& file) override { return real_.fileSystemType(file); }
    FileDescriptor duplicate(const FileDescriptor& file) override { return real_.duplicate(file); }
    std::size_t read(const FileDescriptor& file, std::span<std::uint8_t> into) override {
        return real_.read(file, into);
    }
    std::size_t readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) override {
        return real_.readAt(file, into, offset);
    }
    void write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) override;
    void writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) override;
    std::vector<DirectoryEntry> list(int folder) override { return real_.list(folder); }
    bool mayWrite(const std::filesystem::path& path) override { return real_.mayWrite(path); }
    std::filesystem::path resolvedPath(const std::filesystem::path& path) override { return real_.resolvedPath(path); }

private:
    void note(std::string operation, std::string path, bool changes, std::string reached = {});
    FileDescriptor noteOpen(std::string path, FileDescriptor opened, bool changes);

    FileSystem& real_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;  // guarded by mutex_
};

} // namespace pelorin::test
