// The spatial image matcher and the room-scan reader at real sizes.
//
// BM_SpatialMatch places a generated 12-megapixel JPEG among 12 references
// (one room) and among 96 (eight rooms). Its floor, BM_OrbFloor, does the
// least any matcher must: the same bytes decoded at an eighth of their size
// in grey by OpenCV, resized to 384 × 384 and described by ORB. Targets: the
// matcher at least 0.6 of the floor's speed with 12 references, 0.3 with 96.
//
// BM_RoomScanDecode reads a 60 MiB room-scan file (a 32 MiB world map and
// twelve pictures); its floor BM_RoomScanJsonFloor parses the same bytes
// with nlohmann alone. Target: at least 0.5 of the floor's speed. Both
// report the peak resident memory the call added.
//
// BM_RoomScanRefuseTinyValues refuses a valid 64 MiB file of "[{},{},...]"
// (22 million empty objects). Target: refused in under 50 ms, adding under
// 64 MiB of memory (building it whole took 2.3 GiB and 6.8 s).

#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Spatial/SpatialRoomScan.h"
#include "PelorinMedia/Spatial/SpatialImageLibraries.h"
#include "PelorinMedia/Spatial/SpatialImageMatcher.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <map>
#include <random>
#include <string>

using namespace pelorin;

namespace {

/// A picture dense in shapes and text, chosen by `seed`.
cv::Mat poster(std::uint32_t seed, cv::Size size) {
    cv::RNG rng(seed);
    cv::Mat ground(size.height / 40 + 1, size.width / 40 + 1, CV_8UC3);
    rng.fill(ground, cv::RNG::UNIFORM, cv::Scalar::all(40), cv::Scalar::all(215));
    cv::Mat image;
    cv::resize(ground, image, size, 0, 0, cv::INTER_CUBIC);
    const double scale = size.width / 1000.0;
    for (int i = 0; i < 300; ++i) {
        const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        const int extent = int(rng.uniform(10, 80) * scale) + 1;
        switch (rng.uniform(0, 3)) {
        case 0: cv::rectangle(image, p, p + cv::Point(extent, extent * 2 / 3), colour, cv::FILLED); break;
        case 1: cv::circle(image, p, extent / 2, colour, cv::FILLED, cv::LINE_AA); break;
        default:
            cv::putText(image, std::to_string(rng.uniform(100, 99999)), p, cv::FONT_HERSHEY_SIMPLEX, scale,
                        colour, std::max(1, int(2 * scale)), cv::LINE_AA);
        }
    }
    return image;
}

std::vector<std::uint8_t> jpeg(const cv::Mat& image, int quality = 90) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality});
    return bytes;
}

/// The 12-megapixel photo: poster 0 seen whole.
const std::vector<std::uint8_t>& photo() {
    static const std::vector<std::uint8_t> bytes = jpeg(poster(0, {4000, 3000}));
    return bytes;
}

/// `count` references of 640 × 480, twelve a room; reference 0 is the
/// photo's scene, so one registration succeeds.
std::vector<std::vector<std::uint8_t>> references(int count) {
    std::vector<std::vector<std::uint8_t>> result;
    for (int i = 0; i < count; ++i) {
        cv::Mat picture = poster(std::uint32_t(i), {4000, 3000});
        cv::resize(picture, picture, {640, 480}, 0, 0, cv::INTER_AREA);
        result.push_back(jpeg(picture, 85));
    }
    return result;
}

/// Peak resident set size (VmHWM) in bytes, after resetting it when asked.
std::int64_t peakResidentBytes(bool reset) {
    if (reset) std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return 0;
}

void BM_SpatialMatch(benchmark::State& state) {
    const int count = int(state.range(0));
    SpatialImageLibraries libraries;
    SpatialImageMatcher matcher({libraries.decoder, libraries.printer, libraries.registrar});
    const auto pictures = references(count);
    for (int i = 0; i < count; ++i) matcher.add("ref-" + std::to_string(i), "room-" + std::to_string(i / 12), pictures[std::size_t(i)]);
    std::size_t evidence = 0;
    for (auto _ : state) {
        const auto result = matcher.match(photo());
        evidence = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["evidence"] = double(evidence);
}
BENCHMARK(BM_SpatialMatch)->Arg(12)->Arg(96)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrbFloor(benchmark::State& state) {
    const auto orb = cv::ORB::create(OrbFeaturePrinter::features);
    for (auto _ : state) {
        const cv::Mat reduced = cv::imdecode(photo(), cv::IMREAD_REDUCED_GRAYSCALE_8);
        cv::Mat square;
        cv::resize(reduced, square, {384, 384}, 0, 0, cv::INTER_AREA);
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptors;
        orb->detectAndCompute(square, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
}
BENCHMARK(BM_OrbFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A valid room-scan file of about 60 MiB.
const std::string& largeScanFile() {
    static const std::string text = [] {
        std::mt19937 random(60);
        const auto noise = [&](std::size_t size) {
            std::vector<std::uint8_t> bytes(size);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
            return bytes;
        };
        std::vector<SpatialScanView> views;
        for (int i = 0; i < 12; ++i)
            views.push_back({"view-" + std::to_string(i), noise(1'050'000),
                             {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 1.5f, -0.25f, 1}, 1.73f, 2.31f});
        return SpatialRoomScan(UUID{}, "Bench room", noise(SpatialRoomScan::maxWorldMapBytes), std::move(views)).encoded();
    }();
    return text;
}

void BM_RoomScanDecode(benchmark::State& state) {
    const std::string& file = largeScanFile();
    std::int64_t added = 0;
    for (auto _ : state) {
        const std::int64_t before = residentBytes();
        peakResidentBytes(true);
        const SpatialRoomScan scan = SpatialRoomScan::decode(file);
        benchmark::DoNotOptimize(scan.worldMap.data());
        added = std::max(added, peakResidentBytes(false) - before);
    }
    state.counters["fileMiB"] = double(file.size()) / (1 << 20);
    state.counters["peakAddedMiB"] = double(added) / (1 << 20);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}
BENCHMARK(BM_RoomScanDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoomScanJsonFloor(benchmark::State& state) {
    const std::string& file = largeScanFile();
    std::int64_t added = 0;
    for (auto _ : state) {
        const std::int64_t before = residentBytes();
        peakResidentBytes(true);
        const auto json = nlohmann::json::parse(file);
        benchmark::DoNotOptimize(json.size());
        added = std::max(added, peakResidentBytes(false) - before);
    }
    state.counters["peakAddedMiB"] = double(added) / (1 << 20);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
}
BENCHMARK(BM_RoomScanJsonFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoomScanRefuseTinyValues(benchmark::State& state) {
    std::string file = "[{}";
    file.reserve(67'108'864);
    while (file.size() + 4 <= 67'108'864) file += ",{}";
    file += "]";
    std::int64_t added = 0;
    for (auto _ : state) {
        const std::int64_t before = residentBytes();
        peakResidentBytes(true);
        try {
            benchmark::DoNotOptimize(SpatialRoomScan::decode(file).views.size());
            state.SkipWithError("accepted");
        } catch (const DecodingError&) {
        }
        added = std::max(added, peakResidentBytes(false) - before);
    }
    state.counters["fileMiB"] = double(file.size()) / (1 << 20);
    state.counters["peakAddedMiB"] = double(added) / (1 << 20);
}
BENCHMARK(BM_RoomScanRefuseTinyValues)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
