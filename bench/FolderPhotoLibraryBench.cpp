// Scanning a folder library of 10,000 small JPEGs: the first scan reads every
// file's metadata; a rescan of an unchanged library must only compare sizes,
// times and inodes.

#include "FolderPhotoLibrary/FolderPhotoLibrary.h"
#include "Platform/IdentifierSource.h"
#include "Platform/WallClock.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kItems = 10000;

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A temporary library of kItems JPEGs in 100 folders, each with its own date.
class BenchLibrary {
public:
    BenchLibrary() {
        char pattern[] = "/tmp/pelorin-bench-library-XXXXXX";
        root_ = ::mkdtemp(pattern);
        const fs::path templ = root_ / "template.jpg";
        fs::copy_file(fs::path(PELORIN_TEST_DATA_DIR) / "folderlib/tiny.jpg", templ);
        {
            auto image = Exiv2::ImageFactory::open(templ.string());
            image->readMetadata();
            image->exifData()["Exif.Photo.DateTimeOriginal"] = "2020:01:01 00:00:00";
            image->writeMetadata();
        }
        const std::string bytes = readAll(templ);
        fs::remove(templ);
        const auto at = bytes.find("2020:01:01 00:00:00");
        for (int i = 0; i < kItems; ++i) {
            const fs::path dir = root_ / ("folder-" + std::to_string(i / 100));
            fs::create_directories(dir);
            std::string copy = bytes;
            char date[64];
            std::snprintf(date, sizeof date, "2020:%02d:%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
            copy.replace(at, 19, date, 19);
            char name[64];
            std::snprintf(name, sizeof name, "IMG_%05d.JPG", i);
            std::ofstream(dir / name, std::ios::binary) << copy;
        }
    }
    ~BenchLibrary() { fs::remove_all(root_); }
    const fs::path& root() const { return root_; }
    void forgetIndex() { fs::remove_all(root_ / pelorin::FolderPhotoLibrary::stateFolderName); }

    pelorin::SystemWallClock clock;
    pelorin::RandomIdentifierSource identifiers;

private:
    fs::path root_;
};

BenchLibrary& library() {
    static BenchLibrary lib;
    return lib;
}

void BM_LibraryFirstScan(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        state.PauseTiming();
        lib.forgetIndex();
        state.ResumeTiming();
        pelorin::FolderPhotoLibrary scanned(lib.root(), lib.clock, lib.identifiers);
        benchmark::DoNotOptimize(&scanned);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryFirstScan)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LibraryRescanUnchanged(benchmark::State& state) {
    auto& lib = library();
    lib.forgetIndex();
    pelorin::FolderPhotoLibrary open(lib.root(), lib.clock, lib.identifiers);
    for (auto _ : state) open.rescan();
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryRescanUnchanged)->Unit(benchmark::kMillisecond);

/// Opening the library again in a new process: load the index, then rescan.
void BM_LibraryReopenUnchanged(benchmark::State& state) {
    auto& lib = library();
    lib.forgetIndex();
    { pelorin::FolderPhotoLibrary first(lib.root(), lib.clock, lib.identifiers); }
    for (auto _ : state) {
        pelorin::FolderPhotoLibrary again(lib.root(), lib.clock, lib.identifiers);
        benchmark::DoNotOptimize(&again);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_LibraryReopenUnchanged)->Unit(benchmark::kMillisecond);

} // namespace
