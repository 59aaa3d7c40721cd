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

// The two steps every never-replacing publish shares, for writers that fill
// their temporary file in their own way (and name it by their own scheme).

/// Creates `temporaryName` in the folder `directoryFD` for writing, with
/// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, so neither an existing file nor a
/// link planted under the name is ever written through. Returns the new
/// descriptor, owned by the caller. Throws std::system_error.
int createExclusiveTemporaryFile(int directoryFD, const std::string& temporaryName);

/// Gives the complete, synced temporary file `temporaryName` of the folder
/// `directoryFD` the new name `name` without ever replacing an entry: linkat,
/// or renameat2 with RENAME_NOREPLACE where the file system has no hard links.
/// The temporary name is removed whether or not this succeeds. Throws
/// std::system_error (EEXIST when `name` is taken; that entry is untouched).
/// Once the file is in place the folder is synced; the sync's errno is
/// returned (0 when synced, or when the folder cannot be synced at all) rather
/// than thrown, since the file is already published and only the caller knows
/// whether an unsynced folder undoes its work.
[[nodiscard]] int linkNewFileIntoPlace(int directoryFD, const std::string& temporaryName, const std::string& name);

} // namespace pelorin
