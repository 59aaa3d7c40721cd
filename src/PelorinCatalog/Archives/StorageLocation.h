#pragma once
// A registered backup destination: the name the user gave it and its root.
// Identified by `root.identity.destinationID`. A plain value.

#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <string>

namespace pelorin {

struct StorageLocation {
    std::string name;
    ArchiveRoot root;

    friend bool operator==(const StorageLocation&, const StorageLocation&) = default;
};

template <>
struct JsonCoding<StorageLocation> {
    static void encode(Json& out, const StorageLocation& value);
    static StorageLocation decode(const JsonReader& in);
};

} // namespace pelorin
