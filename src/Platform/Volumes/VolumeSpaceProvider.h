#pragma once
// Where free space, volume identity and physical-device identity of a folder
// come from. Implementations answer from the operating system or from a test
// script; callers never learn which.
//
// Thread-safety: implementations must be callable from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pelorin {

class VolumeSpaceProvider {
public:
    virtual ~VolumeSpaceProvider() = default;

    /// Free bytes of the volume holding `location`; nothing when unknown.
    virtual std::optional<int64_t> availableBytes(const std::filesystem::path& location) const = 0;

    /// A stable identifier of that volume; nothing when unknown.
    virtual std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const = 0;

    /// Key of the physical device (whole disk, network server or mount) that
    /// holds `location`, so that two folders on one disk share a key.
    /// The default reads the mount source of the location from the running
    /// system and derives the key from it; when no mount source can be read it
    /// answers with `volumeIdentifier(location)`.
    virtual std::optional<std::string> physicalDeviceIdentifier(const std::filesystem::path& location) const;

protected:
    VolumeSpaceProvider() = default;
    VolumeSpaceProvider(const VolumeSpaceProvider&) = default;
    VolumeSpaceProvider& operator=(const VolumeSpaceProvider&) = default;
};

} // namespace pelorin
