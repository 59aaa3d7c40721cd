#pragma once
// A room scan: the opaque world-map bytes the phone's tracking saved for a
// room and one to twelve reference views (a picture, the camera's pose and
// its projection scales), with the rules every scan passes before it is
// written and after it is read, and its file form ("<UUID>.json").
//
// Every broken rule is SpatialScanError alone. `decode` refuses more than 64
// MiB before parsing; `encoded` refuses to produce more, so that no scan is
// ever written that could not be read back. Plain values; thread-safe as
// values are.

#include "PelorinCore/Foundation/UUID.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin {

/// One reference view. The pose is a 4 × 4 matrix stored column by column:
/// elements 12-14 the camera position in metres, 8-10 its depth axis.
struct SpatialScanView {
    std::string id;
    std::vector<std::uint8_t> image;      ///< an encoded picture, 1 to 2 MiB
    std::vector<float> cameraTransform;   ///< 16 finite floats, bottom row (0, 0, 0, 1)
    float projectionX = 0;                ///< strictly between 0.1 and 20
    float projectionY = 0;

    static constexpr std::size_t maxImageBytes = 2'097'152;

    friend bool operator==(const SpatialScanView&, const SpatialScanView&) = default;
};

struct SpatialRoomScan {
    std::int64_t schemaVersion = 1;
    UUID id;
    std::string name;                     ///< display name, stored untrimmed
    std::vector<std::uint8_t> worldMap;   ///< opaque, 1 to 32 MiB
    std::vector<SpatialScanView> views;   ///< 1 to 12, in capture order

    static constexpr std::size_t maxNameCharacters = 120;
    static constexpr std::size_t maxWorldMapBytes = 33'554'432;
    static constexpr std::size_t maxViews = 12;

    SpatialRoomScan() = default;
    SpatialRoomScan(UUID id, std::string name, std::vector<std::uint8_t> worldMap, std::vector<SpatialScanView> views)
        : id(id), name(std::move(name)), worldMap(std::move(worldMap)), views(std::move(views)) {}

    /// Throws SpatialScanError at the first broken rule.
    void validate() const;
    /// The file's bytes: compact JSON. Throws SpatialScanError when the scan
    /// breaks a rule or its file would exceed 64 MiB.
    std::string encoded() const;
    /// A validated scan from a file's bytes. Throws SpatialScanError above 64
    /// MiB (nothing parsed) or for a broken rule, DecodingError for malformed
    /// JSON, a missing key, a wrong type, a bad UUID, bad Base64 or a number
    /// out of a float's range.
    static SpatialRoomScan decode(std::string_view bytes);

    friend bool operator==(const SpatialRoomScan&, const SpatialRoomScan&) = default;
};

namespace spatial {
/// The view rules alone (the draft shares them through a scan it forms).
void validateView(const SpatialScanView& view);
/// True for a name that is not blank and has at most 120 user-perceived
/// characters.
bool isValidName(std::string_view name);
} // namespace spatial

} // namespace pelorin
