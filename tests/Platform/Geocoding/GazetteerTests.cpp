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

} // namespace
} // namespace pelorin
