/*
 * Writes a destination as a two-key JSON object, with the nested root coded by its own type, and
 * reads it back under the same keys.
 */
#include "PelorinCatalog/Archives/StorageLocation.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<StorageLocation>::encode(Json& out, const StorageLocation& value) {
    JsonObjectWriter w(out);
    w.required("name", value.name);
    w.required("root", value.root);
}

StorageLocation JsonCoding<StorageLocation>::decode(const JsonReader& in) {
    in.requireObject();
    return StorageLocation{in.required<std::string>("name"), in.required<ArchiveRoot>("root")};
}

} // namespace pelorin
