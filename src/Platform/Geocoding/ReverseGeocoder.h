#pragma once
// Place names for coordinates, looked up on this computer: nothing leaves it.
// Implementations are thread-safe.

#include <optional>
#include <string>
#include <vector>

namespace pelorin {

/// What a place look-up knows of a point, most specific first.
struct Placemark {
    std::optional<std::string> locality;
    std::optional<std::string> subAdministrativeArea;
    std::optional<std::string> administrativeArea;
    std::optional<std::string> country;

    friend bool operator==(const Placemark&, const Placemark&) = default;
};

class ReverseGeocoder {
public:
    virtual ~ReverseGeocoder() = default;
    /// Placemarks for the point, best first; empty when nothing is known
    /// there. Throws when the look-up itself fails.
    virtual std::vector<Placemark> placemarks(double latitude, double longitude) = 0;
};

} // namespace pelorin
