// Adopting one month of an older single-folder backup, at 500 and 5,000 items,
// for the first time and again. The cost per item must stay flat (within 1.5x
// between the two sizes): each item is read once for its digest and recorded
// once, the month's replica rows are indexed once, when its chunk completes,
// and finding an item already stored looks up only that item's rows.
//
// The older backup is generated here: one 16 KiB incompressible JPEG-named
// file per item in the day folders of March 2024, recorded as a verified
// export with its size, digest and embedded metadata (so no metadata is read
// back). Every round adopts the same folder afresh into a new hub; the
// archive files a round added are removed while the clock is stopped.

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/WallClock.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

using namespace pelorin;
namespace fs = std::filesystem;

constexpr std::size_t kLegacyFileBytes = 16 * 1024;
constexpr double kMarch2024 = 1709251200.0;  // 2024-03-01 00:00:00 UTC

/// An older backup of `items` photos of March 2024 under a fresh temporary
/// folder, with room beside it for the hubs of the rounds.
struct LegacySetting {
    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    FolderBookmarks folders{"/"};
    ArchiveRoot::Access access{files, identifiers, folders};
    fs::path base;
    fs::path backup;
    int round = 0;

    explicit LegacySetting(int64_t items) {
        char pattern[] = "/tmp/pelorin-bench-legacy-XXXXXX";
        base = ::mkdtemp(pattern);
        backup = base / "Old Backup";
        std::mt19937_64 random(static_cast<uint64_t>(items));
        std::string bytes(kLegacyFileBytes, '\0');
        std::vector<AssetRecord> records;
        for (int64_t i = 0; i < items; ++i) {
            for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
                const uint64_t v = random();
                std::memcpy(bytes.data() + j, &v, 8);
            }
            // Spread over the month's 31 days, a few minutes apart within a day.
            const int day = static_cast<int>(i % 31) + 1;
            const Date created(kMarch2024 + (day - 1) * 86400.0 + 3600.0 + static_cast<double>(i / 31) * 60.0);
            char folder[32];
            std::snprintf(folder, sizeof folder, "Library/2024/2024-03-%02d", day);
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%05lld.JPG", static_cast<long long>(i));
            const std::string relative = std::string(folder) + "/" + name;
            fs::create_directories(backup / folder);
            std::ofstream(backup / relative, std::ios::binary) << bytes;

            AssetRecord record;
            char id[48];
            std::snprintf(id, sizeof id, "LEGACY-%05lld/L0/001", static_cast<long long>(i));
            record.id = id;
            record.kind = MediaKind::photo;
            record.creationDate = created;
            record.modificationDate = created;
            record.timeZoneIdentifier = "UTC";
            record.photoKitMetadata = MetadataValue::object({{"sourceType", MetadataValue::integer(1)}});
            ResourceFile original;
            original.role = ResourceRole::original;
            original.originalFilename = name;
            original.uti = "public.jpeg";
            original.photoKitResourceType = 1;
            original.relativePath = relative;
            original.byteSize = static_cast<int64_t>(bytes.size());
            original.sha256 = crypto::sha256Hex(bytes);
            original.embeddedMetadata = MetadataValue::object({{"generated", MetadataValue::boolean(true)}});
            record.resources = {original};
            records.push_back(std::move(record));
        }
        Catalog catalog(files, StorageHub::legacyCatalogURL(backup));
        catalog.upsert(records);
        for (const AssetRecord& record : records)
            catalog.save(ExportJob{record.id, ExportState::verified, 0, std::nullopt, std::nullopt});
    }
    ~LegacySetting() { fs::remove_all(base); }

    /// The folder as the older backup left it: what an adoption added goes.
    void forgetAdoption() {
        fs::remove(backup / ArchiveRoot::markerName);
        for (const char* name : {"archive.sqlite", "archive.sqlite-wal", "archive.sqlite-shm", "lease.lock"})
            fs::remove(backup / ".pelorin" / name);
        fs::remove_all(backup / "metadata");
        fs::remove_all(backup / "chunks");
    }
};

LegacySetting& legacySetting(int64_t items) {
    static std::map<int64_t, std::unique_ptr<LegacySetting>> settings;
    auto& setting = settings[items];
    if (!setting) setting = std::make_unique<LegacySetting>(items);
    return *setting;
}

void BM_AdoptMonth(benchmark::State& state) {
    const int64_t items = state.range(0);
    LegacySetting& s = legacySetting(items);
    const Calendar calendar = Calendar::gregorianUTC();
    for (auto _ : state) {
        state.PauseTiming();
        s.forgetAdoption();
        auto hub = std::make_unique<StorageHub>(s.base / ("Hub " + std::to_string(s.round++)), s.access);
        state.ResumeTiming();

        const LegacyImportReport report = hub->importLegacyBackup(s.backup, "Old Backup", calendar, s.clock, nullptr);

        state.PauseTiming();
        if (report.importedAssets != items || report.importedChunks != 1)
            state.SkipWithError("the month was not adopted whole");
        hub.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations() * items),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_AdoptMonth)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same month adopted again: every item is found already stored through
// the hub's replica rows of the month, and nothing is read from the drive.
void BM_AdoptMonthAgain(benchmark::State& state) {
    const int64_t items = state.range(0);
    LegacySetting& s = legacySetting(items);
    const Calendar calendar = Calendar::gregorianUTC();
    s.forgetAdoption();
    StorageHub hub(s.base / ("Hub " + std::to_string(s.round++)), s.access);
    hub.importLegacyBackup(s.backup, "Old Backup", calendar, s.clock, nullptr);
    for (auto _ : state) {
        const LegacyImportReport report = hub.importLegacyBackup(s.backup, "Old Backup", calendar, s.clock, nullptr);
        if (report.alreadyStored != items) state.SkipWithError("the month was not found stored");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
    state.counters["per_item"] =
        benchmark::Counter(static_cast<double>(state.iterations() * items),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_AdoptMonthAgain)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
