#include "Platform/Geocoding/Gazetteer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pelorin {
namespace {

TEST(Gazetteer, NamesTheCityWithin25KmElseTheRegionWithin200KmElseNothing) {
    Gazetteer gazetteer({
        {"Townsville", "North State", "Testland", 10.0, 20.0},
        {"Stateless", "", "Nowhere", -30.0, 179.9},
    });
    // About 111.2 km per degree of latitude.
    struct Case {
        const char* name;
        double latitude, longitude;
        std::optional<std::string> locality, administrativeArea, country;
        bool found;
    };
    const Case cases[] = {
        {"at the city", 10.0, 20.0, "Townsville", "North State", "Testland", true},
        {"20 km out", 10.18, 20.0, "Townsville", "North State", "Testland", true},
        {"30 km out: the state", 10.27, 20.0, std::nullopt, "North State", "Testland", true},
        {"190 km out", 11.71, 20.0, std::nullopt, "North State", "Testland", true},
        {"210 km out: nothing", 11.89, 20.0, std::nullopt, std::nullopt, std::nullopt, false},
        {"across the antimeridian, no state: the country", -30.0, -179.0, std::nullopt, std::nullopt, "Nowhere", true},
        {"not a number", NAN, 20.0, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto marks = gazetteer.placemarks(c.latitude, c.longitude);
        ASSERT_EQ(marks.size(), c.found ? 1u : 0u) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(marks[0].locality, c.locality) << c.name;
        EXPECT_EQ(marks[0].administrativeArea, c.administrativeArea) << c.name;
        EXPECT_EQ(marks[0].country, c.country) << c.name;
    }
}

TEST(Gazetteer, TheSystemCityListKnowsParisAndNotTheOpenOcean) {
    const auto gazetteer = Gazetteer::system();
    EXPECT_GT(gazetteer->cityCount(), 1000u);
    const auto paris = gazetteer->placemarks(48.8566, 2.3522);
    ASSERT_EQ(paris.size(), 1u);
    EXPECT_EQ(paris[0].locality, "Paris");
    EXPECT_TRUE(gazetteer->placemarks(0.0, -30.0).empty());  // mid-Atlantic
}

// The city list gives each town's centre and population. A landmark inside a
// big city often lies nearer a small neighbour's centre than its own city's;
// the name must be the city that plausibly holds the point, and the region
// must be that same city's.
TEST(Gazetteer, NamesTheLargerPlaceThatHoldsThePointNotTheNearestTownCentre) {
    const auto gazetteer = Gazetteer::system();
    struct Case {
        const char* name;
        double latitude, longitude;
        std::optional<std::string> locality, administrativeArea;
    };
    const Case cases[] = {
        {"Eiffel Tower (Neuilly's centre is nearer)", 48.8584, 2.2945, "Paris", "Île-de-France Region"},
        {"Arc de Triomphe", 48.8738, 2.2950, "Paris", "Île-de-France Region"},
        {"Sacré-Cœur (Saint-Ouen's centre is nearer)", 48.8867, 2.3431, "Paris", "Île-de-France Region"},
        {"Empire State Building (Hoboken's centre is nearer)", 40.7484, -73.9857, "New York", "New York"},
        {"Lisbon", 38.7228, -9.1397, "Lisbon", "Lisbon District"},
        {"Adelaide", -34.93, 138.60, "Adelaide", "South Australia"},
        // Ordinary towns near a big city keep their own name.
        {"Palace of Versailles, 17 km from Paris", 48.8049, 2.1204, "Versailles", "Île-de-France Region"},
        {"Gawler, 39 km from Adelaide", -34.6025, 138.7490, "Gawler", "South Australia"},
        {"Broken Hill", -31.95, 141.47, "Broken Hill", "New South Wales"},
        // Outback South Australia: Broken Hill (New South Wales) is the nearest
        // town, but Adelaide's state is the one that holds these points.
        {"Flinders Ranges, South Australia", -32.5, 140.5, std::nullopt, "South Australia"},
        {"Eyre Peninsula, South Australia", -33.0, 137.5, std::nullopt, "South Australia"},
    };
    for (const auto& c : cases) {
        const auto marks = gazetteer->placemarks(c.latitude, c.longitude);
        ASSERT_EQ(marks.size(), 1u) << c.name;
        EXPECT_EQ(marks[0].locality, c.locality) << c.name;
        EXPECT_EQ(marks[0].administrativeArea, c.administrativeArea) << c.name;
    }
}

TEST(Gazetteer, ThePopulationWeighsAgainstTheDistance) {
    Gazetteer gazetteer({
        {"Metropolis", "Big State", "Testland", 10.0, 20.0, 2000000},
        {"Suburbia", "Small State", "Testland", 10.0, 20.05, 40000},
    });
    // Suburbia's centre lies 5.5 km east of Metropolis's.
    struct Case {
        const char* name;
        double longitude;
        const char* locality;
        const char* administrativeArea;
    };
    const Case cases[] = {
        {"3.3 km from Metropolis, 2.2 km from Suburbia", 20.03, "Metropolis", "Big State"},
        {"at Suburbia's centre", 20.05, "Suburbia", "Small State"},
        {"0.55 km from Suburbia", 20.045, "Suburbia", "Small State"},
        {"1.1 km beyond Suburbia", 20.06, "Suburbia", "Small State"},
    };
    for (const auto& c : cases) {
        const auto marks = gazetteer.placemarks(10.0, c.longitude);
        ASSERT_EQ(marks.size(), 1u) << c.name;
        EXPECT_EQ(marks[0].locality, c.locality) << c.name;
        EXPECT_EQ(marks[0].administrativeArea, c.administrativeArea) << c.name;
    }
}

} // namespace
} // namespace pelorin
