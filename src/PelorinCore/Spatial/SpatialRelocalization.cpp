/*
 * Follows tracking samples to tell when a camera has found its place in a loaded map, and picks
 * the stored view closest to a camera pose. The tracker is a state machine: a normal sample starts
 * a stabilizing run, enough of them in a row complete it, and any other sample breaks it. The view
 * search keeps no state and reads 16-element transforms, taking the position from elements 12 to
 * 14.
 */
#include "PelorinCore/Spatial/SpatialRelocalization.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace pelorin {

namespace {

// Must stay in the order of the SpatialTrackingSample values, because both conversions below use
// the position in this array as the enum's number.
constexpr std::array sampleNames{std::string_view("normal"),          std::string_view("initializing"),
                                 std::string_view("relocalizing"),    std::string_view("excessiveMotion"),
                                 std::string_view("insufficientFeatures"), std::string_view("notAvailable")};

struct Vector3 {
    float x, y, z;
};

/// The depth axis (elements 8-10), unit length; (0, 0, 1) when it is zero.
Vector3 depthAxis(const std::vector<float>& m) {
    const float squared = m[8] * m[8] + m[9] * m[9] + m[10] * m[10];
    // Written as a negation so that NaN takes the fallback too, not just zero.
    if (!(squared > 0)) return {0, 0, 1};
    const float length = std::sqrt(squared);
    return {m[8] / length, m[9] / length, m[10] / length};
}

} // namespace

std::string_view rawValue(SpatialTrackingSample sample) { return sampleNames[static_cast<std::size_t>(sample)]; }

std::optional<SpatialTrackingSample> spatialTrackingSampleFromRawValue(std::string_view text) {
    const auto found = std::find(sampleNames.begin(), sampleNames.end(), text);
    if (found == sampleNames.end()) return std::nullopt;
    return static_cast<SpatialTrackingSample>(found - sampleNames.begin());
}

SpatialRelocalizationTracker::SpatialRelocalizationTracker(bool mapLoaded)
    : phase_(mapLoaded ? SpatialRelocalizationPhase::searching() : SpatialRelocalizationPhase::unmapped()) {}

const SpatialRelocalizationPhase& SpatialRelocalizationTracker::observe(SpatialTrackingSample sample) {
    // Counts every call, including those that leave the phase as it was.
    ++revision_;
    using Phase = SpatialRelocalizationPhase;
    if (std::holds_alternative<Phase::Unmapped>(phase_.value)) return phase_;
    if (sample != SpatialTrackingSample::normal) {
        if (sample == SpatialTrackingSample::relocalizing) sawRelocalizing_ = true;
        // A run of stable frames counted so far is discarded. After the first success an
        // interruption is reported as lost, with its sample, even if it comes during a new
        // stabilizing run; before that it only means searching again.
        phase_ = everRelocalized_ ? Phase::lost(sample) : Phase::searching();
        return phase_;
    }
    if (phase_.isRelocalized()) return phase_;
    if (const auto* stabilizing = std::get_if<Phase::Stabilizing>(&phase_.value)) {
        // Copied out before phase_ is overwritten, since stabilizing points into it. The count
        // includes the current sample: if three frames were required, three normal samples would
        // give stabilizing(1), stabilizing(2) and relocalized.
        const int frames = stabilizing->frames + 1;
        if (frames < requiredStableFrames) {
            phase_ = Phase::stabilizing(frames);
        } else {
            phase_ = Phase::relocalized();
            everRelocalized_ = true;
        }
        return phase_;
    }
    phase_ = Phase::stabilizing(1); // from searching or lost
    return phase_;
}

std::optional<SpatialViewpointMatch> SpatialViewpoints::nearest(const std::vector<float>& pose,
                                                                const std::vector<SpatialScanView>& views) {
    if (pose.size() != 16 || !std::all_of(pose.begin(), pose.end(), [](float v) { return std::isfinite(v); }))
        return std::nullopt;
    // The 32-bit float just below pi's own float, as the phone's arithmetic has it.
    constexpr float halfTurn = 3.1415925f;
    const Vector3 live = depthAxis(pose);
    std::optional<SpatialViewpointMatch> best;
    float bestScore = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const std::vector<float>& m = views[i].cameraTransform;
        if (m.size() != 16) continue;
        const float dx = m[12] - pose[12], dy = m[13] - pose[13], dz = m[14] - pose[14];
        const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
        const Vector3 axis = depthAxis(m);
        // Rounding can push the product of two unit vectors just past 1, where acos would give
        // NaN.
        const float dot = std::clamp(axis.x * live.x + axis.y * live.y + axis.z * live.z, -1.0f, 1.0f);
        const float degrees = std::acos(dot) * 180.0f / halfTurn;
        // A turn of 45 degrees weighs as much as one unit of distance: 90 degrees at distance 0.5
        // scores 2.5 and loses to a straight view at distance 2.0.
        const float score = degrees / 45.0f + distance;
        // The first usable view is taken whatever its score, as bestScore means nothing until
        // then. The strict comparison keeps the earlier of two equal views.
        if (!best || score < bestScore) {
            // The index counts skipped views too, so it applies directly to the caller's list.
            best = SpatialViewpointMatch{static_cast<int>(i), distance, degrees};
            bestScore = score;
        }
    }
    return best;
}

} // namespace pelorin
