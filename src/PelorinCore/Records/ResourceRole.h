#pragma once
// The role of a file within its library item, and the suffix that marks the
// role in stored file names. Stored and sent as its raw text (the case name).
// The declared order is also the order of `allResourceRoles`.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <array>
#include <optional>
#include <string_view>

namespace pelorin {

enum class ResourceRole {
    original,
    edited,
    pairedVideo,
    editedPairedVideo,
    alternate,
    adjustmentData,
    audio,
    adjustmentBasePhoto,
    adjustmentBaseVideo,
    adjustmentBasePairedVideo,
    photoProxy,
    other,
};

inline constexpr std::array<ResourceRole, 12> allResourceRoles{
    ResourceRole::original,           ResourceRole::edited,
    ResourceRole::pairedVideo,        ResourceRole::editedPairedVideo,
    ResourceRole::alternate,          ResourceRole::adjustmentData,
    ResourceRole::audio,              ResourceRole::adjustmentBasePhoto,
    ResourceRole::adjustmentBaseVideo, ResourceRole::adjustmentBasePairedVideo,
    ResourceRole::photoProxy,         ResourceRole::other,
};

std::string_view rawValue(ResourceRole role);
/// The case whose raw text equals `text` exactly (case-sensitive, untrimmed).
std::optional<ResourceRole> resourceRoleFromRawValue(std::string_view text);
/// Placed between stem and extension of a stored file name; empty for the
/// original and the paired video, which differ by extension.
std::string_view fileSuffix(ResourceRole role);

template <>
struct JsonCoding<ResourceRole> {
    static void encode(Json& out, ResourceRole value);
    static ResourceRole decode(const JsonReader& in);
};

} // namespace pelorin
