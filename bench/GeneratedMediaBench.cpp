/*
 * Times the media generators: one benchmark encodes a photo in memory, the other writes a whole
 * movie to disk. Both pass a new seed on each iteration, so a run doesn't repeat the same request.
 */
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <filesystem>

// One fixture photo: 1200 × 900 with a two-line caption, drawn and encoded.
static void BM_GeneratedPhotoJpeg1200x900(benchmark::State& state) {
    const pelorin::GeneratedCaption caption{"Lisbon", "12 June 2024"};
    std::int64_t seed = 0;
    for (auto _ : state) benchmark::DoNotOptimize(pelorin::GeneratedPhoto::jpegData(seed++, 1200, 900, 0.82, caption));
}
BENCHMARK(BM_GeneratedPhotoJpeg1200x900)->Unit(benchmark::kMillisecond);

// One fixture movie: 960 × 540, 6 s at 24 frames per second (144 frames).
static void BM_GeneratedVideo960x540x144(benchmark::State& state) {
    // Every iteration writes to this one path, and the file is removed once, after the timed loop.
    const auto path = std::filesystem::temp_directory_path() / "pelorin-bench-generated.mov";
    pelorin::PosixFileSystem files;
    pelorin::RandomIdentifierSource identifiers;
    std::int64_t seed = 0;
    for (auto _ : state) pelorin::GeneratedVideo::write(files, identifiers, seed++, path, 960, 540, 6.0, 24);
    std::filesystem::remove(path);
}
// The count is fixed at three, so the library doesn't choose one itself.
BENCHMARK(BM_GeneratedVideo960x540x144)->Unit(benchmark::kMillisecond)->Iterations(3);
