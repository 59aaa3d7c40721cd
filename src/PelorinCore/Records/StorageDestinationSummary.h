#pragma once
// The totals of one registered destination as the replica index knows them.
// The volume's name and sizes are left absent here; the storage screens add
// live figures of their own. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct StorageDestinationSummary {
    std::string id;  ///< the destination identifier, upper-case
    std::string name;
    bool isOnline = false;
    std::optional<std::string> volumeName;
    std::optional<int64_t> totalBytes;
    std::optional<int64_t> availableBytes;
    int64_t assetCount = 0;
    int64_t resourceCount = 0;
    int64_t storedBytes = 0;
    int64_t completeChunks = 0;
    std::vector<std::string> chunkNames;  ///< dated chunks by start, then undated by name

    friend bool operator==(const StorageDestinationSummary&, const StorageDestinationSummary&) = default;
};

template <>
struct JsonCoding<StorageDestinationSummary> {
    static void encode(Json& out, const StorageDestinationSummary& value);
    static StorageDestinationSummary decode(const JsonReader& in);
};

} // namespace pelorin
