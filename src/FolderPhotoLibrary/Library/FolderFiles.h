#pragma once
// The folder library's file steps on top of the file layer: every path is
// relative to the root's open descriptor and reached without following links;
// new files are created exclusively and nothing is ever replaced. Failures
// throw FileSystemError. Safe from any thread.

#include "Platform/Files/FileSystem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace pelorin {

/// Copies everything readable from `in` into `out`, calling `progress` with
/// the bytes done so far; a `progress` that returns false stops the copy with
/// ECANCELED. Returns the byte count.
int64_t copyAll(FileSystem& files, const FileDescriptor& in, const FileDescriptor& out,
                const std::function<bool(int64_t)>& progress);

/// Writes `bytes` into a new file (mode 0644, created exclusively) beneath
/// the root and syncs it. The folder is not synced.
void writeNewFile(FileSystem& files, int rootFd, std::string_view relative, std::string_view bytes);

/// Parent folder of a relative path ("" at the top).
std::string parentOf(std::string_view relative);

} // namespace pelorin
