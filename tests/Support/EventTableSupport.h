#pragma once
// A table of capture times and places that the analysis groups into events,
// for the tests that check the events of the engine and of the Events screen:
// three places (Versailles lies 18 km from Paris, close enough for one
// outing; Lyon is far from both) and one row per photo.

#include <optional>
#include <utility>

namespace pelorin::test {

/// Latitude and longitude, in degrees.
using EventPlace = std::pair<double, double>;

inline constexpr EventPlace paris{48.8566, 2.3522};
inline constexpr EventPlace versailles{48.8049, 2.1204};
inline constexpr EventPlace lyon{45.764, 4.8357};

/// One photo of the table: its id, when it was taken in minutes from the
/// table's start, and where, when it has a location.
struct EventTableRow {
    const char* id;
    double minutes;
    std::optional<EventPlace> where;
};

} // namespace pelorin::test
