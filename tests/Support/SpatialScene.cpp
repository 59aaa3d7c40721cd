/*
 * Draws a synthetic room as JPEG photographs and makes the poses and tracking recordings that go
 * with them. The constructor paints four wall textures from the seed; photo() maps them into the
 * picture with one homography per wall, then crops, adjusts levels, blurs and encodes. photo() and
 * transform() share rotation(), and photo() and the projection scales share focalLength(), so
 * pictures and poses agree. Recordings go from cameraOnPath() through recordPath() and
 * recordingText(), and parseRecording() reads the text back.
 */
#include "SpatialScene.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <random>
#include <stdexcept>

namespace pelorin::test {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double horizontalFieldOfView = 60.0;
constexpr int textureWidth = 1800, textureHeight = 900; // 300 pixels a metre

double radians(double degrees) { return degrees * pi / 180.0; }

/// Camera-to-world rotation: yaw about y, then pitch about x, then roll about z.
cv::Matx33d rotation(const SceneCamera& c) {
    const double y = radians(c.yawDegrees), p = radians(c.pitchDegrees), r = radians(c.rollDegrees);
    const cv::Matx33d yaw(std::cos(y), 0, std::sin(y), 0, 1, 0, -std::sin(y), 0, std::cos(y));
    const cv::Matx33d pitch(1, 0, 0, 0, std::cos(p), -std::sin(p), 0, std::sin(p), std::cos(p));
    const cv::Matx33d roll(std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r), 0, 0, 0, 1);
    // The rightmost factor acts first on a camera-space vector. The product's columns are the
    // camera's right, up and backward axes in world space: yaw 90 alone gives a backward axis of
    // (1, 0, 0), so that camera looks towards -x.
    return yaw * pitch * roll;
}

// In pixels: a width of 640 gives 320 / tan 30° ≈ 554.3. The vertical axis uses the same value, so
// pixels are square.
double focalLength(int width) { return (width / 2.0) / std::tan(radians(horizontalFieldOfView / 2)); }

/// A poster wall: dense, high-contrast shapes and text on a noisy ground,
/// so that corners and edges are everywhere.
cv::Mat drawWall(std::uint32_t seed) {
    // All randomness comes from this one generator, so an extra draw changes the shapes after it.
    cv::RNG rng(seed);
    // 30 rows by 60 columns of random colour; enlarging them thirtyfold turns each into a soft
    // patch about 10 cm wide on the wall.
    cv::Mat ground(textureHeight / 30, textureWidth / 30, CV_8UC3);
    rng.fill(ground, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(215));
    cv::Mat wall;
    cv::resize(ground, wall, cv::Size(textureWidth, textureHeight), 0, 0, cv::INTER_CUBIC);
    const auto colour = [&] { return cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)); };
    const auto point = [&] { return cv::Point(rng.uniform(0, textureWidth), rng.uniform(0, textureHeight)); };
    for (int i = 0; i < 260; ++i) {
        const cv::Point p = point();
        // The upper bound is exclusive: the draw is 0 to 4, and 4 falls to the lettering.
        switch (rng.uniform(0, 5)) {
        case 0:
            cv::rectangle(wall, p, p + cv::Point(rng.uniform(15, 140), rng.uniform(15, 140)), colour(), cv::FILLED);
            break;
        case 1: cv::circle(wall, p, rng.uniform(6, 60), colour(), cv::FILLED, cv::LINE_AA); break;
        case 2: cv::line(wall, p, point(), colour(), rng.uniform(2, 9), cv::LINE_AA); break;
        case 3: {
            std::vector<cv::Point> triangle{p, p + cv::Point(rng.uniform(-90, 90), rng.uniform(20, 90)),
                                            p + cv::Point(rng.uniform(-90, 90), rng.uniform(-90, -20))};
            cv::fillConvexPoly(wall, triangle, colour(), cv::LINE_AA);
            break;
        }
        default: {
            std::string text;
            for (int k = rng.uniform(3, 9); k > 0; --k) text += static_cast<char>('A' + rng.uniform(0, 26));
            cv::putText(wall, text, p, cv::FONT_HERSHEY_SIMPLEX, rng.uniform(0.8, 2.6), colour(), rng.uniform(2, 5),
                        cv::LINE_AA);
        }
        }
    }
    return wall;
}

// `across` and `down` span the whole wall in metres; photo() divides them by the texture size, 6 /
// 1800 m for one pixel.
struct Wall {
    cv::Vec3d topLeft, across, down; // world: texture x runs `across`, texture y runs `down`
    cv::Mat texture;
};

} // namespace

struct SpatialScene::Walls {
    std::array<Wall, 4> walls;
};

SpatialScene::SpatialScene(std::uint32_t seed) : walls_(std::make_unique<Walls>()) {
    const double h = halfWidth;
    const cv::Vec3d down(0, -3, 0);
    // Seen from above the walls run clockwise, each starting at the corner where the one before
    // ends, so lettering reads unmirrored from inside. Scene seed 0 uses wall seeds 1 to 4, seed 1
    // uses 5 to 8.
    walls_->walls = {Wall{{-h, 3, -h}, {2 * h, 0, 0}, down, drawWall(seed * 4 + 1)},
                     Wall{{h, 3, -h}, {0, 0, 2 * h}, down, drawWall(seed * 4 + 2)},
                     Wall{{h, 3, h}, {-2 * h, 0, 0}, down, drawWall(seed * 4 + 3)},
                     Wall{{-h, 3, h}, {0, 0, -2 * h}, down, drawWall(seed * 4 + 4)}};
}

// Defaulted here because unique_ptr needs the complete Walls to delete it. A moved-from scene
// holds no walls, so photo() must not be called on it.
SpatialScene::~SpatialScene() = default;
SpatialScene::SpatialScene(SpatialScene&&) noexcept = default;
SpatialScene& SpatialScene::operator=(SpatialScene&&) noexcept = default;

SceneCamera SpatialScene::referenceCamera(int k) { return SceneCamera{0, 1.5, 0, 30.0 * k, 0, 0}; }

std::vector<float> SpatialScene::transform(const SceneCamera& camera) {
    const cv::Matx33d r = rotation(camera);
    return {float(r(0, 0)), float(r(1, 0)), float(r(2, 0)), 0, float(r(0, 1)), float(r(1, 1)), float(r(2, 1)), 0,
            float(r(0, 2)), float(r(1, 2)), float(r(2, 2)), 0, float(camera.x),  float(camera.y),  float(camera.z),  1};
}

float SpatialScene::projectionX() { return float(2 * focalLength(640) / 640); }
float SpatialScene::projectionY() { return float(2 * focalLength(640) / 480); }

std::vector<std::uint8_t> SpatialScene::photo(const SceneShot& shot) const {
    const cv::Size size(shot.width, shot.height);
    const double f = focalLength(shot.width);
    // A rotation's transpose is its inverse, so this turns world directions into camera space.
    const cv::Matx33d toCamera = rotation(shot.camera).t();
    const cv::Vec3d centre(shot.camera.x, shot.camera.y, shot.camera.z);
    // (x, y, z) in camera space to homogeneous pixels; the depth is -z.
    const cv::Matx33d project(f, 0, -shot.width / 2.0, 0, -f, -shot.height / 2.0, 0, 0, -1);
    // Grey remains where no wall lands, as towards the floor and ceiling.
    cv::Mat image(size, CV_8UC3, cv::Scalar::all(128));
    const cv::Mat inside(textureHeight, textureWidth, CV_8U, cv::Scalar(255));
    // From inside the room a ray meets one wall ahead, so the drawing order does not matter. There
    // is no depth test for a camera outside.
    for (const Wall& wall : walls_->walls) {
        // The step of one texture pixel right and down, and the texture's origin, in camera space.
        // As matrix columns they send (u, v, 1) to u·a + v·d + o.
        const cv::Vec3d a = toCamera * (wall.across / textureWidth), d = toCamera * (wall.down / textureHeight),
                        o = toCamera * (wall.topLeft - centre);
        // At 640 × 480 the camera-space point (0, 0, -3) becomes (960, 720, 3), which is pixel
        // (320, 240).
        const cv::Matx33d h = project * cv::Matx33d(a[0], d[0], o[0], a[1], d[1], o[1], a[2], d[2], o[2]);
        cv::Mat drawn, covered;
        cv::warpPerspective(wall.texture, drawn, cv::Mat(h), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        cv::warpPerspective(inside, covered, cv::Mat(h), size, cv::INTER_NEAREST, cv::BORDER_CONSTANT);
        // A pixel whose ray meets the wall's plane behind the camera maps onto
        // the texture too; the sign of the back-projection's last term tells.
        const cv::Matx33d back = h.inv();
        // h yields pixels multiplied by depth, so its inverse yields (u, v, 1) divided by depth:
        // the last term is 1/3 for a point 3 m ahead and -1/3 for one 3 m behind.
        for (int y = 0; y < size.height; ++y) {
            auto* row = covered.ptr<std::uint8_t>(y);
            for (int x = 0; x < size.width; ++x)
                if (back(2, 0) * x + back(2, 1) * y + back(2, 2) <= 0) row[x] = 0;
        }
        drawn.copyTo(image, covered);
    }
    // Crop 0.5 of 640 × 480 returns a 320 × 240 picture taken from (160, 120). The clone detaches
    // it from the full image, whose pixels beyond the edge the blur would otherwise read.
    if (shot.crop < 1.0) {
        const cv::Size kept(int(std::lround(shot.width * shot.crop)), int(std::lround(shot.height * shot.crop)));
        image = image(cv::Rect((shot.width - kept.width) / 2, (shot.height - kept.height) / 2, kept.width, kept.height))
                    .clone();
    }
    // Gamma comes before gain: level 128 under gamma 2 becomes about 64, and gain 1.5 makes that
    // 96. The conversion to 8 bits clips, so 200 at gain 1.5 ends at 255.
    if (shot.gain != 1.0 || shot.gamma != 1.0) {
        cv::Mat levels;
        image.convertTo(levels, CV_32F, 1.0 / 255);
        if (shot.gamma != 1.0) cv::pow(levels, shot.gamma, levels);
        levels.convertTo(image, CV_8U, 255.0 * shot.gain);
    }
    if (shot.blurSigma > 0) cv::GaussianBlur(image, image, cv::Size(), shot.blurSigma);
    std::vector<std::uint8_t> jpeg;
    cv::imencode(".jpg", image, jpeg, {cv::IMWRITE_JPEG_QUALITY, shot.jpegQuality});
    return jpeg;
}

std::vector<SpatialScanView> SpatialScene::referenceViews() const {
    std::vector<SpatialScanView> views;
    for (int k = 0; k < referenceCount; ++k) {
        SceneShot shot;
        shot.camera = referenceCamera(k);
        // Pushed in order of k, so a view's place in the list is the index nearestReference()
        // returns.
        views.push_back({"view-" + std::to_string(k), photo(shot), transform(shot.camera), projectionX(), projectionY()});
    }
    return views;
}

SpatialViewpointMatch SpatialScene::nearestReference(const SceneCamera& camera) {
    // The depth axis of a camera with yaw ψ and pitch θ (roll does not move it).
    const auto axis = [](const SceneCamera& c) {
        const double y = radians(c.yawDegrees), p = radians(c.pitchDegrees);
        return cv::Vec3d(std::sin(y) * std::cos(p), -std::sin(p), std::cos(y) * std::cos(p));
    };
    SpatialViewpointMatch best;
    double bestScore = INFINITY;
    for (int k = 0; k < referenceCount; ++k) {
        const SceneCamera reference = referenceCamera(k);
        const double distance = std::hypot(camera.x - reference.x, camera.y - reference.y, camera.z - reference.z);
        // Rounding can push the dot product of equal axes just past 1, where acos would give NaN;
        // hence the clamp.
        const double degrees = std::acos(std::clamp(axis(camera).dot(axis(reference)), -1.0, 1.0)) * 180 / pi;
        // At the centre with yaw 40, view 1 scores 10 / 45 ≈ 0.22 and view 2 scores 20 / 45 ≈
        // 0.44, so view 1 wins. An exact tie keeps the lower index.
        const double score = degrees / 45 + distance;
        if (score < bestScore) {
            bestScore = score;
            best = {k, float(distance), float(degrees)};
        }
    }
    return best;
}

std::vector<std::uint8_t> sceneWorldMap(std::uint32_t seed, std::size_t size) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    // Keeps the low 8 bits of each draw; the standard fixes mt19937's sequence, so a seed gives
    // the same bytes on any platform.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

SceneCamera cameraOnPath(const SceneCamera& from, const SceneCamera& to, int frames, int i) {
    // Of 31 frames, frame 15 is halfway. A single frame stays at `from` instead of dividing by
    // zero. Angles mix as plain numbers: 350 to 10 passes through 180.
    const double s = frames > 1 ? double(i) / (frames - 1) : 0;
    const auto mix = [s](double a, double b) { return a + (b - a) * s; };
    return {mix(from.x, to.x), mix(from.y, to.y), mix(from.z, to.z), mix(from.yawDegrees, to.yawDegrees),
            mix(from.pitchDegrees, to.pitchDegrees), mix(from.rollDegrees, to.rollDegrees)};
}

std::vector<RecordedFrame> recordPath(const SceneCamera& from, const SceneCamera& to, int frames,
                                      const std::vector<SpatialTrackingSample>& tracking) {
    std::vector<RecordedFrame> recording;
    for (int i = 0; i < frames; ++i) {
        // Three samples over five frames are used as 0, 1, 2, 2, 2. The empty check must come
        // first, as size() - 1 would wrap around.
        const SpatialTrackingSample sample =
            tracking.empty() ? SpatialTrackingSample::normal : tracking[std::min<std::size_t>(i, tracking.size() - 1)];
        recording.push_back({i / 30.0, sample, SpatialScene::transform(cameraOnPath(from, to, frames, i))});
    }
    return recording;
}

std::string recordingText(const std::vector<RecordedFrame>& frames) {
    std::string text;
    for (const RecordedFrame& frame : frames) {
        nlohmann::json line = {{"t", frame.t}, {"tracking", std::string(rawValue(frame.tracking))}};
        line["pose"] = nlohmann::json::array();
        // Widening a float to double is exact and the JSON text round-trips doubles, so a finite
        // pose compares equal after parsing.
        for (const float v : frame.pose) line["pose"].push_back(double(v));
        text += line.dump() + "\n";
    }
    return text;
}

std::vector<RecordedFrame> parseRecording(std::string_view text) {
    std::vector<RecordedFrame> frames;
    std::size_t start = 0;
    // A line counts once its newline is found, so the writer ends each one with it. Malformed JSON
    // or a missing key throws; the pose's length is not checked.
    for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const auto line = nlohmann::json::parse(text.substr(start, end - start));
        const auto sample = spatialTrackingSampleFromRawValue(line.at("tracking").get<std::string>());
        if (!sample) throw std::runtime_error("unknown tracking state in a recording");
        RecordedFrame frame{line.at("t").get<double>(), *sample, {}};
        for (const auto& v : line.at("pose")) frame.pose.push_back(v.get<float>());
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace pelorin::test
