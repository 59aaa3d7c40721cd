#pragma once
// The JSON members a room-scan file and a draft file share: "schemaVersion",
// "id", "name" and "views" with their view objects. Includes the full JSON
// library: for the spatial sources only. Pure functions; thread-safe.

#include "PelorinCore/Spatial/SpatialJson.h"
#include "PelorinCore/Spatial/SpatialRoomScan.h"

namespace pelorin::spatial {

void writeScanFields(Json& out, std::int64_t schemaVersion, const UUID& id, const std::string& name,
                     const std::vector<SpatialScanView>& views);
/// SpatialScanError when the Base64 of the map and pictures alone would
/// exceed the 64 MiB a reader accepts: refused before anything is written.
void refuseOversizedBase64(std::size_t worldMapBytes, const std::vector<SpatialScanView>& views);
/// Reads the four members; DecodingError when one is missing or of the wrong kind.
void readScanFields(const JsonReader& in, std::int64_t& schemaVersion, UUID& id, std::string& name,
                    std::vector<SpatialScanView>& views);

} // namespace pelorin::spatial
