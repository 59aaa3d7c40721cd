#pragma once
// A cluster of items taken close together in time and place, as the library
// analysis computes it. A plain value; copy freely between threads.

#include "PelorinCore/Foundation/Date.h"
#include "PelorinCore/Records/GeoLocation.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

struct PhotoEvent {
    std::string id;
    std::optional<std::string> title;
    Date start;
    Date end;
    std::vector<std::string> assetIDs;
    std::optional<GeoLocation> centroid;

    friend bool operator==(const PhotoEvent&, const PhotoEvent&) = default;
};

template <>
struct JsonCoding<PhotoEvent> {
    static void encode(Json& out, const PhotoEvent& value);
    static PhotoEvent decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::PhotoEvent> {
    size_t operator()(const pelorin::PhotoEvent& v) const noexcept;
};
