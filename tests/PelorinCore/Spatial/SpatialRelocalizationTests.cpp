/*
 * Follows a tracker that turns a stream of camera tracking samples into a relocalisation phase,
 * and a search that picks the saved view closest to the live camera. The tracker is driven by
 * scripts in which every step depends on the ones before, so the samples must be replayed in order
 * on one tracker. The view search keeps no state: each call takes a live pose and a list, and
 * gives the best match or nothing.
 */
#include "PelorinCore/Spatial/SpatialRelocalization.h"

#include "SpatialFixtures.h"

#include <cmath>

using namespace pelorin;
using Sample = SpatialTrackingSample;
using Phase = SpatialRelocalizationPhase;

TEST(SpatialRelocalizationTracker, FollowsTheSamples) {
    const Sample N = Sample::normal, M = Sample::excessiveMotion, R = Sample::relocalizing, I = Sample::initializing;
    // The two flags only ever turn on: later samples, good or bad, leave them set. They are kept
    // apart from the phase, which can go back.
    struct Step {
        Sample sample;
        Phase phase;
        bool sawRelocalizing;
        bool everRelocalized;
    };
    // With a map loaded, four normal samples count up as stabilizing and the fifth relocalises. A
    // bad sample resets the count, so three normal, one bad and one normal give stabilizing(1).
    // The bad sample leads to searching before the first success and to lost, carrying that
    // sample, after it. Without a map nothing moves the phase or the flags.
    const struct {
        const char* name;
        bool mapLoaded;
        std::vector<Step> steps;
    } scripts[] = {
        {"no map", false, {{R, Phase::unmapped(), false, false}, {N, Phase::unmapped(), false, false},
                           {N, Phase::unmapped(), false, false}, {N, Phase::unmapped(), false, false},
                           {N, Phase::unmapped(), false, false}, {N, Phase::unmapped(), false, false}}},
        {"five normal samples", true, {{N, Phase::stabilizing(1), false, false}, {N, Phase::stabilizing(2), false, false},
                                       {N, Phase::stabilizing(3), false, false}, {N, Phase::stabilizing(4), false, false},
                                       {N, Phase::relocalized(), false, true}, {N, Phase::relocalized(), false, true}}},
        {"bad sample before relocalising", true,
         {{N, Phase::stabilizing(1), false, false}, {N, Phase::stabilizing(2), false, false},
          {N, Phase::stabilizing(3), false, false}, {M, Phase::searching(), false, false},
          {N, Phase::stabilizing(1), false, false}, {R, Phase::searching(), true, false}}},
        {"bad samples after relocalising", true,
         {{N, Phase::stabilizing(1), false, false}, {N, Phase::stabilizing(2), false, false},
          {N, Phase::stabilizing(3), false, false}, {N, Phase::stabilizing(4), false, false},
          {N, Phase::relocalized(), false, true}, {I, Phase::lost(I), false, true},
          {N, Phase::stabilizing(1), false, true}, {N, Phase::stabilizing(2), false, true},
          {N, Phase::stabilizing(3), false, true}, {M, Phase::lost(M), false, true},
          {R, Phase::lost(R), true, true}, {N, Phase::stabilizing(1), true, true}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        SpatialRelocalizationTracker tracker(script.mapLoaded);
        EXPECT_EQ(tracker.phase(), script.mapLoaded ? Phase::searching() : Phase::unmapped());
        for (std::size_t i = 0; i < script.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = script.steps[i];
            // The phase returned is the one after this sample, and the accessor must agree with
            // it.
            EXPECT_EQ(tracker.observe(step.sample), step.phase);
            EXPECT_EQ(tracker.phase(), step.phase);
            EXPECT_EQ(tracker.sawRelocalizing(), step.sawRelocalizing);
            EXPECT_EQ(tracker.everRelocalized(), step.everRelocalized);
            EXPECT_EQ(tracker.phase().isRelocalized(), step.phase == Phase::relocalized());
        }
        // The revision rises with every sample, even when the phase stays the same, as in the
        // script without a map.
        EXPECT_EQ(tracker.revision(), script.steps.size());
    }
}

TEST(SpatialTrackingSample, TextForms) {
    for (const char* name : {"normal", "initializing", "relocalizing", "excessiveMotion", "insufficientFeatures",
                             "notAvailable"}) {
        const auto sample = spatialTrackingSampleFromRawValue(name);
        // Stops before the empty optional would be dereferenced below.
        ASSERT_TRUE(sample) << name;
        EXPECT_EQ(rawValue(*sample), name);
    }
    EXPECT_FALSE(spatialTrackingSampleFromRawValue("Normal"));
    EXPECT_FALSE(spatialTrackingSampleFromRawValue(""));
}

namespace {

/// A view at `distance` metres along x from the origin, turned `degrees`
/// about the vertical axis from the live camera's depth axis (0, 0, 1).
SpatialScanView viewAt(float distance, float degrees) {
    const float radians = degrees * 3.14159265f / 180.0f;
    SpatialScanView view = test::validView("v");
    // The last three arguments are the depth axis: 27 degrees gives about (0.454, 0, 0.891), a
    // unit vector in the horizontal plane.
    view.cameraTransform = test::pose(distance, 0, 0, std::sin(radians), 0, std::cos(radians));
    return view;
}

} // namespace

TEST(SpatialViewpoints, ScoresPositionAndTurn) {
    const std::vector<float> live = test::pose(0, 0, 0);
    // The first view is nearer, 0.3 m against 0.5 m, but is turned 27 degrees against 9. The
    // second wins, so the turn weighs in the score along with the distance.
    const auto match = SpatialViewpoints::nearest(live, {viewAt(0.3f, 27), viewAt(0.5f, 9)});
    ASSERT_TRUE(match);
    EXPECT_EQ(match->index, 1);
    EXPECT_FLOAT_EQ(match->distanceMeters, 0.5f);
    EXPECT_NEAR(match->angleDegrees, 9.0f, 1e-3);
    EXPECT_TRUE(match->isAligned());

    // Both limits belong to the aligned range, 0.75 m and 30 degrees, and each must hold by
    // itself: no turn at all does not make up for 0.8 m.
    EXPECT_TRUE((SpatialViewpointMatch{0, 0.75f, 30.0f}.isAligned()));
    EXPECT_FALSE((SpatialViewpointMatch{0, 0.8f, 0.0f}.isAligned()));
    EXPECT_FALSE((SpatialViewpointMatch{0, 0.1f, 30.01f}.isAligned()));
    EXPECT_FALSE((SpatialViewpointMatch{0, std::nanf(""), 0.0f}.isAligned()));

    // Equal scores keep the earlier view; passed-over views still count.
    SpatialScanView twelve = viewAt(0, 0);
    twelve.cameraTransform.resize(12);
    // The two usable views lie 0.5 m to either side with no turn, so their scores are equal. The
    // index counts from the start of the list given, hence 1 and not 0.
    const auto tie = SpatialViewpoints::nearest(live, {twelve, viewAt(0.5f, 0), viewAt(-0.5f, 0)});
    ASSERT_TRUE(tie);
    EXPECT_EQ(tie->index, 1);

    // A depth axis of zeros looks along (0, 0, 1); opposite cameras are 180 degrees apart.
    SpatialScanView flat = viewAt(0, 0);
    // Elements 8 to 10 hold the depth axis.
    flat.cameraTransform[8] = flat.cameraTransform[9] = flat.cameraTransform[10] = 0;
    // The live axis has length 5, so the angle must come from direction alone; without scaling,
    // the cosine would be out of range.
    EXPECT_EQ(SpatialViewpoints::nearest(test::pose(0, 0, 0, 0, 0, 5), {flat})->angleDegrees, 0.0f);
    EXPECT_NEAR(SpatialViewpoints::nearest(test::pose(0, 0, 0, 0, 0, -1), {flat})->angleDegrees, 180.0f, 1e-3);
}

TEST(SpatialViewpoints, UnusablePosesAndListsGiveNothing) {
    std::vector<float> fifteen = test::pose(0, 0, 0);
    fifteen.pop_back();
    std::vector<float> withNaN = test::pose(0, 0, 0);
    // Element 13 is part of the position, so the distance could not be computed from this pose.
    withNaN[13] = std::nanf("");
    SpatialScanView twelve = viewAt(0, 0);
    twelve.cameraTransform.resize(12);
    EXPECT_FALSE(SpatialViewpoints::nearest(fifteen, {viewAt(0, 0)}));
    EXPECT_FALSE(SpatialViewpoints::nearest(withNaN, {viewAt(0, 0)}));
    EXPECT_FALSE(SpatialViewpoints::nearest(test::pose(0, 0, 0), {}));
    // A list holding only unusable views gives the same answer as an empty list.
    EXPECT_FALSE(SpatialViewpoints::nearest(test::pose(0, 0, 0), {twelve, twelve}));
}
