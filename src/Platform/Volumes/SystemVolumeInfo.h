#pragma once
// Volume facts from the running Linux system: sizes and the read-only flag
// from statvfs (the free figure, f_bavail × f_frsize, serves for important
// use too: Linux keeps no separate one), the file system's UUID and label
// from udev's /dev/disk links or else libblkid, and whether the disks
// beneath the mount are fixed ones from sysfs ("removable" and the bus they
// hang on).
//
// Holds only the system root ("/" normally; a fake /proc, /sys and /dev tree
// in tests). Every call reads the system afresh; callable from any thread.

#include "Platform/Volumes/VolumeInfoSource.h"

#include <filesystem>
#include <optional>

namespace pelorin {

class SystemVolumeInfo final : public VolumeInfoSource {
public:
    explicit SystemVolumeInfo(std::filesystem::path systemRoot = "/");

    /// Nothing when statvfs of `folder` fails. Without a readable mount or a
    /// block device that sysfs knows (tmpfs, network shares), name, UUID and
    /// isInternal stay absent; so do name and UUID when neither udev nor a
    /// probe of the device (which needs the right to read it) tells them.
    std::optional<VolumeFacts> facts(const std::filesystem::path& folder) const override;

    /// Undoes udev's escaping of link names ("\x20" for a space).
    static std::string unescapedLinkName(const std::string& name);

private:
    std::filesystem::path root_;
};

} // namespace pelorin
