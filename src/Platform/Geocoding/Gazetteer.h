#pragma once
// An offline reverse geocoder over a list of cities with their populations.
// Among the cities within 25 km, the one that most plausibly holds the point
// names the place: distance counts relative to a size that grows with the
// population, so a big city wins over a nearer suburb's centre. With none
// that close, the most plausible city within 200 km (up to 400 km for a
// big city) gives its state (or its country when it has none); farther out
// nothing is known. Region and country always belong to the chosen city.
//
// `Gazetteer::system()` reads the cities libgeonames ships once, on first
// use. Thread-safe; look-ups share the immutable index.

#include "Platform/Geocoding/ReverseGeocoder.h"

#include <memory>
#include <unordered_map>

namespace pelorin {

struct GazetteerCity {
    std::string name;
    std::string state;
    std::string country;
    double latitude = 0;
    double longitude = 0;
    unsigned population = 0;
};

class Gazetteer final : public ReverseGeocoder {
public:
    static constexpr double cityRadiusMeters = 25000;
    static constexpr double regionRadiusMeters = 200000;
    static constexpr double largestRegionRadiusMeters = 2 * regionRadiusMeters;

    explicit Gazetteer(std::vector<GazetteerCity> cities);

    /// The cities of the system's libgeonames data, loaded once per process.
    /// Throws std::runtime_error when the data holds no city.
    static std::shared_ptr<Gazetteer> system();

    std::vector<Placemark> placemarks(double latitude, double longitude) override;

    size_t cityCount() const { return cities_.size(); }

private:
    // The city with the least distance per size within `reachMeters` (or,
    // with `scaleReach`, within each city's own region reach).
    const GazetteerCity* best(double latitude, double longitude, double reachMeters, bool scaleReach) const;

    std::vector<GazetteerCity> cities_;
    // Cities by one-degree cell; a search looks at the cells its circle can
    // touch.
    std::unordered_map<int64_t, std::vector<size_t>> cells_;
};

} // namespace pelorin
