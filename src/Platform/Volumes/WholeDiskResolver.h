#pragma once
// Turns a mount source into the name of the physical device beneath it, read
// from sysfs: a partition becomes its disk, a device-mapper, LVM or md device
// becomes the whole disks it is built on, an NVMe namespace becomes its drive.
// Network sources written "host:/export" become "//host/export" so that every
// network share names its server the same way.
//
// Every file read goes below `systemRoot` ("/" on a running system), so tests
// can hand in a fake /sys, /dev and /proc tree. Stateless apart from the root:
// safe to use from any thread.

#include "Platform/Volumes/MountInfo.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class WholeDiskResolver {
public:
    explicit WholeDiskResolver(std::filesystem::path systemRoot = "/");

    /// Kernel name ("sda2", "dm-0", "nvme0n1p1") of the block device that a
    /// mount source names, found through the /dev link, the device-mapper name
    /// or the mount's device number; nothing when sysfs does not know it.
    std::optional<std::string> blockDeviceName(const std::string& source, uint32_t major, uint32_t minor) const;

    /// The whole disks beneath a block device, sorted and without repeats;
    /// empty when the device is unknown.
    std::vector<std::string> wholeDisks(const std::string& name) const;

    /// The mount source to derive a device key from: "/dev/<disk>" (several
    /// disks joined by "+") for a block device, "//host/export" for
    /// "host:/export", anything else unchanged. Nothing when the source names a
    /// block device that cannot be resolved: such a device is not known to be a
    /// separate one.
    std::optional<std::string> normalisedSource(const MountEntry& mount) const;

    /// Whether a block device lies on a disk that can leave the machine: true
    /// when any disk beneath it reports itself removable or hangs on a USB
    /// bus, false when every one is fixed, nothing when sysfs does not say.
    std::optional<bool> isRemovable(const std::string& name) const;

    const std::filesystem::path& systemRoot() const { return root_; }

private:
    void collectDiskFolders(const std::string& name, std::vector<std::filesystem::path>& out, int depth) const;
    void collectWholeDisks(const std::string& name, std::vector<std::string>& out, int depth) const;
    std::filesystem::path sysBlock(const std::string& name) const;

    std::filesystem::path root_;
};

} // namespace pelorin
