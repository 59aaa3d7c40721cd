#include "PelorinCatalog/Archives/FileSystemKind.h"

#include <sys/vfs.h>

namespace pelorin {

bool isNetworkFileSystemType(uint64_t type) {
    switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x65735546:  // FUSE (sshfs, gvfs and others: locality unknown)
        return true;
    default:
        return false;
    }
}

bool isOnNetworkFileSystem(const std::filesystem::path& folder) {
    struct statfs info {};
    if (statfs(folder.c_str(), &info) != 0) return false;
    return isNetworkFileSystemType(static_cast<uint64_t>(static_cast<uint32_t>(info.f_type)));
}

} // namespace pelorin
