#pragma once
// What matching a photo against the registered reference views yields, and
// the rule that decides on it: the photo was taken near one reference view
// (`approximate`), cannot be placed (`unlocated`), or two rooms fit about
// equally well (`ambiguous`). Plain values and a pure function; thread-safe.

#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <string>
#include <variant>
#include <vector>

namespace pelorin {

/// A point in a reference view's frame, in units of its width and height:
/// (0, 0) bottom-left, (1, 1) top-right.
struct SpatialPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const SpatialPoint&, const SpatialPoint&) = default;
};

/// One photo registered onto one reference.
struct SpatialMatchEvidence {
    std::string referenceID;
    std::string roomID;
    double distance = 0;          ///< feature-print distance; smaller is more alike
    double registrationError = 0; ///< mean absolute difference of mean-centred grey levels (0 to 1)
    double overlap = 0;           ///< share of the photo's sample grid inside the reference
    /// The photo's bottom-left, bottom-right, top-right and top-left corners
    /// in the reference view; empty when built without them.
    std::vector<SpatialPoint> corners;

    SpatialMatchEvidence() = default;
    SpatialMatchEvidence(std::string referenceID, std::string roomID, double distance, double registrationError,
                         double overlap)
        : referenceID(std::move(referenceID)), roomID(std::move(roomID)), distance(distance),
          registrationError(registrationError), overlap(overlap) {}

    friend bool operator==(const SpatialMatchEvidence&, const SpatialMatchEvidence&) = default;
};

struct SpatialMatchDecision {
    struct Approximate {
        SpatialMatchEvidence evidence;
        friend bool operator==(const Approximate&, const Approximate&) = default;
    };
    struct Unlocated {
        friend bool operator==(const Unlocated&, const Unlocated&) = default;
    };
    struct Ambiguous {
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    std::variant<Approximate, Unlocated, Ambiguous> value;

    static SpatialMatchDecision approximate(SpatialMatchEvidence evidence) { return {Approximate{std::move(evidence)}}; }
    static SpatialMatchDecision unlocated() { return {Unlocated{}}; }
    static SpatialMatchDecision ambiguous() { return {Ambiguous{}}; }
    /// The evidence of an `approximate` decision, else null.
    const SpatialMatchEvidence* evidence() const;

    friend bool operator==(const SpatialMatchDecision&, const SpatialMatchDecision&) = default;
};

namespace SpatialMatchPolicy {
inline constexpr double maxDistance = 0.45;
inline constexpr double maxRegistrationError = 0.12;
inline constexpr double minOverlap = 0.55;
inline constexpr double ambiguityMargin = 0.08;
/// Keeps the records within the bounds, takes the nearest (ties by reference
/// identifier in text order) and calls it ambiguous when the nearest record
/// of another room is less than 0.08 further away. Independent of the
/// list's order; never fails.
SpatialMatchDecision decide(const std::vector<SpatialMatchEvidence>& evidence);
} // namespace SpatialMatchPolicy

template <>
struct JsonCoding<SpatialPoint> {
    static void encode(Json& out, const SpatialPoint& value);
    static SpatialPoint decode(const JsonReader& in);
};
template <>
struct JsonCoding<SpatialMatchEvidence> {
    static void encode(Json& out, const SpatialMatchEvidence& value);
    static SpatialMatchEvidence decode(const JsonReader& in);
};

} // namespace pelorin
