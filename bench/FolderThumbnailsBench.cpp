// Small thumbnails of 200 12 MP JPEGs made by the folder library's
// thumbnailer on one thread (shrink-on-load, turned upright, JPEG at quality
// 70, linked into the cache), beside libvips' own command-line thumbnailer
// on the same files with the same size and quality, also on one thread
// (`vipsthumbnail -s 256`, from libvips-tools). "vs_vipsthumbnail" is the
// tool's time over ours: 1 means as fast. The same for 20 12 MP HEIC photos
// in a phone's 512-pixel tile grid, and small thumbnails of 10 phone videos
// (1080p, 3 s), which have no tool to compare with: their figure is the time
// a movie takes ("ms_per_item"). The media are generated once into the
// benchmark cache folder and kept.
//
// BM_GridThumbnailCold: what the photo grid waits for on a cold cache: 200
// 12 MP JPEGs and 50 12 MP HEICs through the folder library's thumbnail
// provider and the cell's own decode of the thumbnail file, on two threads,
// against `vipsthumbnail -s 256` on the same files as two processes of one
// thread each, timed in the same run. "ratio" is the tool's time over ours.
// Target: at least 0.8.

#include "BenchSupport.h"

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <QImage>
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

/// One generated set of media of one kind.
struct MediaSet {
    const char* folder;   ///< in the benchmark cache
    const char* prefix;   ///< of the file names
    const char* extension;
    int count;
    bool movie;
};

constexpr MediaSet kJpegs{"thumbnail-photos-v1", "IMG_", ".JPG", 200, false};
constexpr MediaSet kHeics{"thumbnail-heics-v1", "IMG_", ".HEIC", 20, false};
constexpr MediaSet kMovies{"thumbnail-movies-v1", "IMG_", ".MOV", 10, true};
constexpr MediaSet kGridHeics{"thumbnail-heics-grid-v1", "IMG_", ".HEIC", 50, false};

std::string mediaName(const MediaSet& set, int index) {
    return set.prefix + std::to_string(2000 + index) + set.extension;
}

/// A smooth picture with grain, so the files weigh what a phone's do.
std::vector<std::uint8_t> grainy(int index) {
    std::vector<std::uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    std::uint64_t state = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(index + 1);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            const size_t p = (static_cast<size_t>(y) * kWidth + x) * 3;
            rgb[p] = static_cast<std::uint8_t>((x * 255 / kWidth + index * 7 + (state & 7)) & 0xFF);
            rgb[p + 1] = static_cast<std::uint8_t>((y * 255 / kHeight + ((state >> 8) & 7)) & 0xFF);
            rgb[p + 2] = static_cast<std::uint8_t>(((x + y) * 255 / (kWidth + kHeight) + ((state >> 16) & 7)) & 0xFF);
        }
    return rgb;
}

void writeMedium(const MediaSet& set, int index, const fs::path& file) {
    if (set.movie) {
        PosixFileSystem files;
        RandomIdentifierSource identifiers;
        GeneratedVideo::write(files, identifiers, index, file, 1920, 1080, 3, 30);
        return;
    }
    const std::vector<std::uint8_t> rgb = grainy(index);
    if (std::string(set.extension) == ".HEIC") {
        const std::vector<std::uint8_t> bytes = makeGridHeic(rgb, kWidth, kHeight, bench::phoneGridLayout());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return;
    }
    VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("no image");
    const int failed = vips_jpegsave(image, file.c_str(), "Q", 90, nullptr);
    g_object_unref(image);
    if (failed) throw std::runtime_error("JPEG encoding failed");
}

/// The set's folder, generated on first use.
fs::path media(const MediaSet& set) {
    const fs::path f = fs::path(PELORIN_BENCH_CACHE_DIR) / set.folder;
    if (fs::exists(f / ".complete")) return f;
    if (vips_init("pelorin-bench") != 0) throw std::runtime_error("libvips did not start");
    fs::remove_all(f);
    fs::create_directories(f / "Library");
    for (int i = 0; i < set.count; ++i) writeMedium(set, i, f / "Library" / mediaName(set, i));
    std::ofstream(f / ".complete") << "generated\n";
    return f;
}

std::mutex toolSecondsMutex;
std::map<std::string, double> toolSeconds; // by set folder

void runVipsThumbnailTool(benchmark::State& state, const MediaSet& set) {
    const fs::path source = media(set);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = bench::freshFolder("pelorin-bench-vipsthumbnail");
        std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 256 -o '" + out.string() + "/%s.jpg[Q=70]'";
        for (int i = 0; i < set.count; ++i) command += " '" + (source / "Library" / mediaName(set, i)).string() + "'";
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
    {
        std::lock_guard lock(toolSecondsMutex);
        toolSeconds[set.folder] = seconds / static_cast<double>(state.iterations());
    }
    state.counters["items"] = set.count;
}

void runFolderThumbnails(benchmark::State& state, const MediaSet& set) {
    const fs::path source = media(set);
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
        for (int i = 0; i < set.count; ++i)
            fs::create_hard_link(source / "Library" / mediaName(set, i), root / "Library" / mediaName(set, i));
        Thumbnailer thumbnailer(LibraryLayout(root), files, identifiers);
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        for (int i = 0; i < set.count; ++i) {
            AssetRecord record;
            record.id = "B" + std::to_string(i) + "/L0/001";
            record.kind = set.movie ? MediaKind::video : MediaKind::photo;
            ResourceFile file;
            file.role = ResourceRole::original;
            file.originalFilename = mediaName(set, i);
            file.relativePath = "Library/" + mediaName(set, i);
            record.resources.push_back(file);
            benchmark::DoNotOptimize(thumbnailer.thumbnail(record, ThumbnailSize::small));
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    const double perRun = seconds / static_cast<double>(state.iterations());
    state.counters["items"] = set.count;
    state.counters["ms_per_item"] = perRun * 1000 / set.count;
    std::lock_guard lock(toolSecondsMutex);
    if (const auto tool = toolSeconds.find(set.folder); tool != toolSeconds.end() && tool->second > 0)
        state.counters["vs_vipsthumbnail"] = tool->second / perRun;
}

constexpr int kGridThreads = 2;

/// One file of the cold grid set.
struct ColdFile {
    const MediaSet* set;
    int index;
    fs::path source() const { return media(*set) / "Library" / mediaName(*set, index); }
    std::string name() const { return std::string(set->folder) + "-" + mediaName(*set, index); }
};

std::vector<ColdFile> coldFiles() {
    std::vector<ColdFile> files;
    for (int i = 0; i < kJpegs.count; ++i) files.push_back({&kJpegs, i});
    for (int i = 0; i < kGridHeics.count; ++i) files.push_back({&kGridHeics, i});
    return files;
}

/// The tool on `files`, dealt out to `kGridThreads` processes of one thread each.
double toolSecondsOn(const std::vector<ColdFile>& files) {
    const fs::path out = bench::freshFolder("pelorin-bench-grid-vipsthumbnail");
    std::string script;
    for (int t = 0; t < kGridThreads; ++t) {
        std::string command = "VIPS_CONCURRENCY=1 vipsthumbnail -s 256 -o '" + out.string() + "/%s.jpg[Q=70]'";
        for (std::size_t i = static_cast<std::size_t>(t); i < files.size(); i += kGridThreads)
            command += " '" + files[i].source().string() + "'";
        script += command + " & p" + std::to_string(t) + "=$!; ";
    }
    for (int t = 0; t < kGridThreads; ++t) script += (t ? " && " : "") + std::string("wait $p") + std::to_string(t);
    const auto began = std::chrono::steady_clock::now();
    const int status = std::system(script.c_str());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    fs::remove_all(out);
    if (status != 0) throw std::runtime_error("vipsthumbnail failed (is libvips-tools installed?)");
    return seconds;
}

void BM_GridThumbnailCold(benchmark::State& state) {
    const std::vector<ColdFile> files = coldFiles(); // generated before any timing
    setenv("VIPS_CONCURRENCY", "1", 1);
    vips_concurrency_set(1);
    PosixFileSystem fileSystem;
    RandomIdentifierSource identifiers;
    double ours = 0;
    double tool = 0;
    std::atomic<int> decoded{0};
    for (auto _ : state) {
        const fs::path root = bench::freshFolder("pelorin-bench-grid-thumbnails");
        fs::create_directories(root / "Library");
        for (const ColdFile& file : files) fs::create_hard_link(file.source(), root / "Library" / file.name());
        Thumbnailer thumbnailer(LibraryLayout(root), fileSystem, identifiers);
        decoded = 0;
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < kGridThreads; ++t)
            workers.emplace_back([&, t] {
                for (std::size_t i = static_cast<std::size_t>(t); i < files.size(); i += kGridThreads) {
                    AssetRecord record;
                    record.id = "G" + std::to_string(i) + "/L0/001";
                    record.kind = MediaKind::photo;
                    ResourceFile original;
                    original.role = ResourceRole::original;
                    original.originalFilename = files[i].name();
                    original.relativePath = "Library/" + files[i].name();
                    record.resources.push_back(original);
                    // The provider makes the cached file; the cell decodes it.
                    const fs::path thumbnail = thumbnailer.thumbnail(record, ThumbnailSize::small);
                    QImage picture;
                    if (picture.load(QString::fromStdString(thumbnail.string()))) ++decoded;
                }
            });
        for (std::thread& worker : workers) worker.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ours += seconds;
        fs::remove_all(root);
        tool += toolSecondsOn(files); // the floor, in the same run
        state.SetIterationTime(seconds);
    }
    if (decoded != static_cast<int>(files.size())) state.SkipWithError("a thumbnail could not be made or decoded");
    state.counters["items"] = static_cast<double>(files.size());
    state.counters["ratio"] = ours > 0 ? tool / ours : 0;
}
BENCHMARK(BM_GridThumbnailCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_VipsThumbnailTool(benchmark::State& state) { runVipsThumbnailTool(state, kJpegs); }
BENCHMARK(BM_VipsThumbnailTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FolderThumbnails(benchmark::State& state) { runFolderThumbnails(state, kJpegs); }
BENCHMARK(BM_FolderThumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_VipsThumbnailToolHeic(benchmark::State& state) { runVipsThumbnailTool(state, kHeics); }
BENCHMARK(BM_VipsThumbnailToolHeic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FolderThumbnailsHeic(benchmark::State& state) { runFolderThumbnails(state, kHeics); }
BENCHMARK(BM_FolderThumbnailsHeic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FolderThumbnailsVideo(benchmark::State& state) { runFolderThumbnails(state, kMovies); }
BENCHMARK(BM_FolderThumbnailsVideo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

} // namespace
