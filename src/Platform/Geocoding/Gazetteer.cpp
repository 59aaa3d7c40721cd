#include "Platform/Geocoding/Gazetteer.h"

#include <geonames/geonames.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>

namespace pelorin {

namespace {

constexpr double earthDiameterMeters = 12742000;
constexpr double metersPerDegreeLatitude = 111195;

double radians(double degrees) { return degrees * std::numbers::pi / 180; }

double greatCircleMeters(double lat1, double lon1, double lat2, double lon2) {
    const double dLat = std::sin((radians(lat1) - radians(lat2)) / 2);
    const double dLon = std::sin((radians(lon1) - radians(lon2)) / 2);
    const double a = dLat * dLat + std::cos(radians(lat2)) * std::cos(radians(lat1)) * dLon * dLon;
    return earthDiameterMeters * std::atan2(std::sqrt(a), std::sqrt(1 - a));
}

int64_t cellKey(int latitudeCell, int longitudeCell) {
    return static_cast<int64_t>(latitudeCell) * 1000 + ((longitudeCell % 360 + 360) % 360);
}

int latitudeCellOf(double latitude) { return static_cast<int>(std::floor(latitude)); }
int longitudeCellOf(double longitude) { return static_cast<int>(std::floor(longitude)); }

std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// A city's extent grows with its population, roughly as its cube root: a
// landmark 4 km from the centre of a city of two million lies in that city
// even when a suburb's centre is 3 km away, while a town's own centre still
// names the town. Unknown populations count as the smallest listed towns.
double sizeWeight(unsigned population) { return std::cbrt(std::max(population, 15000u)); }

// The state of a point far from every town is that of the town that most
// plausibly reaches it; a big city's state reaches farther, up to twice as far.
double regionReachMeters(unsigned population) {
    return Gazetteer::regionRadiusMeters * std::clamp(std::cbrt(population / 100000.0), 1.0, 2.0);
}

} // namespace

Gazetteer::Gazetteer(std::vector<GazetteerCity> cities) : cities_(std::move(cities)) {
    for (size_t i = 0; i < cities_.size(); ++i) {
        const auto& city = cities_[i];
        if (!std::isfinite(city.latitude) || !std::isfinite(city.longitude)) continue;
        cells_[cellKey(latitudeCellOf(city.latitude), longitudeCellOf(city.longitude))].push_back(i);
    }
}

std::shared_ptr<Gazetteer> Gazetteer::system() {
    static std::once_flag once;
    static std::shared_ptr<Gazetteer> loaded;
    std::call_once(once, [] {
        std::vector<GazetteerCity> cities;
        const gint count = geonames_get_n_cities();
        cities.reserve(static_cast<size_t>(std::max(count, 0)));
        for (gint i = 0; i < count; ++i) {
            GeonamesCity* city = geonames_get_city(i);
            if (!city) continue;
            auto text = [](const gchar* value) { return value ? std::string(value) : std::string(); };
            cities.push_back({text(geonames_city_get_name(city)), text(geonames_city_get_state(city)),
                              text(geonames_city_get_country(city)), geonames_city_get_latitude(city),
                              geonames_city_get_longitude(city), geonames_city_get_population(city)});
            geonames_city_free(city);
        }
        loaded = std::make_shared<Gazetteer>(std::move(cities));
    });
    if (loaded->cityCount() == 0) throw std::runtime_error("The offline place-name data holds no city.");
    return loaded;
}

const GazetteerCity* Gazetteer::best(double latitude, double longitude, double reachMeters, bool scaleReach) const {
    const int latitudeReach = static_cast<int>(std::ceil(reachMeters / metersPerDegreeLatitude));
    const double cosine = std::cos(radians(std::min(std::abs(latitude) + latitudeReach, 89.9)));
    const int longitudeReach = std::min(180, static_cast<int>(std::ceil(latitudeReach / std::max(cosine, 1e-3))));
    const GazetteerCity* best = nullptr;
    double bestScore = std::numeric_limits<double>::infinity();
    const int latitudeCell = latitudeCellOf(latitude), longitudeCell = longitudeCellOf(longitude);
    for (int dLat = -latitudeReach; dLat <= latitudeReach; ++dLat) {
        const int row = latitudeCell + dLat;
        if (row < -90 || row > 90) continue;
        for (int dLon = -longitudeReach; dLon <= longitudeReach; ++dLon) {
            const auto found = cells_.find(cellKey(row, longitudeCell + dLon));
            if (found == cells_.end()) continue;
            for (const size_t index : found->second) {
                const auto& city = cities_[index];
                const double distance = greatCircleMeters(latitude, longitude, city.latitude, city.longitude);
                const double weight = sizeWeight(city.population);
                if (distance > (scaleReach ? regionReachMeters(city.population) : reachMeters)) continue;
                if (distance / weight < bestScore) {
                    bestScore = distance / weight;
                    best = &city;
                }
            }
        }
    }
    return best;
}

std::vector<Placemark> Gazetteer::placemarks(double latitude, double longitude) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::abs(latitude) > 90) return {};
    Placemark mark;
    const GazetteerCity* city = best(latitude, longitude, cityRadiusMeters, false);
    if (city) {
        mark.locality = nonEmpty(city->name);
    } else {
        city = best(latitude, longitude, largestRegionRadiusMeters, true);
        if (!city) return {};
    }
    // The region and country are the chosen city's own, so a name and its
    // state never come from two different towns.
    mark.administrativeArea = nonEmpty(city->state);
    mark.country = nonEmpty(city->country);
    return {mark};
}

} // namespace pelorin
