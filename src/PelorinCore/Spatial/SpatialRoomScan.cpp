/*
 * Checks a room scan and turns it into file text and back. Encoding validates first and then
 * builds the JSON; decoding parses first and then validates, so both directions meet the same
 * rules. The scan-wide rules run before the ones for single views.
 */
#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include "PelorinCore/Foundation/TextTrimming.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Spatial/SpatialJson.h"
#include "PelorinCore/Spatial/SpatialScanCoding.h"
#include "PelorinCore/Spatial/SpatialScanError.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace pelorin {

namespace {

bool isProjection(float value) { return std::isfinite(value) && value > 0.1f && value < 20.0f; }

// Columns are stored one after another, so the bottom row sits at elements 3, 7, 11 and 15. The
// caller checks for 16 elements first, or these reads would run past the end.
bool hasUnitBottomRow(const std::vector<float>& m) {
    constexpr float bound = 0.001f;
    return std::fabs(m[3]) < bound && std::fabs(m[7]) < bound && std::fabs(m[11]) < bound &&
           std::fabs(m[15] - 1.0f) < bound;
}

} // namespace

namespace spatial {

void validateView(const SpatialScanView& view) {
    const bool valid = !view.id.empty() && !view.image.empty() && view.image.size() <= SpatialScanView::maxImageBytes &&
                       view.cameraTransform.size() == 16 &&
                       std::all_of(view.cameraTransform.begin(), view.cameraTransform.end(),
                                   [](float v) { return std::isfinite(v); }) &&
                       hasUnitBottomRow(view.cameraTransform) && isProjection(view.projectionX) &&
                       isProjection(view.projectionY);
    if (!valid) throw SpatialScanError();
}

bool isValidName(std::string_view name) {
    return !unicode::isBlank(name) && unicode::graphemeCount(name) <= SpatialRoomScan::maxNameCharacters;
}

} // namespace spatial

void SpatialRoomScan::validate() const {
    if (schemaVersion != 1 || !spatial::isValidName(name) || worldMap.empty() || worldMap.size() > maxWorldMapBytes ||
        views.empty() || views.size() > maxViews)
        throw SpatialScanError();
    // Ids are compared in composed form: "é" as one character and as "e" plus an accent fall
    // together, the set ends up smaller than the list, and the scan is refused.
    std::set<std::string> ids;
    for (const SpatialScanView& view : views) ids.insert(unicode::nfc(view.id));
    if (ids.size() != views.size()) throw SpatialScanError();
    for (const SpatialScanView& view : views) spatial::validateView(view);
}

std::string SpatialRoomScan::encoded() const {
    validate();
    spatial::refuseOversizedBase64(worldMap.size(), views);
    Json out = Json::object();
    spatial::writeScanFields(out, schemaVersion, id, name, views);
    spatial::writeBytes(out["worldMap"], worldMap);
    std::string text = spatial::compactText(out);
    // The earlier size check counted only Base64, so names, ids, numbers and punctuation can still
    // push the text over the limit.
    if (text.size() > spatial::maxFileBytes) throw SpatialScanError();
    return text;
}

SpatialRoomScan SpatialRoomScan::decode(std::string_view bytes) {
    const Json parsed = spatial::parseFile(bytes);
    const JsonReader in(parsed);
    in.requireObject();
    SpatialRoomScan scan;
    spatial::readScanFields(in, scan.schemaVersion, scan.id, scan.name, scan.views);
    scan.worldMap = spatial::readBytes(in.requiredMember("worldMap"));
    scan.validate();
    return scan;
}

} // namespace pelorin
