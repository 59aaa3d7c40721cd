// Catalog throughput and page costs over a library of 200,000 items. The
// large catalog is built once per process and shared by the read benchmarks.

#include "PelorinCatalog/Catalog.h"
#include "PelorinCore/JSONCoding.h"
#include "Platform/IdentifierSource.h"

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

using namespace pelorin;

constexpr int libraryItems = 200000;
constexpr double firstDate = 1262304000.0;  // 2010-01-01

const std::array<const char*, 48> words{
    "beach",  "bear",    "bell",    "berry",  "forest", "river",  "city",    "night",  "sunset", "mountain",
    "lake",   "harbour", "street",  "garden", "market", "bridge", "castle",  "tower",  "snow",   "winter",
    "summer", "autumn",  "spring",  "family", "friend", "party",  "dinner",  "coffee", "train",  "station",
    "island", "boat",    "sea",     "rain",   "cloud",  "field",  "flower",  "dog",    "cat",    "horse",
    "road",   "trip",    "museum",  "church", "park",   "school", "concert", "wedding"};

AssetRecord makeRecord(int index, std::mt19937& random) {
    char id[32];
    std::snprintf(id, sizeof id, "asset-%07d", index);
    AssetRecord r;
    r.id = id;
    r.kind = index % 10 == 0 ? MediaKind::video : MediaKind::photo;
    r.creationDate = Date(firstDate + index * 600.0);
    r.modificationDate = r.creationDate;
    r.pixelWidth = 4032;
    r.pixelHeight = 3024;
    r.isFavorite = index % 17 == 0;
    r.isHidden = index % 211 == 0;
    r.title = std::string(words[random() % words.size()]) + " " + words[random() % words.size()];
    r.keywords = {words[random() % words.size()], words[random() % words.size()]};
    r.placeName = std::string("Place ") + std::to_string(random() % 300);
    r.albums = {std::string("Album ") + std::to_string(index % 40)};
    if (index % 3 == 0) r.people = {std::string("Person ") + std::to_string(random() % 25)};
    ResourceFile f;
    f.originalFilename = std::string("IMG_") + std::to_string(index) + ".HEIC";
    f.uti = "public.heic";
    f.relativePath = std::string("2024/") + std::to_string(index % 12 + 1) + "/" + f.originalFilename;
    f.byteSize = 2000000 + index;
    f.sha256 = std::string(64, "0123456789abcdef"[index % 16]);
    f.photoKitResourceType = 1;
    r.resources.push_back(f);
    return r;
}

/// A scratch folder removed when the process ends. Held by a never-destroyed
/// pointer so that the exit handler still finds it.
const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelorin-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        auto* path = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*folder, ec);
        });
        return path;
    }();
    return *folder;
}

Catalog& library() {
    static std::unique_ptr<Catalog> catalog = [] {
        auto c = std::make_unique<Catalog>(scratchFolder() / "library.sqlite");
        std::mt19937 random(42);
        std::vector<AssetRecord> batch;
        for (int i = 0; i < libraryItems; ++i) {
            batch.push_back(makeRecord(i, random));
            if (batch.size() == 5000) {
                c->upsert(batch);
                batch.clear();
            }
        }
        c->upsert(batch);
        return c;
    }();
    return *catalog;
}

void BM_UpsertAssets(benchmark::State& state) {
    const int batchSize = static_cast<int>(state.range(0));
    Catalog catalog(scratchFolder() / ("upsert-" + std::to_string(batchSize) + ".sqlite"));
    std::mt19937 random(1);
    int next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<AssetRecord> batch;
        for (int i = 0; i < batchSize; ++i) batch.push_back(makeRecord(next++, random));
        state.ResumeTiming();
        catalog.upsert(batch);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * batchSize);
}
BENCHMARK(BM_UpsertAssets)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PageFirst(benchmark::State& state) {
    Catalog& catalog = library();
    for (auto _ : state) {
        auto page = catalog.page({}, std::nullopt, 100);
        if (page.items.size() != 100 || !page.nextCursor) state.SkipWithError("wrong first page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageFirst)->Unit(benchmark::kMicrosecond);

void BM_PageDeep(benchmark::State& state) {
    Catalog& catalog = library();
    // The cursor just past item 100, so the page holds the 100 oldest items.
    char date[64];
    const auto end = std::to_chars(date, date + sizeof date, firstDate + 100 * 600.0).ptr;
    const std::string cursor = std::string(date, end) + "|asset-0000100";
    for (auto _ : state) {
        auto page = catalog.page({}, cursor, 100);
        if (page.items.size() < 99 || page.nextCursor) state.SkipWithError("wrong deep page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_PageDeep)->Unit(benchmark::kMicrosecond);

void BM_KeywordSearch(benchmark::State& state) {
    Catalog& catalog = library();
    for (auto _ : state) {
        auto page = catalog.keywordPage("be", std::nullopt, 100);
        if (page.items.size() != 100) state.SkipWithError("wrong search page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_KeywordSearch)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

/// The cost of storing one more receipt of a running chunk of `range(0)`
/// members: one journal row is written whatever the size, while the stored
/// manifest is still read and compared whole on every save.
void BM_ChunkReceiptSave(benchmark::State& state) {
    const int members = static_cast<int>(state.range(0));
    std::mt19937 random(3);
    std::vector<AssetRecord> assets;
    const auto metadata = JSONDecoder::pelorin().decode<MetadataValue>("{\"Orientation\": 1}");
    for (int i = 0; i < members; ++i) {
        auto r = makeRecord(i, random);
        r.photoKitMetadata = metadata;
        r.resources[0].embeddedMetadata = metadata;
        assets.push_back(std::move(r));
    }
    Catalog catalog(scratchFolder() / ("receipts-" + std::to_string(members) + ".sqlite"));
    RandomIdentifierSource ids;
    BackupChunk chunk(UUID::newFrom(ids), UUID::newFrom(ids), "Month", BackupSelection::all(), assets, Date(1000), ids);
    catalog.saveChunk(chunk);
    chunk.begin();
    catalog.saveChunk(chunk);
    size_t next = 0;
    for (auto _ : state) {
        chunk.recordVerified(assets[next++ % assets.size()]);
        catalog.saveChunk(chunk);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ChunkReceiptSave)->Arg(100)->Arg(3000)->Unit(benchmark::kMillisecond);

} // namespace
