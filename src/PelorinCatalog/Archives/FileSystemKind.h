#pragma once
// Whether a folder lies on a network file system, where SQLite's write-ahead
// log (which needs shared memory between processes) is not safe, and whether
// one sync of the whole file system makes what was written durable.
// Pure functions over statfs(2); thread-safe.

#include <cstdint>
#include <filesystem>

namespace pelorin {

/// True for the statfs magic numbers of network and user-space file systems
/// (NFS, SMB/CIFS, 9P, Ceph, AFS, Coda, NCP, FUSE).
bool isNetworkFileSystemType(uint64_t statfsType);
/// True for local file systems on a block device whose syncfs(2) makes
/// every written file and folder entry durable (ext2/3/4, XFS, Btrfs, F2FS,
/// vfat, exFAT, the kernel's NTFS, HFS+, ZFS, overlay over those, tmpfs): a
/// writer may then make a whole group of files durable with one call.
/// Everything else (FUSE and network shares among them) syncs each file.
bool syncsWholeVolume(uint64_t statfsType);
/// statfs of `folder`; false when it cannot be read (the caller then opens
/// the file, which reports the real error).
bool isOnNetworkFileSystem(const std::filesystem::path& folder);

} // namespace pelorin
