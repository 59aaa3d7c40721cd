/*
 * Decides which room a photo belongs to from a list of candidate records, and converts points and
 * records to and from JSON. The decision drops records out of bounds, orders the rest by distance
 * and compares the nearest with the nearest from a different room. Sorting works on pointers into
 * the caller's list, so a record is copied only when it becomes the answer.
 */
#include "PelorinCore/Spatial/SpatialMatch.h"

#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Spatial/SpatialTextOrder.h"

#include <algorithm>
#include <cmath>

namespace pelorin {

// The pointer leads into this decision, so it is valid only while the decision lives and keeps its
// value.
const SpatialMatchEvidence* SpatialMatchDecision::evidence() const {
    const auto* approximate = std::get_if<Approximate>(&value);
    return approximate ? &approximate->evidence : nullptr;
}

namespace {

// The limits are inclusive: a distance of exactly 0.45 or an overlap of exactly 0.55 passes.
// Refusing NaN here also protects the sort in decide(), whose comparison would not be a consistent
// order with it.
bool withinBounds(const SpatialMatchEvidence& e) {
    using namespace SpatialMatchPolicy;
    return !e.referenceID.empty() && !e.roomID.empty() && std::isfinite(e.distance) && e.distance >= 0 &&
           e.distance <= maxDistance && std::isfinite(e.registrationError) && e.registrationError >= 0 &&
           e.registrationError <= maxRegistrationError && std::isfinite(e.overlap) && e.overlap >= minOverlap &&
           e.overlap <= 1.0;
}

} // namespace

SpatialMatchDecision SpatialMatchPolicy::decide(const std::vector<SpatialMatchEvidence>& evidence) {
    std::vector<const SpatialMatchEvidence*> kept;
    for (const SpatialMatchEvidence& e : evidence)
        if (withinBounds(e)) kept.push_back(&e);
    if (kept.empty()) return SpatialMatchDecision::unlocated();
    std::stable_sort(kept.begin(), kept.end(), [](const SpatialMatchEvidence* a, const SpatialMatchEvidence* b) {
        if (a->distance != b->distance) return a->distance < b->distance;
        return spatialTextLess(a->referenceID, b->referenceID);
    });
    const SpatialMatchEvidence& best = *kept.front();
    // Other views of the best record's own room are passed over, since they support the same
    // answer. As the list is sorted, the first hit is the closest rival. With room A at 0.20 and
    // 0.22 and room B at 0.27, the gap is 0.07 and the result ambiguous; with B at 0.30 it is
    // approximate.
    const auto rival = std::find_if(kept.begin(), kept.end(),
                                    [&](const SpatialMatchEvidence* e) { return e->roomID != best.roomID; });
    if (rival != kept.end() && (*rival)->distance - best.distance < ambiguityMargin)
        return SpatialMatchDecision::ambiguous();
    return SpatialMatchDecision::approximate(best);
}

void JsonCoding<SpatialPoint>::encode(Json& out, const SpatialPoint& value) {
    out = Json::object();
    out["x"] = value.x;
    out["y"] = value.y;
}

SpatialPoint JsonCoding<SpatialPoint>::decode(const JsonReader& in) {
    in.requireObject();
    return {in.required<double>("x"), in.required<double>("y")};
}

void JsonCoding<SpatialMatchEvidence>::encode(Json& out, const SpatialMatchEvidence& value) {
    out = Json::object();
    out["referenceID"] = value.referenceID;
    out["roomID"] = value.roomID;
    out["distance"] = value.distance;
    out["registrationError"] = value.registrationError;
    out["overlap"] = value.overlap;
    // Written even when there are no corners, because decode() requires the key.
    JsonCoding<std::vector<SpatialPoint>>::encode(out["corners"], value.corners);
}

SpatialMatchEvidence JsonCoding<SpatialMatchEvidence>::decode(const JsonReader& in) {
    in.requireObject();
    SpatialMatchEvidence e(in.required<std::string>("referenceID"), in.required<std::string>("roomID"),
                           in.required<double>("distance"), in.required<double>("registrationError"),
                           in.required<double>("overlap"));
    e.corners = in.required<std::vector<SpatialPoint>>("corners");
    return e;
}

} // namespace pelorin
