#pragma once
// Destination folders on fake volumes: real folders under a temporary tree,
// and a fake /proc/self/mountinfo (with the /sys and /dev entries of one
// block device) that says which "volume" each folder lives on. Remounting,
// unplugging and swapping a drive are edits of that mount table.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "TestSupport.h"

#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <sstream>

namespace pelorin::test {

/// The kind of ArchiveIdentityError `call` throws, or nothing.
inline std::optional<ArchiveIdentityError::Kind> archiveError(const std::function<void()>& call) {
    try {
        call();
    } catch (const ArchiveIdentityError& e) {
        return e.kind();
    }
    return std::nullopt;
}

class FakeVolumes {
public:
    /// Volume "A" is the block device sdb1 with file-system UUID "AAAA-1111";
    /// volume "B" is a file system without a UUID (device 0:77).
    FakeVolumes() {
        std::filesystem::create_directories(system() / "sys/class/block/sdb1");
        std::filesystem::create_directories(system() / "dev/disk/by-uuid");
        std::ofstream(system() / "dev/sdb1").put('x');
        std::filesystem::create_directory_symlink("../../sdb1", system() / "dev/disk/by-uuid/AAAA-1111");
        mount("A", "A");
        mount("B", "B");
    }

    std::filesystem::path system() const { return dir_.path() / "system"; }
    std::filesystem::path mountPoint(const std::string& name) const { return dir_.path() / "mnt" / name; }
    FolderBookmarks folders() const { return FolderBookmarks(system()); }

    /// Mounts `volume` ("A" or "B") at mnt/<at>, creating the folder.
    void mount(const std::string& volume, const std::string& at) {
        std::filesystem::create_directories(mountPoint(at));
        mounts_[at] = volume;
        writeTable();
    }
    void unmount(const std::string& at) {
        mounts_.erase(at);
        writeTable();
    }

private:
    /// The kernel writes spaces in mount points as "\040".
    static std::string escaped(const std::string& path) {
        std::string out;
        for (const char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    }
    void writeTable() {
        std::ostringstream table;
        table << "1 0 254:0 / / rw - ext4 /dev/vda rw\n";
        int id = 2;
        for (const auto& [at, volume] : mounts_) {
            table << id++ << " 1 " << (volume == "A" ? "8:17" : "0:77") << " / " << escaped(mountPoint(at).string())
                  << " rw - " << (volume == "A" ? "ext4 /dev/sdb1" : "tmpfs none") << " rw\n";
        }
        std::filesystem::create_directories(system() / "proc/self");
        std::ofstream(system() / "proc/self/mountinfo", std::ios::trunc) << table.str();
    }

    TempDir dir_;
    std::map<std::string, std::string> mounts_;
};

} // namespace pelorin::test
