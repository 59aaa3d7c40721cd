/*
 * Default device lookup for a provider without its own: resolves against the real root and hands
 * itself over as the fallback source of a volume identifier.
 */
#include "Platform/VolumeSpaceProvider.h"

#include "Platform/SystemVolumeSpaceProvider.h"

namespace pelorin {

std::optional<std::string> VolumeSpaceProvider::physicalDeviceIdentifier(const std::filesystem::path& location) const {
    return SystemVolumeSpaceProvider::physicalDevice(location, "/", *this);
}

} // namespace pelorin
