// Recorded camera sessions stand in for the phone's tracking: each is
// written as JSON lines, read back and replayed through the tracker, the
// nearest-viewpoint lookup and the verification log.
#include "PelorinCore/Spatial/SpatialRelocalization.h"
#include "PelorinCore/Spatial/SpatialVerifyLog.h"

#include "SpatialScene.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pelorin;
using Sample = SpatialTrackingSample;
using Phase = SpatialRelocalizationPhase;

namespace {

// Builds a tracking script from runs laid end to end: {{initializing, 3}, {normal, 1}} gives four
// samples. A count of zero adds nothing; a negative one would become huge in the cast.
std::vector<Sample> repeat(std::initializer_list<std::pair<Sample, int>> runs) {
    std::vector<Sample> samples;
    for (const auto& [sample, count] : runs) samples.insert(samples.end(), std::size_t(count), sample);
    return samples;
}

// Names a phase for comparison and for the log. The frame count and the lost sample are part of
// the name, so "stabilizing 1" and "stabilizing 2" are two changes to the replay, as are two
// losses for different reasons. A phase type without an overload here does not compile.
std::string phaseName(const Phase& phase) {
    struct Name {
        std::string operator()(const Phase::Stabilizing& s) const { return "stabilizing " + std::to_string(s.frames); }
        std::string operator()(const Phase::Lost& l) const { return "lost " + std::string(rawValue(l.sample)); }
        std::string operator()(const Phase::Unmapped&) const { return "unmapped"; }
        std::string operator()(const Phase::Searching&) const { return "searching"; }
        std::string operator()(const Phase::Relocalized&) const { return "relocalized"; }
    };
    return std::visit(Name{}, phase.value);
}

/// The reference views' poses; the lookup needs nothing else of them.
std::vector<SpatialScanView> referencePoses() {
    // Pushed in the order of k, so an index found by the lookup can be compared with the scene's
    // own reference index.
    std::vector<SpatialScanView> views;
    for (int k = 0; k < test::SpatialScene::referenceCount; ++k)
        views.push_back({"view-" + std::to_string(k), {1},
                         test::SpatialScene::transform(test::SpatialScene::referenceCamera(k)),
                         test::SpatialScene::projectionX(), test::SpatialScene::projectionY()});
    return views;
}

// A walk in from near the door to past the centre, turning 180 degrees in
// steps of 4 (never exactly between two reference views).
const test::SceneCamera walkFrom{0, 1.5, 2.0, 2, 0, 0};
const test::SceneCamera walkTo{0.5, 1.5, -0.5, 182, 0, 0};
// 46 frames make 45 steps, and 180 degrees over 45 steps is 4 degrees each.
constexpr int walkFrames = 46;

struct Replay {
    std::vector<std::string> phases;   ///< the phase after each frame
    // Stays -1 when no frame is relocalised, as in the session without a map.
    int firstRelocalized = -1;
    bool sawRelocalizing = false, everRelocalized = false;
};

/// Feeds the recording to a tracker; at every relocalised frame checks the
/// nearest view against the scene's own geometry; logs each phase change.
Replay replay(const std::vector<test::RecordedFrame>& frames, bool mapLoaded, SpatialVerifyLog& log) {
    const std::vector<SpatialScanView> views = referencePoses();
    SpatialRelocalizationTracker tracker(mapLoaded);
    Replay result;
    // Starts from the phase before any frame, so a first frame that leaves it unchanged logs
    // nothing.
    std::string previous = phaseName(tracker.phase());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Phase& phase = tracker.observe(frames[i].tracking);
        result.phases.push_back(phaseName(phase));
        if (result.phases.back() != previous) {
            // The time comes from the frame's index and not from a clock, so a replay logs the
            // same events on every run.
            log.append({Date(1'700'000'000 + double(i)), "ROOM", result.phases.back(), "frame " + std::to_string(i)});
            previous = result.phases.back();
        }
        if (!phase.isRelocalized()) continue;
        if (result.firstRelocalized < 0) result.firstRelocalized = int(i);
        const auto match = SpatialViewpoints::nearest(frames[i].pose, views);
        // The expected answer is worked out from the walk and the frame's index, not from the
        // recorded pose. The frames must therefore come from this same walk, with none dropped or
        // reordered.
        const auto truth = test::SpatialScene::nearestReference(test::cameraOnPath(walkFrom, walkTo, walkFrames, int(i)));
        EXPECT_TRUE(match) << "frame " << i;
        // The expectation above does not stop the test, and an empty match must not be
        // dereferenced.
        if (!match) continue;
        EXPECT_EQ(match->index, truth.index) << "frame " << i;
        EXPECT_NEAR(match->distanceMeters, truth.distanceMeters, 1e-4) << "frame " << i;
        EXPECT_NEAR(match->angleDegrees, truth.angleDegrees, 0.05) << "frame " << i;
        // Both limits are inclusive, and both must hold for a view to count as aligned.
        EXPECT_EQ(match->isAligned(), truth.distanceMeters <= 0.75f && truth.angleDegrees <= 30.0f) << "frame " << i;
    }
    result.sawRelocalizing = tracker.sawRelocalizing();
    result.everRelocalized = tracker.everRelocalized();
    return result;
}

} // namespace

TEST(SpatialRecordedSession, RecordingsReadBackAsWritten) {
    // Four samples serve 46 frames: the script ends in normal, and the sessions below likewise
    // rely on their last sample lasting to the end of the walk.
    const auto frames = test::recordPath(walkFrom, walkTo, walkFrames, repeat({{Sample::initializing, 3}, {Sample::normal, 1}}));
    const std::string text = test::recordingText(frames);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), walkFrames);
    // The comparison is exact, so poses must come back from the text without losing any precision.
    EXPECT_EQ(test::parseRecording(text), frames);
}

TEST(SpatialRecordedSession, ReplaysThroughTrackerLookupAndLog) {
    // The expected frame follows from the script. In the clean return, 6 initializing and 10
    // relocalizing samples fill frames 0 to 15; frames 16 to 19 are stabilizing 1 to 4, and the
    // fifth normal frame, 20, is relocalised. A break in tracking starts that count again. Without
    // a map the relocalizing samples are not counted as seen and the phase never changes, so
    // nothing is logged.
    const struct {
        const char* name;
        bool mapLoaded;
        std::vector<Sample> tracking;
        int firstRelocalized;
        bool sawRelocalizing, everRelocalized;
        std::vector<std::string> changes; ///< the logged stages, in order
    } sessions[] = {
        {"a clean return", true, repeat({{Sample::initializing, 6}, {Sample::relocalizing, 10}, {Sample::normal, 1}}),
         20, true, true,
         {"stabilizing 1", "stabilizing 2", "stabilizing 3", "stabilizing 4", "relocalized"}},
        {"excessive motion before relocalising", true,
         repeat({{Sample::normal, 3}, {Sample::excessiveMotion, 4}, {Sample::normal, 1}}), 11, false, true,
         {"stabilizing 1", "stabilizing 2", "stabilizing 3", "searching", "stabilizing 1", "stabilizing 2",
          "stabilizing 3", "stabilizing 4", "relocalized"}},
        {"excessive motion after relocalising", true,
         repeat({{Sample::normal, 8}, {Sample::excessiveMotion, 3}, {Sample::insufficientFeatures, 2},
                 {Sample::normal, 1}}),
         4, false, true,
         {"stabilizing 1", "stabilizing 2", "stabilizing 3", "stabilizing 4", "relocalized", "lost excessiveMotion",
          "lost insufficientFeatures", "stabilizing 1", "stabilizing 2", "stabilizing 3", "stabilizing 4",
          "relocalized"}},
        {"no map", false, repeat({{Sample::relocalizing, 5}, {Sample::normal, 1}}), -1, false, false, {}},
    };
    for (const auto& session : sessions) {
        SCOPED_TRACE(session.name);
        // A fresh folder for each session, so the log read back holds this session's events alone.
        test::TempDir dir;
        SpatialVerifyLog log(test::systemFiles(), test::systemIdentifiers(), dir.path() / "verify.jsonl");
        const auto recorded = test::parseRecording(
            test::recordingText(test::recordPath(walkFrom, walkTo, walkFrames, session.tracking)));
        const Replay result = replay(recorded, session.mapLoaded, log);
        EXPECT_EQ(result.firstRelocalized, session.firstRelocalized);
        EXPECT_EQ(result.sawRelocalizing, session.sawRelocalizing);
        EXPECT_EQ(result.everRelocalized, session.everRelocalized);
        EXPECT_EQ(result.phases.back(), session.mapLoaded ? "relocalized" : "unmapped");
        std::vector<std::string> stages;
        for (const SpatialVerifyEvent& event : log.read()) stages.push_back(event.stage);
        EXPECT_EQ(stages, session.changes);
    }
}
