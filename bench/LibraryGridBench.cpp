// The photo grid's cost of one page deep in a 200,000-item library against
// the first page: the catalog read the worker makes (keyset paging) and the
// month grouping the main thread then adds. Target: a page at item 199,700
// within 1.5x of the first page ("ratio" counter).

#include "BenchSupport.h"

#include "App/Views/Library/MonthGroups.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace {

using namespace pelorin;

constexpr int kGridItems = 200'000;
constexpr int kPage = 300;
constexpr int kDeepAt = 199'700;

pelorin::PosixFileSystem gridFiles;

Catalog& gridLibrary() {
    static std::unique_ptr<Catalog> catalog = [] {
        static const std::filesystem::path folder = bench::freshFolder("pelorin-grid-bench");
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        });
        auto c = std::make_unique<Catalog>(gridFiles, folder / "library.sqlite");
        bench::storeInBatches(*c, kGridItems, [](int i) {
            AssetRecord r;
            char id[32];
            std::snprintf(id, sizeof id, "asset-%07d", i);
            r.id = id;
            r.kind = i % 10 == 0 ? MediaKind::video : MediaKind::photo;
            if (i % 10 == 0) r.duration = 12.5;
            // Newest first from 2024 back, ten minutes apart: about 1,400 months.
            if (i % 997 != 0) r.creationDate = Date(1'704'067'200.0 - i * 600.0);
            r.pixelWidth = 4032;
            r.pixelHeight = 3024;
            r.isFavorite = i % 17 == 0;
            return r;
        });
        return c;
    }();
    return *catalog;
}

/// The cursor after the first `items` items, walked as the grid would.
std::string cursorAfter(Catalog& catalog, int items) {
    std::optional<std::string> cursor;
    int read = 0;
    while (read < items) {
        const int limit = std::min(Catalog::maxPageSize, items - read);
        auto page = catalog.page({}, cursor, limit);
        read += static_cast<int>(page.items.size());
        cursor = page.nextCursor;
        if (!cursor) throw std::runtime_error("the library ended early");
    }
    return *cursor;
}

double pageSeconds(Catalog& catalog, const std::optional<std::string>& cursor, MonthGroups& groups) {
    const auto start = std::chrono::steady_clock::now();
    auto page = catalog.page({}, cursor, kPage);
    groups.clear();
    groups.append(page.items, 0);
    benchmark::DoNotOptimize(groups.groups().data());
    const auto end = std::chrono::steady_clock::now();
    if (page.items.size() != static_cast<std::size_t>(kPage)) throw std::runtime_error("short page");
    return std::chrono::duration<double>(end - start).count();
}

void BM_GridPage(benchmark::State& state) {
    Catalog& catalog = gridLibrary();
    const std::string deep = cursorAfter(catalog, kDeepAt);
    MonthGroups groups;
    double deepTotal = 0;
    double firstTotal = 0;
    for (auto _ : state) {
        const double deepTime = pageSeconds(catalog, deep, groups);
        firstTotal += pageSeconds(catalog, std::nullopt, groups); // the floor, in the same run
        deepTotal += deepTime;
        state.SetIterationTime(deepTime);
    }
    state.counters["ratio"] = firstTotal > 0 ? deepTotal / firstTotal : 0;
}
BENCHMARK(BM_GridPage)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
