// The photo grid over a 200,000-item library.
//
// BM_GridPage: one page deep in the library against the first page: the
// catalog read the worker makes (keyset paging) and the month grouping the
// main thread then adds. Target: a page at item 199,700 within 1.5x of the
// first page ("ratio" counter).
//
// BM_GridScroll: the real grid, offscreen, scrolled one viewport at a time
// from the top to the last item, reading its pages from the catalog on its
// worker as it goes. Each step's time on the window's thread is measured:
// the scroll, the repaint and whatever arrived meanwhile (a page appended,
// its month groups grown). Waiting for the worker's page read is not. Target:
// the 99th percentile of the last 1,000 steps within 1.5x of that of the
// first 1,000 ("ratio" counter).

#include "BenchSupport.h"

#include "App/Model/AppLaunch.h"
#include "App/Views/Library/LibraryServices.h"
#include "App/Views/Library/MonthGroups.h"
#include "App/Views/Library/PhotoGridCanvas.h"
#include "App/Views/Library/PhotoGridView.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "Platform/Files/PosixFileSystem.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

using namespace pelorin;

constexpr int kGridItems = 200'000;
constexpr int kPage = 300;
constexpr int kDeepAt = 199'700;

pelorin::PosixFileSystem gridFiles;

Catalog& gridLibrary() {
    static std::unique_ptr<Catalog> catalog = [] {
        auto c = std::make_unique<Catalog>(gridFiles, bench::scratchFolder("pelorin-grid-bench") / "library.sqlite");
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

/// The grid's reads over the benchmark library: pages only; no item has a
/// thumbnail, a file or a drive. Counts the page reads finished.
class GridReads final : public LibraryReads {
public:
    explicit GridReads(Catalog& catalog) : catalog_(catalog) {}
    static inline std::atomic<int> finished{0};

    bool hasCatalog() const override { return true; }
    bool nativeMode() const override { return false; }
    Page<AssetSummary> page(const Catalog::Filter& filter, const std::optional<std::string>& cursor,
                            int limit) override {
        auto page = catalog_.page(filter, cursor, limit);
        ++finished;
        return page;
    }
    Page<AssetSummary> keywordPage(const std::string&, int) override { return {}; }
    std::vector<PhotoEvent> events() override { return {}; }
    std::vector<PhotoCollection> places() override { return {}; }
    std::vector<PhotoCollection> people() override { return {}; }
    std::optional<AssetRecord> asset(const std::string&) override { return std::nullopt; }
    std::vector<AssetRecord> allAssets() override { return {}; }
    std::vector<AssetStorageLocation> storageProvenance(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> thumbnail(const std::string&, ThumbnailSize) override { return std::nullopt; }
    std::optional<ItemFiles::FileLocation> fileLocation(const AssetRecord&,
                                                        const std::optional<ResourceFile>&) override {
        return std::nullopt;
    }
    bool isOffline(const std::string&, const std::set<UUID>&) override { return false; }
    FileSystem& files() override { return gridFiles; }
    void setAside(const std::vector<std::string>&) override {}

private:
    Catalog& catalog_;
};

QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "pelorin_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return new QApplication(argc, argv);
    }();
    return *app;
}

double percentile99(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    return times[static_cast<std::size_t>(0.99 * static_cast<double>(times.size() - 1))];
}

void BM_GridScroll(benchmark::State& state) {
    offscreenApplication();
    Catalog& catalog = gridLibrary();
    // A throw-away launch: private settings and an empty photo folder in a
    // folder of our own; the grid reads the benchmark library instead.
    static const std::filesystem::path home = bench::scratchFolder("pelorin-grid-scroll");
    std::filesystem::create_directories(home / "Pictures");
    ::setenv("PELORIN_PHOTO_LIBRARY", (home / "Pictures").c_str(), 1);
    AppLaunch launch({.arguments = {"pelorin", std::string(LaunchArguments::photosSmokeTest)},
                      .environment = [](const char* name) -> std::optional<std::string> {
                          if (std::string_view(name) == "TMPDIR" || std::string_view(name) == "HOME")
                              return home.string();
                          return std::nullopt;
                      }});
    LibraryServices services(launch.model(), [&catalog] { return std::make_shared<GridReads>(catalog); });
    std::vector<double> steps;
    for (auto _ : state) {
        steps.clear();
        // The page under way is the worker's time, not the window's: while the
        // grid waits for one, wait until the worker has read it.
        int consumed = GridReads::finished.load();
        PhotoGridView grid(services, QStringLiteral("Library"), Catalog::Filter{});
        grid.resize(1200, 800);
        grid.show();
        const auto settle = [&] {
            if (!grid.reading()) return;
            while (GridReads::finished.load() <= consumed) QThread::usleep(200);
            consumed = GridReads::finished.load();
        };
        settle();
        QCoreApplication::processEvents();
        QScrollBar* bar = grid.canvas().verticalScrollBar();
        const auto total = std::chrono::steady_clock::now();
        while (true) {
            settle();
            const auto start = std::chrono::steady_clock::now();
            QCoreApplication::processEvents(); // a page that arrived is appended here
            bar->setValue(bar->value() + bar->pageStep());
            grid.canvas().viewport()->repaint();
            const auto end = std::chrono::steady_clock::now();
            steps.push_back(std::chrono::duration<double>(end - start).count());
            if (bar->value() >= bar->maximum() && !grid.nextCursor() && !grid.reading() &&
                grid.model().rowCount() == kGridItems)
                break;
            if (std::chrono::steady_clock::now() - total > std::chrono::minutes(10))
                throw std::runtime_error("the grid never reached its last item");
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - total).count());
    }
    if (steps.size() < 2000) throw std::runtime_error("too few steps to compare");
    const std::vector<double> first(steps.begin(), steps.begin() + 1000);
    const std::vector<double> last(steps.end() - 1000, steps.end());
    state.counters["steps"] = static_cast<double>(steps.size());
    state.counters["p99_first_ms"] = percentile99(first) * 1000;
    state.counters["p99_last_ms"] = percentile99(last) * 1000;
    state.counters["ratio"] = percentile99(last) / percentile99(first);
}
BENCHMARK(BM_GridScroll)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
