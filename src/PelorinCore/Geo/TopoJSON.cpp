/*
 * Turns one named object of a TopoJSON document into a flat list of rings. The arcs are decoded to
 * absolute coordinates first, because geometries refer to them by index and may share them; the
 * object's geometries are then walked depth first and each ring is stitched together from its
 * arcs. Errors found here and errors thrown by the JSON library both leave as DecodingError.
 */
#include "PelorinCore/Geo/TopoJSON.h"

#include "PelorinCore/Foundation/Error.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace pelorin::TopoJSON {

namespace {

using nlohmann::json;

[[noreturn]] void corrupt(const std::string& path, const std::string& why) {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path, why);
}

/// Every arc as absolute coordinates: a quantised topology stores each
/// position as the difference from the one before, in grid units.
std::vector<GeoRing> decodeArcs(const json& topology) {
    const auto arcs = topology.find("arcs");
    if (arcs == topology.end() || !arcs->is_array()) corrupt("arcs", "a topology lists its arcs");
    double scaleX = 1, scaleY = 1, shiftX = 0, shiftY = 0;
    bool quantised = false;
    // Without a transform the positions are already absolute and are copied as they stand. When
    // there is one, a missing or mistyped member makes `at` or `get` throw, which `rings`
    // translates.
    if (const auto transform = topology.find("transform"); transform != topology.end()) {
        const json& scale = transform->at("scale");
        const json& translate = transform->at("translate");
        scaleX = scale.at(0).get<double>();
        scaleY = scale.at(1).get<double>();
        shiftX = translate.at(0).get<double>();
        shiftY = translate.at(1).get<double>();
        quantised = true;
    }
    std::vector<GeoRing> decoded;
    decoded.reserve(arcs->size());
    for (const json& arc : *arcs) {
        if (!arc.is_array()) corrupt("arcs", "an arc is a list of positions");
        GeoRing points;
        points.reserve(arc.size());
        // The running sums restart for every arc and stay in grid units; scale and shift apply
        // only to the result. With scale 0.5 and shift -180, stored x values 10 and 4 add up to 10
        // and 14, giving -175 and -173.
        double x = 0, y = 0;
        for (const json& position : arc) {
            if (!position.is_array() || position.size() < 2) corrupt("arcs", "a position has two numbers");
            if (quantised) {
                x += position[0].get<double>();
                y += position[1].get<double>();
                points.push_back({x * scaleX + shiftX, y * scaleY + shiftY});
            } else {
                points.push_back({position[0].get<double>(), position[1].get<double>()});
            }
        }
        decoded.push_back(std::move(points));
    }
    return decoded;
}

/// One ring from its arc indexes; a negative index ~i is arc i reversed.
/// Consecutive arcs share their end point, which is kept once.
GeoRing joinRing(const json& indexes, const std::vector<GeoRing>& arcs) {
    if (!indexes.is_array()) corrupt("arcs", "a ring is a list of arc indexes");
    GeoRing ring;
    for (const json& value : indexes) {
        if (!value.is_number_integer()) corrupt("arcs", "an arc index is a whole number");
        const long long index = value.get<long long>();
        // The complement lets arc 0 be reversed too, which a minus sign could not express: -1
        // means arc 0 and -3 means arc 2.
        const long long arcIndex = index < 0 ? ~index : index;
        if (arcIndex >= static_cast<long long>(arcs.size())) corrupt("arcs", "an arc index past the last arc");
        const GeoRing& arc = arcs[static_cast<std::size_t>(arcIndex)];
        // This asks whether the ring has points yet, not whether this is the first index, so an
        // empty leading arc does not cost the next one its first point.
        const std::size_t skip = ring.empty() ? 0 : 1;
        if (index >= 0) {
            for (std::size_t i = skip; i < arc.size(); ++i) ring.push_back(arc[i]);
        } else {
            // Counts back from the arc's end, so the skipped point is the last one: arc A, B, C
            // joined in reverse adds B, then A.
            for (std::size_t i = skip; i < arc.size(); ++i) ring.push_back(arc[arc.size() - 1 - i]);
        }
    }
    return ring;
}

// Appends to `out` in document order, going into nested collections. A geometry with another type,
// or with none, adds nothing, but a polygon without "arcs" makes `at` throw.
void collect(const json& geometry, const std::vector<GeoRing>& arcs, std::vector<GeoRing>& out) {
    const std::string type = geometry.value("type", "");
    if (type == "GeometryCollection") {
        for (const json& member : geometry.value("geometries", json::array())) collect(member, arcs, out);
    } else if (type == "Polygon") {
        for (const json& ring : geometry.at("arcs")) out.push_back(joinRing(ring, arcs));
    } else if (type == "MultiPolygon") {
        for (const json& polygon : geometry.at("arcs"))
            for (const json& ring : polygon) out.push_back(joinRing(ring, arcs));
    }
}

} // namespace

std::vector<GeoRing> rings(std::string_view document, std::string_view object) {
    try {
        const json topology = json::parse(document);
        if (!topology.is_object() || topology.value("type", "") != "Topology")
            corrupt("type", "not a TopoJSON topology");
        const json& objects = topology.at("objects");
        // `find` also returns the end when "objects" is not a JSON object, so that case is
        // reported as a missing object.
        const auto found = objects.find(std::string(object));
        if (found == objects.end()) corrupt("objects." + std::string(object), "the topology has no such object");
        const std::vector<GeoRing> arcs = decodeArcs(topology);
        std::vector<GeoRing> out;
        collect(*found, arcs, out);
        return out;
    } catch (const json::exception& error) {
        // `corrupt` never returns, so this path needs no return value.
        corrupt("", error.what());
    }
}

} // namespace pelorin::TopoJSON
