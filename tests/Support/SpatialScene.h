#pragma once
// The camera's stand-in for the spatial tests and benchmarks: a box room of
// 6 × 6 × 3 metres whose walls carry generated posters (a seed chooses
// them), seen by a pinhole camera with a 60-degree horizontal field of view,
// each wall drawn through cv::warpPerspective. Twelve reference views stand
// at the room's centre, 30 degrees apart; recordings follow a camera along a
// path with scripted tracking states, as JSON lines {t, tracking, pose}.
//
// Poses are 4 × 4 camera-to-world matrices stored column by column, world y
// up, the camera looking along its own -z (so elements 8-10, its depth
// axis, point backwards). OpenCV stays inside the source. A scene is
// immutable once made; any thread.

#include "PelorinCore/Spatial/SpatialRelocalization.h"
#include "PelorinCore/Spatial/SpatialRoomScan.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::test {

struct SceneCamera {
    double x = 0, y = 1.5, z = 0;   ///< metres; the room spans -3..3 in x and z, 0..3 in y
    double yawDegrees = 0;          ///< about world y; 0 looks towards -z
    double pitchDegrees = 0;
    double rollDegrees = 0;
};

/// One photograph of the scene and what was done to it.
struct SceneShot {
    SceneCamera camera;
    int width = 640, height = 480;
    double crop = 1.0;        ///< share of each side kept around the centre
    double gain = 1.0;        ///< brightness factor
    double gamma = 1.0;       ///< applied to levels in 0..1
    double blurSigma = 0;     ///< Gaussian blur, pixels
    int jpegQuality = 92;
};

class SpatialScene {
public:
    static constexpr int referenceCount = 12;
    static constexpr double halfWidth = 3.0;

    explicit SpatialScene(std::uint32_t seed);
    ~SpatialScene();
    SpatialScene(SpatialScene&&) noexcept;
    SpatialScene& operator=(SpatialScene&&) noexcept;

    /// The k-th reference camera: the room's centre, yaw 30·k degrees.
    static SceneCamera referenceCamera(int k);
    /// The camera's pose as 16 floats, column by column.
    static std::vector<float> transform(const SceneCamera& camera);
    /// The scale of the projection (2f / width, 2f / height).
    static float projectionX();
    static float projectionY();

    /// The shot as a JPEG file's bytes.
    std::vector<std::uint8_t> photo(const SceneShot& shot) const;
    /// The twelve reference views: ids "view-0" … "view-11", JPEG pictures,
    /// their transforms and projections.
    std::vector<SpatialScanView> referenceViews() const;

    /// Which reference view a camera is nearest to, worked out from the
    /// cameras' positions and viewing directions in double precision, with
    /// the lookup's own weighting (45 degrees weigh one metre).
    static SpatialViewpointMatch nearestReference(const SceneCamera& camera);

private:
    struct Walls;
    std::unique_ptr<Walls> walls_;
};

/// Opaque bytes standing in for a saved world map.
std::vector<std::uint8_t> sceneWorldMap(std::uint32_t seed, std::size_t size);

/// One line of a recording.
struct RecordedFrame {
    double t = 0;
    SpatialTrackingSample tracking = SpatialTrackingSample::normal;
    std::vector<float> pose;
    friend bool operator==(const RecordedFrame&, const RecordedFrame&) = default;
};

/// A camera moving linearly from `from` to `to` over `frames` frames at 30
/// per second, its tracking given frame by frame by `tracking` (the last
/// entry repeats).
std::vector<RecordedFrame> recordPath(const SceneCamera& from, const SceneCamera& to, int frames,
                                      const std::vector<SpatialTrackingSample>& tracking);
std::string recordingText(const std::vector<RecordedFrame>& frames);
std::vector<RecordedFrame> parseRecording(std::string_view text);
/// The camera of frame `i` of such a path.
SceneCamera cameraOnPath(const SceneCamera& from, const SceneCamera& to, int frames, int i);

} // namespace pelorin::test
