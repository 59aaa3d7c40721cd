// The sample library served over loopback TLS 1.3 (BM_SampleServed): one
// round asks for an asset page, a search, the albums and a cached 1600-pixel
// thumbnail on one kept-alive connection. The floor (BM_SampleServedFloor)
// is nginx sending exactly the same four bodies as static files with the same
// certificate; `floor_ratio` = floor time / our time, target at least 0.5.
// BM_SampleFirstJpeg and BM_SampleFirstMovie report what a first request for
// an uncached item costs: drawing and publishing one 1600-pixel JPEG, and one
// 8-second 1280 × 720 movie.

#include "BenchSupport.h"
#include "TlsFloorServer.h"

#include "PelorinCore/Sample/SampleLibrary.h"
#include "PelorinMedia/Generated/SampleMediaCache.h"
#include "PelorinServer/Http/HttpServer.h"
#include "PelorinServer/Http/PinnedClient.h"
#include "PelorinServer/Identity/ServerIdentity.h"
#include "PelorinServer/Routes/SampleLibraryService.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr int kRoundsPerIteration = 20;

struct SampleServedTarget {
    std::string path;      ///< asked of our server
    std::string fileName;  ///< the same bytes on the floor server
};

const std::vector<SampleServedTarget>& sampleTargets() {
    static const std::vector<SampleServedTarget> targets{{"/v1/assets", "assets.json"},
                                                         {"/v1/search?q=beach", "search.json"},
                                                         {"/v1/albums", "albums.json"},
                                                         {"/v1/assets/SAMPLE-0001/thumb/1600", "thumb.jpg"}};
    return targets;
}

double sampleSeconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct SampleServedBench {
    fs::path base = bench::freshFolder("pelorin-bench-sample");
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    SampleLibrary library{Date(1780000000)};
    SampleMediaCache cache{files, identifiers, base / "cache"};
    SampleLibraryService service{library, cache, files};
    ServerIdentity identity = ServerIdentity::generate("Pelorin Photos sample bench", Date::now(clock));
    std::unique_ptr<HttpServer> server;
    uint16_t port = 0;
    std::unique_ptr<bench::TlsFloorServer> floor;
    double floorSeconds = 0;   ///< one iteration from the floor server, best of its runs
    double servedSeconds = 0;  ///< one iteration from our server, best of its runs (repetitions too, as the floor)

    SampleServedBench() {
        HttpServerOptions options;
        options.host = "127.0.0.1";
        server = std::make_unique<HttpServer>(
            options, identity.makeTlsContext(), [this](const HttpRequest& r) { return service.handle(r); }, clock,
            [this](const HttpRequest& r) { return service.keptResponse(r); });
        port = server->start();
        // The floor serves what our server answered, byte for byte; asking
        // once also fills the thumbnail cache.
        fs::create_directories(base / "www");
        PinnedClient client("127.0.0.1", port, identity.pin());
        for (const auto& target : sampleTargets()) {
            const auto response = client.request("GET", target.path);
            if (response.status != 200) throw std::runtime_error("the sample server refused " + target.path);
            std::ofstream(base / "www" / target.fileName, std::ios::binary) << response.body;
        }
        floor = std::make_unique<bench::TlsFloorServer>(identity, base, base / "www", "/thumb.jpg");
    }

    ~SampleServedBench() {
        floor.reset();
        server->stop();
        fs::remove_all(base);
    }
};

SampleServedBench& sampleServedBench() {
    static SampleServedBench bench;
    return bench;
}

int64_t sampleRound(PinnedClient& client, bool floor) {
    int64_t bytes = 0;
    for (const auto& target : sampleTargets()) {
        const auto response = client.request("GET", floor ? "/" + target.fileName : target.path);
        if (response.status != 200) throw std::runtime_error("unexpected status " + std::to_string(response.status));
        bytes += static_cast<int64_t>(response.body.size());
    }
    return bytes;
}

void BM_SampleServedFloor(benchmark::State& state) {
    SampleServedBench& bench = sampleServedBench();
    PinnedClient client("127.0.0.1", bench.floor->port(), bench.identity.pin());
    int64_t bytes = 0;
    for (auto _ : state) {
        const double s = sampleSeconds([&] {
            for (int i = 0; i < kRoundsPerIteration; ++i) bytes += sampleRound(client, true);
        });
        bench.floorSeconds = bench.floorSeconds == 0 ? s : std::min(bench.floorSeconds, s);
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(bench.floor->name());
}
BENCHMARK(BM_SampleServedFloor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SampleServed(benchmark::State& state) {
    SampleServedBench& bench = sampleServedBench();
    PinnedClient client("127.0.0.1", bench.port, bench.identity.pin());
    int64_t bytes = 0;
    for (auto _ : state) {
        const double s = sampleSeconds([&] {
            for (int i = 0; i < kRoundsPerIteration; ++i) bytes += sampleRound(client, false);
        });
        bench.servedSeconds = bench.servedSeconds == 0 ? s : std::min(bench.servedSeconds, s);
    }
    const double best = bench.servedSeconds;
    state.SetBytesProcessed(bytes);
    state.counters["round_ms"] = best * 1000 / kRoundsPerIteration;
    // Where a round's time goes, one request of each kind.
    for (const auto& target : sampleTargets()) {
        const double s = sampleSeconds([&] { client.request("GET", target.path); });
        state.counters[target.fileName + "_ms"] = s * 1000;
    }
    if (bench.floorSeconds > 0) state.counters["floor_ratio"] = bench.floorSeconds / best;
    state.SetLabel("floor: " + bench.floor->name());
}
BENCHMARK(BM_SampleServed)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A first request's production, each iteration into an empty cache.
void sampleFirstProduction(benchmark::State& state, const SampleLibrary::Media& media) {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    const fs::path base = bench::freshFolder("pelorin-bench-sample-first");
    int n = 0;
    for (auto _ : state) {
        SampleMediaCache cache(files, identifiers, base / std::to_string(n++));
        benchmark::DoNotOptimize(cache.file(media));
    }
    fs::remove_all(base);
}

void BM_SampleFirstJpeg(benchmark::State& state) {
    const SampleLibrary library(Date(1780000000));
    sampleFirstProduction(state, library.media(*library.record("SAMPLE-0001"),
                                               SampleLibrary::Media::Kind::image(1600)));
}
BENCHMARK(BM_SampleFirstJpeg)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_SampleFirstMovie(benchmark::State& state) {
    const SampleLibrary library(Date(1780000000));
    sampleFirstProduction(state, library.media(*library.record("SAMPLE-0005"), SampleLibrary::Media::Kind::video()));
}
BENCHMARK(BM_SampleFirstMovie)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
