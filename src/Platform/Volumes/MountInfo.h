#pragma once
// The mount table of the calling process (/proc/self/mountinfo) and the lookup
// of the mount that holds a path. Plain values; free to share between threads.
// `current` keeps the kernel's table between calls (process-wide, like the
// table itself) and is callable from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// One line of mountinfo, with the kernel's octal escapes (\040 etc.) decoded.
struct MountEntry {
    uint64_t mountID = 0;
    uint64_t parentID = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string root;        ///< folder of the file system seen at the mount point
    std::string mountPoint;  ///< absolute path in this process's namespace
    std::string fsType;      ///< e.g. "ext4", "nfs4", "cifs"
    std::string source;      ///< e.g. "/dev/sda2", "host:/export", "//server/share"

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

class MountInfo {
public:
    /// Parses mountinfo text; malformed lines are skipped.
    static std::vector<MountEntry> parse(std::string_view text);

    /// Reads `<systemRoot>/proc/self/mountinfo`; nothing when it cannot be read.
    static std::optional<std::vector<MountEntry>> read(const std::filesystem::path& systemRoot);

    /// The table `read` gives, kept from one call to the next while the
    /// kernel reports no mount or unmount since (poll() on the open table
    /// wakes with POLLPRI after every change), so a check made before each
    /// of many files does not read and parse it each time. A table that is
    /// not the kernel's (a fake tree in tests) is read afresh every time.
    /// Null when it cannot be read.
    static std::shared_ptr<const std::vector<MountEntry>> current(const std::filesystem::path& systemRoot);

    /// The mount holding `absolutePath` (already free of symbolic links and
    /// "." / ".." pieces): the longest mount point that is the path or one of its
    /// parents; of equal mount points the last mounted, which hides the others.
    static std::optional<MountEntry> mountHolding(const std::vector<MountEntry>& entries,
                                                  const std::string& absolutePath);

    /// Decodes the kernel's "\ooo" octal escapes.
    static std::string unescape(std::string_view field);
};

} // namespace pelorin
