#pragma once
// The file name of a cached thumbnail: it changes whenever the stored
// resource changes and never depends on where a copy is stored. Pure;
// thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace pelorin {

struct ResourceFile;

namespace ThumbnailCacheKey {

/// Lower-case hex SHA-256 of assetID + "\n" + role + "\n" + sha256 (taken as
/// recorded); nothing when the resource has no digest.
std::optional<std::string> key(std::string_view assetID, const ResourceFile& resource);

} // namespace ThumbnailCacheKey
} // namespace pelorin
