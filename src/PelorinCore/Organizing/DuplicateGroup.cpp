/*
 * Gives a duplicate reason its text form, derives a group's id from its members, and reads and
 * writes both types as JSON. The reason's coder is built from `rawValue` and its inverse, so the
 * JSON spelling is decided in that one switch.
 */
#include "PelorinCore/Organizing/DuplicateGroup.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Unicode.h"

#include <algorithm>

namespace pelorin {

std::string_view rawValue(DuplicateReason reason) {
    switch (reason) {
    case DuplicateReason::identicalFile: return "identicalFile";
    case DuplicateReason::visuallySimilar: return "visuallySimilar";
    }
    // Reached only by a value outside the enumeration.
    return "identicalFile";
}

std::optional<DuplicateReason> duplicateReasonFromRawValue(std::string_view text) {
    // Searches by comparing against `rawValue`, so a new reason must be added to this list too, or
    // its text would yield nothing.
    for (const auto reason : {DuplicateReason::identicalFile, DuplicateReason::visuallySimilar})
        if (rawValue(reason) == text) return reason;
    return std::nullopt;
}

std::string DuplicateGroup::id() const {
    // UTF-8 byte order is scalar-value order; composing first makes
    // canonically equivalent ids sort as equals.
    std::vector<std::pair<std::string, const std::string*>> keyed;
    keyed.reserve(assetIDs.size());
    for (const auto& assetID : assetIDs) keyed.emplace_back(unicode::nfc(assetID), &assetID);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string joined;
    // The composed key only decides the order; the ids are joined in their original spelling.
    for (const auto& [key, original] : keyed) {
        if (!joined.empty()) joined += ',';
        joined += *original;
    }
    return joined;
}

void JsonCoding<DuplicateReason>::encode(Json& out, DuplicateReason value) {
    RawValueCoding<DuplicateReason, rawValue, duplicateReasonFromRawValue>::encode(out, value);
}

DuplicateReason JsonCoding<DuplicateReason>::decode(const JsonReader& in) {
    return RawValueCoding<DuplicateReason, rawValue, duplicateReasonFromRawValue>::decode(in);
}

// The id is left out because it can be derived from the members. These keys must match the ones
// `decode` asks for.
void JsonCoding<DuplicateGroup>::encode(Json& out, const DuplicateGroup& value) {
    JsonObjectWriter w(out);
    w.required("reason", value.reason);
    w.required("assetIDs", value.assetIDs);
    w.required("suggestedKeeper", value.suggestedKeeper);
}

DuplicateGroup JsonCoding<DuplicateGroup>::decode(const JsonReader& in) {
    in.requireObject();
    DuplicateGroup g;
    g.reason = in.required<DuplicateReason>("reason");
    g.assetIDs = in.required<std::vector<std::string>>("assetIDs");
    g.suggestedKeeper = in.required<std::string>("suggestedKeeper");
    return g;
}

} // namespace pelorin
