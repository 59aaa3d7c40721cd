/*
 * Converts a replica row to a JSON object and back under eight fixed keys, one for each field of
 * the struct. Both directions spell the same keys, so a field added to the struct needs a line in
 * each; otherwise its value is lost on the round trip and the decoded copy no longer compares
 * equal.
 */
#include "PelorinCatalog/Archives/ResourceReplica.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<ResourceReplica>::encode(Json& out, const ResourceReplica& value) {
    JsonObjectWriter w(out);
    w.required("sourceLibraryID", value.sourceLibraryID);
    w.required("destinationID", value.destinationID);
    w.required("chunkID", value.chunkID);
    w.required("revision", value.revision);
    w.required("assetID", value.assetID);
    w.required("resourceIndex", value.resourceIndex);
    w.required("resource", value.resource);
    w.required("metadataBytesBound", value.metadataBytesBound);
}

ResourceReplica JsonCoding<ResourceReplica>::decode(const JsonReader& in) {
    in.requireObject();
    // Starts from the struct's defaults, each of which is then overwritten from the JSON.
    ResourceReplica r;
    r.sourceLibraryID = in.required<UUID>("sourceLibraryID");
    r.destinationID = in.required<UUID>("destinationID");
    r.chunkID = in.required<UUID>("chunkID");
    r.revision = in.required<int64_t>("revision");
    r.assetID = in.required<std::string>("assetID");
    r.resourceIndex = in.required<int64_t>("resourceIndex");
    r.resource = in.required<ResourceFile>("resource");
    r.metadataBytesBound = in.required<bool>("metadataBytesBound");
    return r;
}

} // namespace pelorin
