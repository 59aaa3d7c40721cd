#pragma once
// Publishing a small file under a name that must never be overwritten: the
// bytes go to a private temporary file first, are synced, and only then get
// their name, by a link that fails rather than replace anything. A crash at
// any point leaves either no file under the name or the complete one (and at
// worst a ".pelorin-write-*" temporary file beside it), never a truncated one.
//
// Stateless; any thread. The caller owns the folder descriptor.

#include <cstdint>
#include <span>
#include <string>

namespace pelorin {

/// Prefix of the temporary files of a publish in progress.
inline constexpr const char* publishTemporaryPrefix = ".pelorin-write-";

/// Writes `bytes` as the new entry `name` (one path component) of the folder
/// open as `directoryFD`: a temporary file created with O_EXCL|O_NOFOLLOW and
/// mode 0600, fsync, linkat (renameat2 with RENAME_NOREPLACE on file systems
/// without hard links), fsync of the folder. Throws std::system_error; EEXIST
/// when `name` is taken, in which case the existing entry is untouched.
void publishNewFile(int directoryFD, const std::string& name, std::span<const uint8_t> bytes);

} // namespace pelorin
