// Small thumbnails of 200 12 MP JPEGs made by the folder library's
// thumbnailer on one thread (shrink-on-load, turned upright, JPEG at quality
// 70, linked into the cache), beside libvips' own command-line thumbnailer
// on the same files with the same size and quality, also on one thread
// (`vipsthumbnail -s 256`, from libvips-tools). "vs_vipsthumbnail" is the
// tool's time over ours: 1 means as fast. The photos are generated once into
// the benchmark cache folder and kept.

#include "BenchSupport.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr int kPhotos = 200;
constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

std::string photoName(int index) { return "IMG_" + std::to_string(2000 + index) + ".JPG"; }

/// The photos, generated on first use: a smooth picture with grain, so the
/// files weigh what a phone's do.
const fs::path& photos() {
    static const fs::path folder = [] {
        const fs::path f = fs::path(PELORIN_BENCH_CACHE_DIR) / "thumbnail-photos-v1";
        if (fs::exists(f / ".complete")) return f;
        if (vips_init("pelorin-bench") != 0) throw std::runtime_error("libvips did not start");
        fs::remove_all(f);
        fs::create_directories(f / "Library");
        std::vector<std::uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
        for (int i = 0; i < kPhotos; ++i) {
            std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    state ^= state << 13;
                    state ^= state >> 7;
                    state ^= state << 17;
                    const size_t p = (static_cast<size_t>(y) * kWidth + x) * 3;
                    rgb[p] = static_cast<std::uint8_t>((x * 255 / kWidth + i * 7 + (state & 7)) & 0xFF);
                    rgb[p + 1] = static_cast<std::uint8_t>((y * 255 / kHeight + ((state >> 8) & 7)) & 0xFF);
                    rgb[p + 2] =
                        static_cast<std::uint8_t>(((x + y) * 255 / (kWidth + kHeight) + ((state >> 16) & 7)) & 0xFF);
                }
            VipsImage* image =
                vips_image_new_from_memory(rgb.data(), rgb.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
            if (!image) throw std::runtime_error("no image");
            const std::string file = (f / "Library" / photoName(i)).string();
            const int failed = vips_jpegsave(image, file.c_str(), "Q", 90, nullptr);
            g_object_unref(image);
            if (failed) throw std::runtime_error("JPEG encoding failed");
        }
        std::ofstream(f / ".complete") << "generated\n";
        return f;
    }();
    return folder;
}

std::atomic<double> toolSeconds{0};

void BM_VipsThumbnailTool(benchmark::State& state) {
    const fs::path& source = photos();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = bench::freshFolder("pelorin-bench-vipsthumbnail");
        std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 256 -o '" + out.string() + "/%s.jpg[Q=70]'";
        for (int i = 0; i < kPhotos; ++i) command += " '" + (source / "Library" / photoName(i)).string() + "'";
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const int status = std::system(command.c_str());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(out);
        if (status != 0) {
            state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
            break;
        }
        state.ResumeTiming();
    }
    toolSeconds = seconds / static_cast<double>(state.iterations());
    state.counters["photos"] = kPhotos;
}
BENCHMARK(BM_VipsThumbnailTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FolderThumbnails(benchmark::State& state) {
    const fs::path& source = photos();
    // One thread, like the tool above.
    setenv("VIPS_CONCURRENCY", "1", 1);
    vips_concurrency_set(1);
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = bench::freshFolder("pelorin-bench-thumbnails");
        fs::create_directories(root / "Library");
        for (int i = 0; i < kPhotos; ++i)
            fs::create_hard_link(source / "Library" / photoName(i), root / "Library" / photoName(i));
        Thumbnailer thumbnailer(LibraryLayout(root), files, identifiers);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < kPhotos; ++i) {
            AssetRecord record;
            record.id = "B" + std::to_string(i) + "/L0/001";
            ResourceFile file;
            file.role = ResourceRole::original;
            file.originalFilename = photoName(i);
            file.relativePath = "Library/" + photoName(i);
            record.resources.push_back(file);
            benchmark::DoNotOptimize(thumbnailer.thumbnail(record, ThumbnailSize::small));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.counters["photos"] = kPhotos;
    if (toolSeconds > 0)
        state.counters["vs_vipsthumbnail"] = toolSeconds / (seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FolderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
