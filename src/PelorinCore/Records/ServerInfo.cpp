/*
 * Writes and reads the server's answer as a JSON object whose five members are required in both
 * directions.
 */
#include "PelorinCore/Records/ServerInfo.h"

#include "PelorinCore/Coding/JSONCoding.h"

namespace pelorin {

void JsonCoding<ServerInfo>::encode(Json& out, const ServerInfo& value) {
    JsonObjectWriter w(out);
    w.required("serverID", value.serverID);
    w.required("name", value.name);
    w.required("apiVersion", value.apiVersion);
    w.required("assetCount", value.assetCount);
    w.required("requiresPairing", value.requiresPairing);
}

ServerInfo JsonCoding<ServerInfo>::decode(const JsonReader& in) {
    in.requireObject();
    ServerInfo v;
    // The keys must match those encode writes. With each member required, struct defaults such as
    // requiresPairing = true are no fallback for a missing one.
    v.serverID = in.required<std::string>("serverID");
    v.name = in.required<std::string>("name");
    v.apiVersion = in.required<int64_t>("apiVersion");
    v.assetCount = in.required<int64_t>("assetCount");
    v.requiresPairing = in.required<bool>("requiresPairing");
    return v;
}

} // namespace pelorin
