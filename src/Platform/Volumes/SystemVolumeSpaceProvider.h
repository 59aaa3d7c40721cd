#pragma once
// Volume space and identity from the running Linux system: free space from
// statvfs, the mount from /proc/self/mountinfo, device structure from sysfs,
// filesystem UUIDs from /dev/disk/by-uuid or libblkid.
//
// Holds the system root ("/" normally; a fake tree in tests) and the volume
// identifiers of the mounts of the kernel's current table (shared by copies),
// which a mount or unmount anywhere discards. Every other answer queries the
// system afresh; callable from any thread.

#include "Platform/Volumes/MountInfo.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

class SystemVolumeSpaceProvider final : public VolumeSpaceProvider {
public:
    explicit SystemVolumeSpaceProvider(std::filesystem::path systemRoot = "/");

    /// f_bavail × f_frsize of the volume; nothing when statvfs fails.
    std::optional<int64_t> availableBytes(const std::filesystem::path& location) const override;
    /// The filesystem UUID. Without one, a network or FUSE file system is
    /// named by its mount source, normalised so that a remount finds the same
    /// name: "//host/export" for NFS ("host:/export"), "//server/share" for
    /// SMB (in lower case), without user, doubled or trailing slashes; other
    /// FUSE sources unchanged. A local file system without a UUID (tmpfs,
    /// overlay, a block device without one) gets "dev:<major>:<minor>" of its
    /// mount, which stays the same only while mounted. Nothing when the
    /// location or its mount cannot be read.
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const override;
    /// The device key of the location's mount source after whole-disk
    /// resolution; the volume identifier when no mount source can be read;
    /// nothing for a block device that sysfs does not know.
    std::optional<std::string> physicalDeviceIdentifier(const std::filesystem::path& location) const override;

    /// The key of a physical device from a mount source, first rule that
    /// applies: empty gives nothing; "/dev/disk<N>…" gives "disk<N>" (or the
    /// rest unchanged without digits); "//[user@]host/…" gives "net:" + host in
    /// lower case; anything else "mount:" + the source.
    static std::optional<std::string> deviceKey(std::string_view mountSource);

    /// The device key of a location from its mount source alone; nothing when
    /// the mount cannot be read or its block device cannot be resolved.
    static std::optional<std::string> device(const std::filesystem::path& location,
                                             const std::filesystem::path& systemRoot = "/");

    /// The device key of one mount (whole-disk resolution, then `deviceKey`).
    std::optional<std::string> deviceKey(const MountEntry& mount) const;

    /// The physical-device key of a location read from the system below
    /// `systemRoot`, or `volumes.volumeIdentifier(location)` when no mount
    /// source can be read. Every provider's default answer.
    static std::optional<std::string> physicalDevice(const std::filesystem::path& location,
                                                     const std::filesystem::path& systemRoot,
                                                     const VolumeSpaceProvider& volumes);

    /// The mount holding a location; nothing when either cannot be read.
    std::optional<MountEntry> mount(const std::filesystem::path& location) const;

    /// The volume identifier of one mount, as `volumeIdentifier` gives it for
    /// any location on that mount.
    std::optional<std::string> mountVolumeIdentifier(const MountEntry& mount) const;

    /// The UUID of the file system on a mount's block device, from udev's
    /// links or else a probe of the device; nothing for other mounts.
    std::optional<std::string> filesystemUUID(const MountEntry& mount) const;

    const std::filesystem::path& systemRoot() const { return root_; }

private:
    /// The identifiers found for the mounts (by mount ID) of one table.
    struct KnownIdentifiers {
        std::mutex mutex;
        std::shared_ptr<const std::vector<MountEntry>> table;              // guarded by mutex
        std::map<std::uint64_t, std::optional<std::string>> identifiers; // guarded by mutex
    };

    std::filesystem::path root_;
    std::shared_ptr<KnownIdentifiers> known_;
};

} // namespace pelorin
