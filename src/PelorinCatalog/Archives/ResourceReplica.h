#pragma once
// One stored copy of one resource of one item in one completed chunk on one
// destination: a row of the catalog's replica index. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"
#include "PelorinCore/Records/ResourceFile.h"
#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <string>

namespace pelorin {

struct ResourceReplica {
    UUID sourceLibraryID;
    UUID destinationID;
    UUID chunkID;
    int64_t revision = 0;
    std::string assetID;
    int64_t resourceIndex = 0;
    ResourceFile resource;
    bool metadataBytesBound = false;

    friend bool operator==(const ResourceReplica&, const ResourceReplica&) = default;
};

template <>
struct JsonCoding<ResourceReplica> {
    static void encode(Json& out, const ResourceReplica& value);
    static ResourceReplica decode(const JsonReader& in);
};

} // namespace pelorin
