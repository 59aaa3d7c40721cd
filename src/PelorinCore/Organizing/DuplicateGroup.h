#pragma once
// A set of items that duplicate each other, with the member suggested to
// keep. Plain values; copy freely between threads.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

enum class DuplicateReason { identicalFile, visuallySimilar };

std::string_view rawValue(DuplicateReason reason);
std::optional<DuplicateReason> duplicateReasonFromRawValue(std::string_view text);

struct DuplicateGroup {
    DuplicateReason reason = DuplicateReason::identicalFile;
    std::vector<std::string> assetIDs;  ///< at least two, in the order they were given
    std::string suggestedKeeper;

    /// The member ids sorted (canonically equivalent ids compare equal) and
    /// joined with ","; independent of the members' order. Not stored.
    std::string id() const;

    friend bool operator==(const DuplicateGroup&, const DuplicateGroup&) = default;
};

template <>
struct JsonCoding<DuplicateReason> {
    static void encode(Json& out, DuplicateReason value);
    static DuplicateReason decode(const JsonReader& in);
};

template <>
struct JsonCoding<DuplicateGroup> {
    static void encode(Json& out, const DuplicateGroup& value);
    static DuplicateGroup decode(const JsonReader& in);
};

} // namespace pelorin
