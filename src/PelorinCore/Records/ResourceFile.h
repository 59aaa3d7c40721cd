#pragma once
// One file of a library item and what is known about its stored copy. A plain
// value, not validated when built or read; copy freely between threads.
// Equality takes every field; text compares under canonical equivalence.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Coding/MetadataValue.h"
#include "PelorinCore/Records/ResourceRole.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct ResourceFile {
    ResourceRole role = ResourceRole::original;
    std::string originalFilename;
    std::optional<std::string> uti;
    /// Relative to the root of the copy or archive that holds the file; absent while no copy exists.
    std::optional<std::string> relativePath;
    std::optional<int64_t> byteSize;
    /// 64 lower-case hex digits of the stored copy, when computed.
    std::optional<std::string> sha256;
    std::optional<int64_t> photoKitResourceType;
    std::optional<MetadataValue> embeddedMetadata;

    friend bool operator==(const ResourceFile& a, const ResourceFile& b);
};

template <>
struct JsonCoding<ResourceFile> {
    static void encode(Json& out, const ResourceFile& value);
    static ResourceFile decode(const JsonReader& in);
    static ResourceFile readText(JsonTextReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::ResourceFile> {
    size_t operator()(const pelorin::ResourceFile& v) const noexcept;
};
