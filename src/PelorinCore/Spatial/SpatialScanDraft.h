#pragma once
// An unfinished room scan, kept so a scan in progress survives the program
// being closed: the views captured so far, the world map once the device has
// saved it, and whether that map is complete enough to finish with. Its file
// ("pending-draft.json") has the room-scan file's form, with "mapReady" and
// an optional "worldMap". A plain value; thread-safe as values are.

#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include <optional>

namespace pelorin {

struct SpatialScanDraft {
    std::int64_t schemaVersion = 1;
    UUID id;
    std::string name;
    std::vector<SpatialScanView> views;
    std::optional<std::vector<std::uint8_t>> worldMap;
    bool mapReady = false;

    static constexpr std::string_view defaultName = "Room Scan";

    SpatialScanDraft() = default;
    /// The name is trimmed of white space and line breaks, cut to its first
    /// 120 user-perceived characters, and "Room Scan" when nothing is left.
    SpatialScanDraft(UUID id, std::string_view name, std::vector<SpatialScanView> views,
                     std::optional<std::vector<std::uint8_t>> worldMap, bool mapReady);

    /// The finished scan: nothing unless the draft has at least three views,
    /// its map is ready and present, and the scan passes validation.
    std::optional<SpatialRoomScan> roomScan() const;
    /// The draft file's bytes. Throws SpatialScanError when the draft breaks a
    /// rule or the file would exceed 64 MiB.
    std::string encoded() const;
    /// A validated draft. Throws SpatialScanError above 64 MiB (nothing
    /// parsed) or for a broken rule; DecodingError for a malformed file.
    static SpatialScanDraft decode(std::string_view bytes);

    friend bool operator==(const SpatialScanDraft&, const SpatialScanDraft&) = default;

private:
    void validate() const;
};

} // namespace pelorin
