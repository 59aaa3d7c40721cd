// Recording one receipt must cost the same whatever the chunk's size: compare
// the per-receipt time of a small chunk with that of a 3,000-item month.

#include "PelorinCore/Records/AssetRecord.h"
#include "PelorinCore/Backup/BackupChunk.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Foundation/IdentifierSource.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace pelorin;

AssetRecord planned(int i) {
    AssetRecord a;
    a.id = "item-" + std::to_string(100000 + i);
    a.kind = MediaKind::photo;
    a.creationDate = Date(1709300000.0 + i);
    a.modificationDate = a.creationDate;
    ResourceFile original;
    original.originalFilename = "IMG_" + std::to_string(i) + ".HEIC";
    original.uti = "public.heic";
    original.photoKitResourceType = 1;
    a.resources.push_back(original);
    return a;
}

AssetRecord verified(AssetRecord a) {
    a.photoKitMetadata = MetadataValue::object({{"mediaSubtypes", MetadataValue::integer(0)}});
    for (auto& r : a.resources) {
        r.relativePath = "Library/2024/2024-03-01/" + r.originalFilename;
        r.byteSize = 2'000'000;
        r.sha256 = std::string(64, 'a');
        r.embeddedMetadata = MetadataValue::object({{"Make", MetadataValue::string("Apple")}});
    }
    return a;
}

void BM_RecordVerifiedReceipt(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    std::vector<AssetRecord> assets;
    std::vector<AssetRecord> receipts;
    for (int i = 0; i < members; ++i) {
        assets.push_back(planned(i));
        receipts.push_back(verified(assets.back()));
    }
    const auto march = BackupSelection::days(Date(1709251200), Date(1711843200), Calendar::gregorianUTC(), false);
    RandomIdentifierSource ids;
    BackupChunk chunk(UUID::newFrom(ids), UUID::newFrom(ids), "March", march, assets, Date(1712000000), ids);
    chunk.begin();
    for (const auto& r : receipts) chunk.recordVerified(r);  // a full chunk: later receipts replace
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(&chunk.recordVerified(receipts[i]));
        i = (i + 1) % receipts.size();
    }
}
BENCHMARK(BM_RecordVerifiedReceipt)->Arg(100)->Arg(3000)->Arg(10000);

// A completed month's manifest: its members and receipts written as text, as
// each completion and each plan stores it. BM_ManifestEncode builds the tree
// and writes it (long lists on several threads); BM_ManifestDumpFloor only
// writes the same tree, built beforehand, on one thread. "vs_floor" is the
// floor's time over the encode's.
BackupChunk completedMonth(int members) {
    std::vector<AssetRecord> assets;
    for (int i = 0; i < members; ++i) assets.push_back(planned(i));
    const auto march = BackupSelection::days(Date(1709251200), Date(1711843200), Calendar::gregorianUTC(), false);
    RandomIdentifierSource ids;
    BackupChunk chunk(UUID::newFrom(ids), UUID::newFrom(ids), "March", march, assets, Date(1712000000), ids);
    chunk.begin();
    for (const auto& a : assets) chunk.recordVerified(verified(a));
    return chunk;
}

double manifestFloorSeconds = 0; // per run of the floor, once measured

template <class Body>
double secondsPerRun(benchmark::State& state, Body&& body) {
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
           static_cast<double>(state.iterations());
}

void BM_ManifestDumpFloor(benchmark::State& state) {
    const Json tree = toJson(completedMonth(static_cast<int>(state.range(0))));
    manifestFloorSeconds = secondsPerRun(state, [&] {
        benchmark::DoNotOptimize(tree.dump(2, ' ', false, Json::error_handler_t::strict));
    });
}
BENCHMARK(BM_ManifestDumpFloor)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManifestEncode(benchmark::State& state) {
    const BackupChunk chunk = completedMonth(static_cast<int>(state.range(0)));
    const double seconds = secondsPerRun(state, [&] { benchmark::DoNotOptimize(JSONEncoder::pelorin().encode(chunk)); });
    if (manifestFloorSeconds > 0) state.counters["vs_floor"] = manifestFloorSeconds / seconds;
}
BENCHMARK(BM_ManifestEncode)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
