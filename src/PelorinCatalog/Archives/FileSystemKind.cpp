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

bool syncsWholeVolume(uint64_t type) {
    switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x4D44:      // vfat
    case 0x2011BAB0:  // exFAT
    case 0x7366746E:  // NTFS (the kernel's ntfs3)
    case 0x482B:      // HFS+
    case 0x2FC12FC1:  // ZFS
    case 0x794C7630:  // overlay: syncs its upper file system
    case 0x01021994:  // tmpfs: nothing to lose to a sync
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
