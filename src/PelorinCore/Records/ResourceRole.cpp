/*
 * Maps each role to its raw text and back, and to the suffix used in stored file names. The switch
 * in rawValue is the one place the texts are spelled: the lookup searches by calling it, and the
 * JSON coding is built from those two functions. A new role therefore needs a case in both
 * switches and an entry in allResourceRoles.
 */
#include "PelorinCore/Records/ResourceRole.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

std::string_view rawValue(ResourceRole role) {
    switch (role) {
    case ResourceRole::original: return "original";
    case ResourceRole::edited: return "edited";
    case ResourceRole::pairedVideo: return "pairedVideo";
    case ResourceRole::editedPairedVideo: return "editedPairedVideo";
    case ResourceRole::alternate: return "alternate";
    case ResourceRole::adjustmentData: return "adjustmentData";
    case ResourceRole::audio: return "audio";
    case ResourceRole::adjustmentBasePhoto: return "adjustmentBasePhoto";
    case ResourceRole::adjustmentBaseVideo: return "adjustmentBaseVideo";
    case ResourceRole::adjustmentBasePairedVideo: return "adjustmentBasePairedVideo";
    case ResourceRole::photoProxy: return "photoProxy";
    case ResourceRole::other: return "other";
    }
    // Reached only by a value outside the declared cases, such as a cast integer, which then reads
    // as "other".
    return "other";
}

std::optional<ResourceRole> resourceRoleFromRawValue(std::string_view text) {
    // A role left out of allResourceRoles could be written but not found again here.
    for (const ResourceRole r : allResourceRoles)
        if (rawValue(r) == text) return r;
    return std::nullopt;
}

// Suffixes are not unique: edited and editedPairedVideo both give "_edited", so the role cannot be
// recovered from the suffix alone.
std::string_view fileSuffix(ResourceRole role) {
    switch (role) {
    case ResourceRole::original: return "";
    case ResourceRole::edited: return "_edited";
    case ResourceRole::pairedVideo: return "";
    case ResourceRole::editedPairedVideo: return "_edited";
    case ResourceRole::alternate: return "_alt";
    case ResourceRole::adjustmentData: return "_adjustments";
    case ResourceRole::audio: return "_audio";
    case ResourceRole::adjustmentBasePhoto: return "_adjustment_base";
    case ResourceRole::adjustmentBaseVideo: return "_adjustment_base_video";
    case ResourceRole::adjustmentBasePairedVideo: return "_adjustment_base_paired";
    case ResourceRole::photoProxy: return "_proxy";
    case ResourceRole::other: return "_resource";
    }
    return "_resource";
}

void JsonCoding<ResourceRole>::encode(Json& out, ResourceRole value) {
    RawValueCoding<ResourceRole, rawValue, resourceRoleFromRawValue>::encode(out, value);
}

ResourceRole JsonCoding<ResourceRole>::decode(const JsonReader& in) {
    return RawValueCoding<ResourceRole, rawValue, resourceRoleFromRawValue>::decode(in);
}

} // namespace pelorin
