#pragma once
// The answer of the phone server's information route: who the server is and
// how many items it serves. A plain value.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstdint>
#include <string>

namespace pelorin {

struct ServerInfo {
    std::string serverID;
    std::string name;
    int64_t apiVersion = 0;
    int64_t assetCount = 0;
    /// True on every answer: nothing past information and pairing works
    /// without a paired phone.
    bool requiresPairing = true;

    friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

template <>
struct JsonCoding<ServerInfo> {
    static void encode(Json& out, const ServerInfo& value);
    static ServerInfo decode(const JsonReader& in);
};

} // namespace pelorin
