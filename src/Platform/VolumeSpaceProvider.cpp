#include "Platform/VolumeSpaceProvider.h"

#include "Platform/SystemVolumeSpaceProvider.h"

namespace pelorin {

std::optional<std::string> VolumeSpaceProvider::physicalDeviceIdentifier(const std::filesystem::path& location) const {
    const SystemVolumeSpaceProvider system;
    const auto m = system.mount(location);
    if (!m || m->source.empty()) return volumeIdentifier(location);
    return system.deviceKey(*m);
}

} // namespace pelorin
