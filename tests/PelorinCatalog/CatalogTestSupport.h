#pragma once
// Builders shared by the catalog tests.

#include "PelorinCore/Records/AssetRecord.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin::test {

/// A photo with one original resource at "<id>.jpg" (relative path, size and
/// digest set) created at `seconds` since 1970 (undated when absent).
inline AssetRecord makeAsset(const std::string& id, std::optional<double> seconds) {
    AssetRecord r;
    r.id = id;
    r.kind = MediaKind::photo;
    if (seconds) r.creationDate = Date(*seconds);
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    ResourceFile f;
    f.role = ResourceRole::original;
    f.originalFilename = id + ".jpg";
    f.relativePath = "photos/" + id + ".jpg";
    f.byteSize = 1000;
    f.sha256 = std::string(64, 'a');
    r.resources.push_back(f);
    return r;
}

} // namespace pelorin::test
