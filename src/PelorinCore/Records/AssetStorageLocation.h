#pragma once
// What one destination holds of one item: its newest chunk, how many of the
// item's resources and bytes, and whether those copies were verified and are
// of the item as it is now. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Foundation/Date.h"

#include <cstdint>
#include <optional>
#include <string>

namespace pelorin {

struct AssetStorageLocation {
    std::string destinationID;  ///< upper-case UUID text
    std::string name;           ///< "Unregistered destination" when not registered
    bool isOnline = false;
    std::string chunkName;      ///< empty when no chunk record was found
    std::optional<Date> backedUpAt;
    int64_t resourceCount = 0;
    int64_t bytes = 0;
    bool verifiedAtBackup = false;
    bool isCurrentVersion = false;

    friend bool operator==(const AssetStorageLocation&, const AssetStorageLocation&) = default;
};

template <>
struct JsonCoding<AssetStorageLocation> {
    static void encode(Json& out, const AssetStorageLocation& value);
    static AssetStorageLocation decode(const JsonReader& in);
};

} // namespace pelorin
