#pragma once
// Helpers shared by the photo-library access tests.

#include "PelorinCatalog/PhotoAccess/PhotosDatabaseDetailsReader.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

/// The modification date the database fixtures give their items.
inline constexpr double kModified = 1'700'000'000;

/// Details requests for `ids`, none with a modification date of its own.
inline std::vector<PhotosDetailsRequest> asked(std::initializer_list<std::string> ids) {
    std::vector<PhotosDetailsRequest> out;
    for (const auto& id : ids) out.push_back({id, std::nullopt});
    return out;
}

/// A volume whose free space and identity cannot be learnt.
class NoSpaceInfo final : public VolumeSpaceProvider {
public:
    std::optional<int64_t> availableBytes(const std::filesystem::path&) const override { return std::nullopt; }
    std::optional<std::string> volumeIdentifier(const std::filesystem::path&) const override { return std::nullopt; }
};

} // namespace pelorin::test
