/*
 * Measures the distance between two points on a sphere with the haversine formula, and codes and
 * hashes a location. Coordinates are in degrees and are converted before any trigonometry.
 * Altitude is stored and hashed but plays no part in the distance.
 */
#include "PelorinCore/Records/GeoLocation.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Coding/ValueEquality.h"

#include <cmath>
#include <numbers>

namespace pelorin {

double GeoLocation::distance(const GeoLocation& to) const {
    constexpr double radians = std::numbers::pi / 180.0;
    const double dPhi = (to.latitude - latitude) * radians;
    const double dLambda = (to.longitude - longitude) * radians;
    const double phi1 = latitude * radians;
    const double phi2 = to.latitude * radians;
    const double sinPhi = std::sin(dPhi / 2);
    const double sinLambda = std::sin(dLambda / 2);
    // Squaring the sines makes the direction irrelevant and handles the 180° meridian: longitudes
    // 179.5 and -179.5 differ by 359°, yet sin²(179.5°) equals sin²(0.5°), as for points 1° apart.
    const double h = sinPhi * sinPhi + std::cos(phi1) * std::cos(phi2) * sinLambda * sinLambda;
    // atan2 yields half the central angle, so the factor is the sphere's diameter, not its radius,
    // and sets the unit of the result.
    return 12742000.0 * std::atan2(std::sqrt(h), std::sqrt(1 - h));
}

void JsonCoding<GeoLocation>::encode(Json& out, const GeoLocation& value) {
    JsonObjectWriter w(out);
    w.required("latitude", value.latitude);
    w.required("longitude", value.longitude);
    w.optional("altitude", value.altitude);
}

GeoLocation JsonCoding<GeoLocation>::decode(const JsonReader& in) {
    in.requireObject();
    GeoLocation g;
    g.latitude = in.required<double>("latitude");
    g.longitude = in.required<double>("longitude");
    g.altitude = in.optional<double>("altitude");
    return g;
}

} // namespace pelorin

size_t std::hash<pelorin::GeoLocation>::operator()(const pelorin::GeoLocation& v) const noexcept {
    pelorin::Hasher h;
    h.add(v.latitude);
    h.add(v.longitude);
    h.add(v.altitude);
    return h.value();
}
