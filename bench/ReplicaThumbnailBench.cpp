// Thumbnails from the verified copies on a backup drive: a generated 12 MP
// JPEG and a 12 MP grid HEIC are backed up into a hub by the backup driver,
// then made into thumbnails at 256 (quality 70) and 1600 (quality 85) by the
// replica thumbnailer, with the cache emptied before each round. Beside it
// the floor: libvips' own command-line thumbnailer over the same files at
// the same sizes and qualities (one process per size), plus the one SHA-256
// pass over each file that a verified read cannot skip. "vs_floor" is the
// floor's time over ours: 1 means as fast; the target is at least 0.8.
// Both run on one libvips thread. Also reported: a movie's frame and a
// cache hit.

#include "BenchSupport.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/ReplicaThumbnailer.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "Platform/Files/FolderBookmarks.h"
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
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 4032;
constexpr int kHeight = 3024;

// Members initialise in declaration order, so base and library must stay ahead of the three paths
// built from them. The hub and thumbnailer stay null until the constructor has put a backup on
// disk for them to open.
struct ReplicaBench {
    fs::path base = bench::freshFolder("pelorin-bench-replica-thumbnails");
    fs::path library = base / "photos";
    fs::path jpeg = library / "2023-07" / "IMG_0001.JPG";
    fs::path heic = library / "2023-07" / "IMG_0002.HEIC";
    fs::path movie = library / "2023-07" / "MOV_0003.MOV";
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    FolderBookmarks folders{"/"};
    std::unique_ptr<StorageHub> hub;
    std::unique_ptr<ReplicaThumbnailer> thumbnailer;
    std::vector<AssetRecord> stills;
    AssetRecord video;

    // Works in strict order: write the three source files, run the backup driver over them, open
    // the hub the driver filled, then sort its records into stills and the video.
    ReplicaBench() {
        if (vips_init("pelorin-bench") != 0) throw std::runtime_error("libvips did not start");
        fs::create_directories(jpeg.parent_path());
        {
            // libvips reads this buffer in place instead of copying it, so rgb has to outlive
            // image. It holds 4032 × 3024 × 3 = 36,578,304 bytes, and the enclosing block frees it
            // before the movie is made.
            std::vector<std::uint8_t> rgb = bench::grainyPhoto(31, kWidth, kHeight);
            VipsImage* image = vips_image_new_from_memory(rgb.data(), rgb.size(), kWidth, kHeight, 3, VIPS_FORMAT_UCHAR);
            if (!image || vips_jpegsave(image, jpeg.c_str(), "Q", 90, nullptr) != 0)
                throw std::runtime_error("JPEG encoding failed");
            g_object_unref(image);
            const auto bytes = makeGridHeic(bench::grainyPhoto(32, kWidth, kHeight), kWidth, kHeight,
                                            bench::phoneGridLayout());
            // The unnamed stream closes at the end of this statement, so the HEIC is flushed to
            // disk before the backup driver reads it.
            std::ofstream(heic, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        GeneratedVideo::write(files, identifiers, 33, movie, 1920, 1080, 1, 10);
        fs::create_directories(base / "drive");
        // The hub folder is opened below only after the driver has exited with 0, so its catalog
        // already lists the backed-up items.
        if (bench::runQuietly({PELORIN_BACKUP_DRIVER, "--library", library.string(), "--destination",
                        (base / "drive").string(), "--hub", (base / "hub").string(), "--name", "Bench"}) != 0)
            throw std::runtime_error("the backup of the bench photos failed");
        hub = std::make_unique<StorageHub>(base / "hub", ArchiveRoot::Access{files, identifiers, folders});
        thumbnailer = std::make_unique<ReplicaThumbnailer>(*hub);
        for (const AssetRecord& item : hub->catalogHandle()->allAssets(true)) {
            if (item.kind == MediaKind::video)
                video = item;
            else
                stills.push_back(item);
        }
        // The fixed "thumbnails" count of 4 rests on exactly two stills at two sizes each. An
        // empty video id means the loop met no movie.
        if (stills.size() != 2 || video.id.empty()) throw std::runtime_error("the bench library holds three items");
    }
    // Teardown runs against construction: the thumbnailer was built on the hub, and the hub lives
    // in a folder under base, so the files go last.
    ~ReplicaBench() {
        thumbnailer.reset();
        hub.reset();
        fs::remove_all(base);
    }

    // Deletes the whole folder of each size, for the movie's frame as well as the stills. A folder
    // that does not exist yet is no error for remove_all, so this also works before the first
    // thumbnail.
    void emptyCache() {
        for (const char* size : {"256", "1600"}) fs::remove_all(hub->thumbnailsDirectory() / size);
    }
};

// Built on the first call and shared by all four benchmarks. Each one calls this ahead of its
// timing loop, so the backup is never part of a measurement.
ReplicaBench& replicaBench() {
    static ReplicaBench bench;
    return bench;
}

// Two settings are needed: the environment variable reaches the vipsthumbnail processes started
// through the shell, while vips_concurrency_set limits libvips inside this process.
void oneLibvipsThread() {
    setenv("VIPS_CONCURRENCY", "1", 1);
    vips_concurrency_set(1);
}

// Mean seconds per floor iteration, handed from BM_VipsthumbnailFloor to BM_ReplicaThumbnail. It
// stays 0 if the floor did not run, for example when filtered out, so the floor must be registered
// first.
std::atomic<double> floorSeconds{0};

void BM_VipsthumbnailFloor(benchmark::State& state) {
    ReplicaBench& b = replicaBench();
    oneLibvipsThread();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path out = bench::freshFolder("pelorin-bench-vipsthumbnail-floor");
        state.ResumeTiming();
        // A separate clock is kept because the ratio needs the elapsed seconds inside the program.
        // It starts after timing resumes, which leaves the folder setup out of both measurements.
        const auto began = std::chrono::steady_clock::now();
        for (const fs::path& file : {b.jpeg, b.heic}) benchmark::DoNotOptimize(crypto::sha256HexOfFile(file));
        bool ok = true;
        // The first pass runs vipsthumbnail -s 256 -o '<out>/%s-256.jpg[Q=70]' on both files. The
        // tool replaces %s with the input's base name, giving IMG_0001-256.jpg, and the quotes
        // keep the shell from interpreting the brackets.
        for (const auto& [size, quality] : {std::pair{"256", "70"}, std::pair{"1600", "85"}}) {
            const std::string command = std::string("vipsthumbnail -s ") + size + " -o '" + out.string() + "/%s-" +
                                        size + ".jpg[Q=" + quality + "]' '" + b.jpeg.string() + "' '" +
                                        b.heic.string() + "'";
            ok = ok && std::system(command.c_str()) == 0;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(out);
        if (!ok) {
            state.SkipWithError("vipsthumbnail failed (is libvips-tools installed?)");
            break;
        }
        state.ResumeTiming();
    }
    // The max keeps the divisor at 1 or more. Five iterations taking 10 s in total store 2.
    floorSeconds = seconds / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["thumbnails"] = 4;
}
BENCHMARK(BM_VipsthumbnailFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplicaThumbnail(benchmark::State& state) {
    ReplicaBench& b = replicaBench();
    oneLibvipsThread();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Without this, every iteration after the first would find its thumbnails in the cache and
        // time lookups instead of decoding.
        b.emptyCache();
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        for (const AssetRecord& item : b.stills)
            for (const ThumbnailSize size : {ThumbnailSize::small, ThumbnailSize::large})
                benchmark::DoNotOptimize(b.thumbnailer->thumbnail(item, size));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    state.counters["thumbnails"] = 4;
    const double ours = seconds / static_cast<double>(std::max<int64_t>(1, state.iterations()));
    // With a floor of 2.0 s and 2.5 s here, vs_floor is 0.8. The counter is left out when no floor
    // was measured.
    if (floorSeconds > 0 && ours > 0) state.counters["vs_floor"] = floorSeconds / ours;
}
BENCHMARK(BM_ReplicaThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplicaThumbnailVideoFrame(benchmark::State& state) {
    ReplicaBench& b = replicaBench();
    for (auto _ : state) {
        state.PauseTiming();
        b.emptyCache();
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.thumbnailer->thumbnail(b.video, ThumbnailSize::large));
    }
}
BENCHMARK(BM_ReplicaThumbnailVideoFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReplicaThumbnailCacheHit(benchmark::State& state) {
    ReplicaBench& b = replicaBench();
    // Fills the cache before timing starts. The benchmarks above empty it, so otherwise the first
    // timed call could be a miss.
    b.thumbnailer->thumbnail(b.stills.front(), ThumbnailSize::small);
    for (auto _ : state) benchmark::DoNotOptimize(b.thumbnailer->thumbnail(b.stills.front(), ThumbnailSize::small));
}
BENCHMARK(BM_ReplicaThumbnailCacheHit)->Unit(benchmark::kMicrosecond);

} // namespace
