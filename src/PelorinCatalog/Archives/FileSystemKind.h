#pragma once
// Whether a folder lies on a network file system, where SQLite's write-ahead
// log (which needs shared memory between processes) is not safe.
// Pure functions over statfs(2); thread-safe.

#include <cstdint>
#include <filesystem>

namespace pelorin {

/// True for the statfs magic numbers of network and user-space file systems
/// (NFS, SMB/CIFS, 9P, Ceph, AFS, Coda, NCP, FUSE).
bool isNetworkFileSystemType(uint64_t statfsType);
/// statfs of `folder`; false when it cannot be read (the caller then opens
/// the file, which reports the real error).
bool isOnNetworkFileSystem(const std::filesystem::path& folder);

} // namespace pelorin
