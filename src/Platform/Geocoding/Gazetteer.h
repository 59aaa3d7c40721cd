#pragma once
// An offline reverse geocoder over a list of cities: the nearest city within
// 25 km names the place; else the nearest within 200 km gives its state (or
// its country when it has none); farther out nothing is known.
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
};

class Gazetteer final : public ReverseGeocoder {
public:
    static constexpr double cityRadiusMeters = 25000;
    static constexpr double regionRadiusMeters = 200000;

    explicit Gazetteer(std::vector<GazetteerCity> cities);

    /// The cities of the system's libgeonames data, loaded once per process.
    /// Throws std::runtime_error when the data holds no city.
    static std::shared_ptr<Gazetteer> system();

    std::vector<Placemark> placemarks(double latitude, double longitude) override;

    size_t cityCount() const { return cities_.size(); }

private:
    const GazetteerCity* nearest(double latitude, double longitude, double* meters) const;

    std::vector<GazetteerCity> cities_;
    // Cities by one-degree cell; a search looks at the cells a 200 km circle
    // can touch.
    std::unordered_map<int64_t, std::vector<size_t>> cells_;
};

} // namespace pelorin
