#pragma once
// Following the phone's return to a scanned room: the relocalisation
// tracker turns tracking samples into phases (searching, stabilising,
// relocalised, lost), and the nearest-viewpoint lookup finds the reference
// view whose camera pose is closest to the live one, 45 degrees of turn
// weighing as much as one metre. Plain values; an object is not thread-safe,
// separate objects share nothing.

#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace pelorin {

enum class SpatialTrackingSample { normal, initializing, relocalizing, excessiveMotion, insufficientFeatures, notAvailable };

std::string_view rawValue(SpatialTrackingSample sample);
/// Nothing for any text but the six case names (case-sensitive).
std::optional<SpatialTrackingSample> spatialTrackingSampleFromRawValue(std::string_view text);

struct SpatialRelocalizationPhase {
    struct Stabilizing {
        int frames = 1; ///< 1 to 4 consecutive normal samples
        friend bool operator==(const Stabilizing&, const Stabilizing&) = default;
    };
    struct Lost {
        SpatialTrackingSample sample; ///< the latest bad sample
        friend bool operator==(const Lost&, const Lost&) = default;
    };
    struct Unmapped {
        friend bool operator==(const Unmapped&, const Unmapped&) = default;
    };
    struct Searching {
        friend bool operator==(const Searching&, const Searching&) = default;
    };
    struct Relocalized {
        friend bool operator==(const Relocalized&, const Relocalized&) = default;
    };
    std::variant<Stabilizing, Lost, Unmapped, Searching, Relocalized> value;

    static SpatialRelocalizationPhase stabilizing(int frames) { return {Stabilizing{frames}}; }
    static SpatialRelocalizationPhase lost(SpatialTrackingSample sample) { return {Lost{sample}}; }
    static SpatialRelocalizationPhase unmapped() { return {Unmapped{}}; }
    static SpatialRelocalizationPhase searching() { return {Searching{}}; }
    static SpatialRelocalizationPhase relocalized() { return {Relocalized{}}; }

    bool isRelocalized() const { return std::holds_alternative<Relocalized>(value); }
    friend bool operator==(const SpatialRelocalizationPhase&, const SpatialRelocalizationPhase&) = default;
};

class SpatialRelocalizationTracker {
public:
    static constexpr int requiredStableFrames = 5;

    /// Searching with a loaded world map, unmapped (for good) without one.
    explicit SpatialRelocalizationTracker(bool mapLoaded);

    /// Applies one sample and returns the new phase.
    const SpatialRelocalizationPhase& observe(SpatialTrackingSample sample);

    const SpatialRelocalizationPhase& phase() const { return phase_; }
    bool sawRelocalizing() const { return sawRelocalizing_; }
    bool everRelocalized() const { return everRelocalized_; }
    /// Bumped by every `observe`, changed phase or not.
    std::uint64_t revision() const { return revision_; }

    friend bool operator==(const SpatialRelocalizationTracker& a, const SpatialRelocalizationTracker& b) {
        return a.phase_ == b.phase_ && a.sawRelocalizing_ == b.sawRelocalizing_ &&
               a.everRelocalized_ == b.everRelocalized_;
    }

private:
    SpatialRelocalizationPhase phase_;
    bool sawRelocalizing_ = false;
    bool everRelocalized_ = false;
    std::uint64_t revision_ = 0;
};

struct SpatialViewpointMatch {
    int index = 0;             ///< position in the searched list, skipped views counted
    float distanceMeters = 0;
    float angleDegrees = 0;
    /// Within 0.75 m and 30 degrees (both inclusive); false for NaN.
    bool isAligned() const { return distanceMeters <= 0.75f && angleDegrees <= 30.0f; }
    friend bool operator==(const SpatialViewpointMatch&, const SpatialViewpointMatch&) = default;
};

namespace SpatialViewpoints {
/// The view nearest to the live pose (16 floats, column by column), or
/// nothing for an unusable pose or when no view has a 16-element transform.
/// Equal scores keep the earlier view.
std::optional<SpatialViewpointMatch> nearest(const std::vector<float>& pose, const std::vector<SpatialScanView>& views);
} // namespace SpatialViewpoints

} // namespace pelorin
