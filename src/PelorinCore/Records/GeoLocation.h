#pragma once
// A point on the Earth. A plain value; not validated (any doubles are kept).

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <cstddef>
#include <functional>
#include <optional>

namespace pelorin {

struct GeoLocation {
    double latitude = 0;   ///< degrees, north positive
    double longitude = 0;  ///< degrees, east positive
    std::optional<double> altitude;  ///< metres, as the photo library reports it

    /// Great-circle (haversine) distance in metres on a sphere of radius
    /// 6 371 000 m; altitude takes no part.
    double distance(const GeoLocation& to) const;

    /// Numeric comparison: both zeros equal, not-a-number equal to nothing.
    friend bool operator==(const GeoLocation& a, const GeoLocation& b) = default;
};

template <>
struct JsonCoding<GeoLocation> {
    static void encode(Json& out, const GeoLocation& value);
    static GeoLocation decode(const JsonReader& in);
};

} // namespace pelorin

template <>
struct std::hash<pelorin::GeoLocation> {
    size_t operator()(const pelorin::GeoLocation& v) const noexcept;
};
