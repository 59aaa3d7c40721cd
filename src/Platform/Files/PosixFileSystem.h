#pragma once
// The real file layer: Linux system calls, each failure thrown as
// FileSystemError. The walk beneath a folder uses openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS; on kernels
// without openat2 (ENOSYS) it opens one component at a time with O_NOFOLLOW,
// which refuses the same paths. Every descriptor is opened close-on-exec.
//
// Stateless apart from its options; any thread. Construct one in `main` (or
// one per test through the test support) and pass it by reference.

#include "Platform/Files/FileSystem.h"

namespace pelorin {

class PosixFileSystem final : public FileSystem {
public:
    enum class Walk {
        kernel,       ///< openat2, falling back to `perComponent` on ENOSYS
        perComponent, ///< always the component-by-component walk
    };
    explicit PosixFileSystem(Walk walk = Walk::kernel) : walk_(walk) {}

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
    void syncFileSystem(const FileDescriptor& file) override;
    void startWriteback(const FileDescriptor& file, std::int64_t offset, std::int64_t length) override;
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
    bool mayWrite(const std::filesystem::path& path) override;
    std::filesystem::path resolvedPath(const std::filesystem::path& path) override;

private:
    /// The parent folder of `relative`'s last component (the folder itself for
    /// a single component) and that component.
    struct Parent {
        FileDescriptor owned;
        int fd = -1;
        std::string name;
    };
    Parent parentOf(int folder, std::string_view relative, const char* operation);
    FileDescriptor walkTo(int folder, std::string_view relative, int flags, mode_t mode, const char* operation);

    Walk walk_;
};

} // namespace pelorin
