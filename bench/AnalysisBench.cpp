// The on-device analysis of 500 items through the engine (selection, pool,
// place look-ups, catalog writes, sidecars, events) against a floor that
// runs the same backends on the same cached 1600-pixel thumbnails with the
// same number of threads, without catalog or sidecars: read the file,
// decode, text/labels/faces, hash, place name. "vs_floor" is the floor's
// time over the engine's (target: at least 0.8). Each stage's time is
// reported per item, summed over the threads, from the engine's run.
//
// The thumbnails (generated 1600 × 1200 scenes, every tenth with a caption)
// are made once into the benchmark cache folder; every run starts from a
// fresh catalog.

#include "BenchSupport.h"

#include "PelorinCatalog/Analysis/AnalysisEngine.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCore/Media/ThumbnailProvider.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Thumbnails/Thumbnailer.h"
#include "PelorinMedia/Vision/LocalVision.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Geocoding/Gazetteer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pelorin;
namespace fs = std::filesystem;

namespace {

// The cached library isn't keyed by this count: `library()` returns as soon as its marker exists.
// Raising the number therefore needs a new folder name there, or the added items have no
// thumbnails.
constexpr int kItems = 500;
// Shared by the floor's threads, the engine's workers and the wall-time estimate behind "rest_ms";
// the comparison is fair only while all three use the same number.
constexpr int kThreads = 2;
constexpr double kStart = 1'720'000'000;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Nanoseconds spent in each stage, summed over the threads.
struct StageTimes {
    // Atomic because the workers add to the same totals at the same time.
    std::atomic<std::int64_t> thumbnail{0}, decode{0}, vision{0}, hash{0}, place{0};
    void reset() {
        // Walks pointers, since atomics can't be copied into the list. The five stores are
        // separate, so call it only while nothing is being timed.
        for (auto* stage : {&thumbnail, &decode, &vision, &hash, &place}) *stage = 0;
    }
};

// Adds the lifetime of a scope to one stage's total. A wrapper declares it before its `return`, so
// the inner call finishes before the destructor reads the clock; a call that throws is counted
// too.
class Timed {
public:
    explicit Timed(std::atomic<std::int64_t>& into) : into_(into), start_(Clock::now()) {}
    ~Timed() { into_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count(); }

private:
    // The total is borrowed and must outlive the timer.
    std::atomic<std::int64_t>& into_;
    Clock::time_point start_;
};

// Each instance owns its own LocalVision but adds to the shared `StageTimes`, so the totals cover
// every worker the engine makes one for.
class TimedVision final : public VisionAnalyzer {
public:
    explicit TimedVision(StageTimes& times) : times_(times) {}
    std::optional<RasterImage> decode(std::span<const std::uint8_t> encoded) override {
        Timed t(times_.decode);
        return inner_.decode(encoded);
    }
    VisionObservations perform(const RasterImage& image) override {
        Timed t(times_.vision);
        return inner_.perform(image);
    }
    std::optional<std::uint64_t> perceptualHash(const RasterImage& image) override {
        Timed t(times_.hash);
        return inner_.perceptualHash(image);
    }

private:
    StageTimes& times_;
    LocalVision inner_;
};

// Times only the call that yields the path. Whatever the caller then spends reading the file at
// that path isn't in "thumbnail_ms".
class TimedThumbnails final : public ThumbnailProvider {
public:
    TimedThumbnails(ThumbnailProvider& inner, StageTimes& times) : inner_(inner), times_(times) {}
    fs::path thumbnail(const AssetRecord& asset, ThumbnailSize size) override {
        Timed t(times_.thumbnail);
        return inner_.thumbnail(asset, size);
    }

private:
    ThumbnailProvider& inner_;
    StageTimes& times_;
};

class TimedGeocoder final : public ReverseGeocoder {
public:
    TimedGeocoder(std::shared_ptr<ReverseGeocoder> inner, StageTimes& times) : inner_(std::move(inner)), times_(times) {}
    std::vector<Placemark> placemarks(double latitude, double longitude) override {
        Timed t(times_.place);
        return inner_->placemarks(latitude, longitude);
    }

private:
    std::shared_ptr<ReverseGeocoder> inner_;
    StageTimes& times_;
};

/// A few cities and open sea, so the look-ups both hit and miss the cache.
const std::vector<GeoLocation> kPlaces = {
    {48.8566, 2.3522, std::nullopt}, {51.5072, -0.1276, std::nullopt}, {40.4168, -3.7038, std::nullopt},
    {35.6762, 139.6503, std::nullopt}, {-33.8688, 151.2093, std::nullopt}, {30.0, -40.0, std::nullopt},
};

// Depends on the index alone, so `library()` and the benchmark build equal records. The thumbnails
// written for the first are therefore found for the second.
AssetRecord itemRecord(int i) {
    AssetRecord r;
    r.id = "ITEM-" + std::to_string(i) + "/L0/001";
    r.kind = MediaKind::photo;
    r.creationDate = Date(kStart + i * 600.0);
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    // Items 3, 7, 11 and so on have no location, 125 of the 500, and so need no place look-up.
    if (i % 4 != 3) {
        // Seven items in a row share a city, then the next city follows, wrapping after six. Item
        // 45 gives 45 / 7 = 6, back to the first city, and 45 % 7 = 3 moves it 0.009 degrees
        // north, to 48.8656.
        GeoLocation at = kPlaces[static_cast<size_t>(i / 7) % kPlaces.size()];
        at.latitude += (i % 7) * 0.003;
        r.location = at;
    }
    ResourceFile f;
    f.role = ResourceRole::original;
    f.originalFilename = "IMG_" + std::to_string(1000 + i) + ".JPG";
    f.relativePath = "2024/IMG_" + std::to_string(1000 + i) + ".JPG";
    f.byteSize = 1;
    f.sha256 = std::string(64, 'a');
    r.resources.push_back(f);
    return r;
}

/// The folder library in the cache, its large thumbnails made once.
fs::path library() {
    const fs::path root = fs::path(PELORIN_BENCH_CACHE_DIR) / "analysis-library-v2";
    const fs::path thumbnails = root / ".pelorin" / "thumbnails" / "1600";
    // Written after the last thumbnail. A run stopped half-way leaves no marker, so the next call
    // writes all the pictures again.
    const fs::path done = root / "complete";
    if (fs::exists(done)) return root;
    fs::create_directories(thumbnails);
    fs::create_directories(root / "2024");
    for (int i = 0; i < kItems; ++i) {
        std::optional<GeneratedCaption> caption;
        if (i % 10 == 0) caption = GeneratedCaption{"Harbour Lights " + std::to_string(i), "Summer 2024"};
        const auto jpeg = GeneratedPhoto::jpegData(i, 1600, 1200, 0.85, caption);
        if (!jpeg) throw std::runtime_error("no picture");
        // The path comes from `Thumbnailer` itself, so its look-up finds the file. A stream
        // creates no folders, so the folder made above has to be the one this path names.
        std::ofstream(root / Thumbnailer::relativePath(itemRecord(i), ThumbnailSize::large), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
    }
    std::ofstream(done) << "ok";
    return root;
}

/// The floor: the same backends on the same thumbnails, `kThreads` threads
/// taking the next item, nothing stored.
double floorSeconds(const fs::path& root, const std::vector<AssetRecord>& records) {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    Thumbnailer thumbnails(LibraryLayout(root), files, identifiers);
    const std::shared_ptr<Gazetteer> places = Gazetteer::system();
    // Hands out the work: each `next++` gives an index to exactly one thread, and a thread stops
    // at the first index past the end.
    std::atomic<size_t> next{0};
    std::atomic<std::uint64_t> sink{0};
    const auto start = Clock::now();
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // One per thread, as the engine makes its own through `makeVision`; the thumbnailer
            // and the gazetteer are shared.
            LocalVision vision;
            for (size_t i = next++; i < records.size(); i = next++) {
                std::ifstream in(thumbnails.thumbnail(records[i], ThumbnailSize::large), std::ios::binary);
                const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                                      std::istreambuf_iterator<char>()};
                const auto image = vision.decode(bytes);
                if (!image) throw std::runtime_error("undecodable thumbnail");
                const auto seen = vision.perform(*image);
                // Uses every result, so that no stage can be optimised away. A missing hash counts
                // as 0, and the unsigned sum may wrap without harm, as its value is never
                // reported.
                sink += seen.textLines.size() + seen.classifications.size() + vision.perceptualHash(*image).value_or(0);
                if (records[i].location) sink += places->placemarks(records[i].location->latitude,
                                                                     records[i].location->longitude).size();
            }
        });
    // Destroying a jthread joins it. This must come before the sink and the clock are read, or the
    // time would leave out unfinished items.
    threads.clear();
    benchmark::DoNotOptimize(sink.load());
    return secondsSince(start);
}

// Each iteration times the floor, prepares a catalog and then times the engine. Only the engine's
// seconds become the benchmark's own time; the floor appears in the counters.
void BM_AnalysisThroughput(benchmark::State& state) {
    const fs::path root = library();
    std::vector<AssetRecord> records;
    for (int i = 0; i < kItems; ++i) records.push_back(itemRecord(i));
    Gazetteer::system(); // loaded once, outside both timings
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    double floor = 0, engine = 0;
    StageTimes times;
    for (auto _ : state) {
        floor = floorSeconds(root, records);

        // Has to happen before the `Catalog` is opened on this path, so that it starts without an
        // earlier run's rows.
        fs::remove_all(root / ".pelorin" / "catalog-bench");
        auto catalog = std::make_shared<Catalog>(files, root / ".pelorin" / "catalog-bench" / "catalog.sqlite");
        catalog->upsert(records);
        Thumbnailer cached(LibraryLayout(root), files, identifiers);
        TimedThumbnails thumbnails(cached, times);
        // The floor uses the plain backends and adds nothing here, so after this reset the totals
        // belong to the engine alone.
        times.reset();
        // Declared after the thumbnails and catalog it is given, so it is destroyed before them.
        AnalysisEngine analysis(AnalysisEngine::Configuration{
            .layout = LibraryLayout(root),
            .catalog = catalog,
            .thumbnails = thumbnails,
            .files = files,
            .identifiers = identifiers,
            .makeVision = [&times] { return std::make_unique<TimedVision>(times); },
            .geocoder = std::make_shared<TimedGeocoder>(Gazetteer::system(), times),
            .workers = kThreads,
            .onStatus = {},
        });
        // Starts after the records are stored and the engine is built, so neither is part of the
        // measured time.
        const auto start = Clock::now();
        analysis.start();
        analysis.waitUntilIdle();
        engine = secondsSince(start);
        // A run that missed items would look fast, so the count is checked as well as the error.
        // The fallback text serves when the count is wrong but no error was recorded.
        if (analysis.status().analyzed != kItems || analysis.status().lastError)
            state.SkipWithError(analysis.status().lastError.value_or("not every item was analysed").c_str());
        state.SetIterationTime(engine);
    }
    // Nanoseconds to milliseconds per item: 5 s summed over the threads is 5,000 ms, or 10 ms for
    // each of 500 items.
    auto perItem = [&](const std::atomic<std::int64_t>& ns) { return double(ns.load()) / 1e6 / kItems; };
    state.counters["engine_s"] = engine;
    state.counters["floor_s"] = floor;
    // Above 1 the engine is faster than the floor: 8 s against 10 s gives 0.8.
    state.counters["vs_floor"] = floor / engine;
    state.counters["thumbnail_ms"] = perItem(times.thumbnail);
    state.counters["decode_ms"] = perItem(times.decode);
    state.counters["vision_ms"] = perItem(times.vision);
    state.counters["hash_ms"] = perItem(times.hash);
    state.counters["place_ms"] = perItem(times.place);
    // What the engine adds beyond the stages: the run thread's selection,
    // catalog writes, sidecars and events, per item of wall time.
    const double stagesWall =
        double(times.thumbnail + times.decode + times.vision + times.hash) / 1e9 / kThreads + double(times.place) / 1e9;
    // The four worker stages are divided by the thread count, while place time counts in full, as
    // work of one thread. With a 10 s engine run, 18 s of worker stages and 0.2 s of places, 0.8 s
    // remains, or 1.6 ms per item.
    state.counters["rest_ms"] = (engine - stagesWall) * 1e3 / kItems;
}

// One iteration, with the time taken from `SetIterationTime`. The counters are read after the loop
// and the totals are reset inside it, so more iterations would report only the last.
BENCHMARK(BM_AnalysisThroughput)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

} // namespace
