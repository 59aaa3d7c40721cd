/*
 * Answers the default device key from the root "/", passing itself along so the subclass's own
 * volumeIdentifier is the fallback.
 */
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

namespace pelorin {

std::optional<std::string> VolumeSpaceProvider::physicalDeviceIdentifier(const std::filesystem::path& location) const {
    return SystemVolumeSpaceProvider::physicalDevice(location, "/", *this);
}

} // namespace pelorin
