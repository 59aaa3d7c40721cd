/*
 * Holds a scan in progress, writes and reads its file, and turns it into a finished scan once it
 * is complete. Validation borrows the room-scan rules by forming a temporary scan, so a stored
 * draft already needs at least one valid view. Finishing asks for more and answers with nothing,
 * not an error, when that is lacking.
 */
#include "PelorinCore/Spatial/SpatialScanDraft.h"

#include "PelorinCore/Foundation/TextTrimming.h"
#include "PelorinCore/Foundation/Unicode.h"
#include "PelorinCore/Spatial/SpatialScanCoding.h"
#include "PelorinCore/Spatial/SpatialScanError.h"

namespace pelorin {

SpatialScanDraft::SpatialScanDraft(UUID id, std::string_view name, std::vector<SpatialScanView> views,
                                   std::optional<std::vector<std::uint8_t>> worldMap, bool mapReady)
    : id(id), views(std::move(views)), worldMap(std::move(worldMap)), mapReady(mapReady) {
    // Trimmed before it is cut, so leading spaces do not use up the 120 characters.
    const std::string_view trimmed = unicode::trimmingWhitespaceAndNewlines(name);
    this->name = trimmed.empty() ? std::string(defaultName)
                                 : std::string(unicode::graphemePrefix(trimmed, SpatialRoomScan::maxNameCharacters));
}

void SpatialScanDraft::validate() const {
    if (schemaVersion != 1) throw SpatialScanError();
    // Checked here because the one-byte filler below would hide a missing map. A map that is
    // present but empty fails even when not ready, through the scan rules.
    if (mapReady && (!worldMap || worldMap->empty())) throw SpatialScanError();
    // A draft passes the scan rules with a one-byte stand-in for a map not yet saved.
    SpatialRoomScan formed(id, name, worldMap ? *worldMap : std::vector<std::uint8_t>{0}, views);
    formed.validate();
}

std::optional<SpatialRoomScan> SpatialScanDraft::roomScan() const {
    if (views.size() < 3 || !mapReady || !worldMap || worldMap->empty()) return std::nullopt;
    SpatialRoomScan scan(id, name, *worldMap, views);
    try {
        scan.validate();
    } catch (const SpatialScanError&) {
        return std::nullopt;
    }
    return scan;
}

std::string SpatialScanDraft::encoded() const {
    validate();
    spatial::refuseOversizedBase64(worldMap ? worldMap->size() : 0, views);
    Json out = Json::object();
    spatial::writeScanFields(out, schemaVersion, id, name, views);
    // Without a map the key is left out; decoding takes an absent key and a null alike as no map.
    if (worldMap) spatial::writeBytes(out["worldMap"], *worldMap);
    out["mapReady"] = mapReady;
    std::string text = spatial::compactText(out);
    if (text.size() > spatial::maxFileBytes) throw SpatialScanError();
    return text;
}

SpatialScanDraft SpatialScanDraft::decode(std::string_view bytes) {
    const Json parsed = spatial::parseFile(bytes);
    const JsonReader in(parsed);
    in.requireObject();
    SpatialScanDraft draft;
    spatial::readScanFields(in, draft.schemaVersion, draft.id, draft.name, draft.views);
    if (const Json* map = in.find("worldMap"); map && !map->is_null())
        draft.worldMap = spatial::readBytes(in.child(*map, "worldMap"));
    draft.mapReady = in.required<bool>("mapReady");
    draft.validate();
    return draft;
}

} // namespace pelorin
