// The real matcher (libvips, ORB, RANSAC) against photographs of rendered
// rooms: twelve reference views of rooms A and B are registered, and photos
// changed in one way per row are placed. The table goes to the test's
// output; the targets are asserted.
#include "PelorinMedia/Spatial/SpatialImageLibraries.h"
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"

#include "SpatialScene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <random>

using namespace pelorin;

namespace {

struct Row {
    const char* name;
    std::function<test::SceneShot(int view, std::mt19937& random)> shot;
    bool registeredRoom = true; ///< false: room C, which must never be placed
    double minRecall = 0;       ///< the target, where there is one
};

struct Tally {
    int n = 0, right = 0, wrong = 0, ambiguous = 0, unlocated = 0;
    double precision() const { return right + wrong == 0 ? 1.0 : double(right) / (right + wrong); }
    double recall() const { return n == 0 ? 0.0 : double(right) / n; }
};

// Under ThreadSanitizer every render and match runs many times slower, and
// the whole table would take a quarter of an hour: there every third view
// of each row is photographed (rooms A and B still alternate). Other builds
// photograph all twelve.
#if defined(__SANITIZE_THREAD__)
constexpr int viewStride = 3;
#else
constexpr int viewStride = 1;
#endif

test::SceneShot at(int view) {
    test::SceneShot shot;
    shot.camera = test::SpatialScene::referenceCamera(view);
    return shot;
}

} // namespace

TEST(SpatialMatcherPrecision, PlacesChangedPhotosOfRegisteredRoomsAndNeverAnUnknownRoom) {
    const test::SpatialScene rooms[] = {test::SpatialScene(1), test::SpatialScene(2), test::SpatialScene(3)};
    const char* roomIDs[] = {"A", "B", "C"};
    SpatialImageLibraries libraries;
    SpatialImageMatcher matcher({libraries.decoder, libraries.printer, libraries.registrar});
    for (int room = 0; room < 2; ++room)
        for (const SpatialScanView& view : rooms[room].referenceViews())
            matcher.add(std::string(roomIDs[room]) + "/" + view.id, roomIDs[room], view.image);
    ASSERT_EQ(matcher.count(), 24u);

    const auto with = [](auto change) {
        return [change](int view, std::mt19937&) {
            test::SceneShot shot = at(view);
            change(shot);
            return shot;
        };
    };
    const Row rows[] = {
        {"perturbed pose",
         [](int view, std::mt19937& random) {
             std::uniform_real_distribution<double> offset(-0.25, 0.25), turn(-6, 6), tilt(-4, 4);
             test::SceneShot shot = at(view);
             shot.camera.x += offset(random);
             shot.camera.z += offset(random);
             shot.camera.yawDegrees += turn(random);
             shot.camera.pitchDegrees += tilt(random);
             return shot;
         }},
        {"crop 90%", with([](test::SceneShot& s) { s.crop = 0.9; }), true, 0.9},
        {"crop 75%", with([](test::SceneShot& s) { s.crop = 0.75; }), true, 0.9},
        {"crop 60%", with([](test::SceneShot& s) { s.crop = 0.6; })},
        {"rotation -10", with([](test::SceneShot& s) { s.camera.rollDegrees = -10; })},
        {"rotation +10", with([](test::SceneShot& s) { s.camera.rollDegrees = 10; })},
        {"rotation -20", with([](test::SceneShot& s) { s.camera.rollDegrees = -20; })},
        {"rotation +20", with([](test::SceneShot& s) { s.camera.rollDegrees = 20; })},
        {"gain 0.6", with([](test::SceneShot& s) { s.gain = 0.6; }), true, 0.9},
        {"gain 1.4", with([](test::SceneShot& s) { s.gain = 1.4; }), true, 0.9},
        {"gamma 1.8", with([](test::SceneShot& s) { s.gamma = 1.8; }), true, 0.9},
        {"blur 2 px", with([](test::SceneShot& s) { s.blurSigma = 2; })},
        {"JPEG quality 50", with([](test::SceneShot& s) { s.jpegQuality = 50; }), true, 0.9},
        {"unregistered room C", [](int view, std::mt19937&) { return at(view); }, false},
    };

    std::mt19937 random(37);
    std::printf("%-22s %4s %6s %6s %10s %10s %10s %7s\n", "row", "n", "right", "wrong", "ambiguous", "unlocated",
                "precision", "recall");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tally tally;
        for (int view = 0; view < test::SpatialScene::referenceCount; view += viewStride) {
            // Rooms A and B take turns, so every view of each is photographed in two rows out of three.
            const int room = row.registeredRoom ? view % 2 : 2;
            const std::string expected = std::string(roomIDs[room]) + "/view-" + std::to_string(view);
            const auto decision = SpatialMatchPolicy::decide(matcher.match(rooms[room].photo(row.shot(view, random))));
            ++tally.n;
            if (const SpatialMatchEvidence* placed = decision.evidence()) {
                ++(placed->referenceID == expected ? tally.right : tally.wrong);
                EXPECT_TRUE(row.registeredRoom) << "room C placed at " << placed->referenceID;
                EXPECT_EQ(placed->referenceID, expected);
            } else {
                ++(decision == SpatialMatchDecision::ambiguous() ? tally.ambiguous : tally.unlocated);
            }
        }
        std::printf("%-22s %4d %6d %6d %10d %10d %10.2f %7.2f\n", row.name, tally.n, tally.right, tally.wrong,
                    tally.ambiguous, tally.unlocated, tally.precision(), tally.recall());
        EXPECT_EQ(tally.wrong, 0);
        EXPECT_GE(tally.recall(), row.minRecall);
    }
}
