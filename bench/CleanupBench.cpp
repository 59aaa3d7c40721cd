// Free Up iCloud Space at real sizes, each against a floor measured in the
// same run:
// - BM_CleanupBatch: executing a check of 500 items of a phone's sizes (12 MP
//   JPEG photos and 720p videos) backed up on two drives, every batch
//   re-proving each stored file by SHA-256 and each file that leaves the
//   library against its copies; floor: reading and hashing each of those
//   files (resources and description files on the drives, the items' files
//   in the library) once (BM_CleanupBatchFloor). Target: at least 0.7 of the
//   floor's speed.
// - BM_CleanupBatchSmallItems: the same with 500 small photos (about 55 KB
//   each), where the ledger's fixed costs of a batch (three hub commits and
//   two synced files on every drive) weigh most; beside its own floor.
// - BM_CleanupPreview: the check of 10,000 items on two drives, copies proven
//   by size; floor: a stat of each stored file and one read of each sidecar
//   (BM_CleanupPreviewFloor). Target: at least 0.3 of the floor's speed.
// The library is the generated fixture library as the cleanup sees it, held
// in memory (the phone-sized one with the generated month's media in place
// of its drawings); the backups are real runs, one chunk per month as the
// program plans them, onto two folders scripted as two physical drives.

#include "BenchSupport.h"
#include "GeneratedMonth.h"

#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Cleanup/ICloudCleanupEngine.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Export/ArchiveResourceExporter.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

namespace pelorin {
namespace {

namespace fs = std::filesystem;

/// The library as the cleanup sees it: every fixture item live, personal
/// and deletable, a move taking items out, and the fixture library's own
/// files read in full when a batch proves them against their copies.
class MemoryCleanupTarget final : public PhotoLibraryCleanupTarget {
public:
    explicit MemoryCleanupTarget(PhotoLibraryCleanupTarget& files) : files_(files) {}

    void reset(const std::vector<AssetRecord>& records) {
        std::lock_guard lock(mutex_);
        items_.clear();
        for (AssetRecord record : records) {
            if (!record.photosDetails) {
                PhotosDetails details;
                details.status = PhotosDetails::Status::captured;
                details.libraryScope = PhotosDetails::LibraryScope::personal;
                record.photosDetails = details;
            }
            const std::string id = record.id;
            items_.insert_or_assign(id, LiveAssetState{std::move(record), AssetSourceKind::userLibrary, true});
        }
    }
    std::map<std::string, LiveAssetState> liveState(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        std::map<std::string, LiveAssetState> out;
        for (const auto& id : ids)
            if (const auto it = items_.find(id); it != items_.end()) out.emplace(id, it->second);
        return out;
    }
    std::set<std::string> burstMembers(const std::string& burst) override {
        std::lock_guard lock(mutex_);
        std::set<std::string> out;
        for (const auto& [id, s] : items_)
            if (s.record.burstIdentifier == burst) out.insert(id);
        return out;
    }
    std::set<std::string> libraryIDs(std::optional<Date> from, std::optional<Date> until) override {
        std::lock_guard lock(mutex_);
        std::set<std::string> out;
        for (const auto& [id, s] : items_) {
            const auto& date = s.record.creationDate;
            if (from && until ? (date && *date >= *from && *date < *until) : !date) out.insert(id);
        }
        return out;
    }
    void moveToRecentlyDeleted(const std::vector<std::string>& ids) override {
        std::lock_guard lock(mutex_);
        for (const auto& id : ids) items_.erase(id);
    }
    std::map<std::string, std::string>
    filesNotAsCopied(const std::map<std::string, std::vector<CopiedFile>>& copies) override {
        return files_.filesNotAsCopied(copies);
    }

private:
    PhotoLibraryCleanupTarget& files_;
    std::mutex mutex_;
    std::map<std::string, LiveAssetState> items_;
};

/// How many of a phone-sized library's items are videos: about one in
/// twenty-five, as in a phone's camera roll.
constexpr int64_t phoneVideosPer = 25;

/// `folder` with the generated month's media where a fixture library of
/// `items` keeps its originals, linked, not copied: its JPEGs for the photos
/// and its videos for the videos, over and over.
fs::path stockedWithPhoneMedia(const fs::path& folder, int64_t items) {
    const bench::Month& month = bench::month();
    fs::create_directories(folder);
    const int64_t videos = items / phoneVideosPer;
    for (int64_t i = 0; i < items; ++i) {
        const bool video = i >= items - videos;
        const int medium = video ? bench::kJpegs + bench::kHeics + static_cast<int>((i - (items - videos)) % bench::kVideos)
                                 : static_cast<int>(i % bench::kJpegs);
        fs::create_hard_link(month.folder / "Camera" / bench::mediaName(medium),
                             FixturePhotoSource::mediaFile(folder, i, video ? MediaKind::video : MediaKind::photo));
    }
    return folder;
}

/// `items` fixture items backed up onto two drives on two devices; the hub
/// folder is kept as it stood after the backups, so each measured run can
/// start from it again. Phone-sized, they are 12 MP photos and videos;
/// else small drawn photos.
class CleanupBenchWorld {
public:
    CleanupBenchWorld(int64_t items, bool phoneSized)
        : base_(bench::freshFolder("pelorin-bench-cleanup")),
          library_(files, identifiers, libraryID_,
                   phoneSized ? stockedWithPhoneMedia(base_ / "library", items) : base_ / "library",
                   phoneSized ? items - items / phoneVideosPer : items, 0, phoneSized ? items / phoneVideosPer : 0) {
        fs::create_directories(driveA_);
        fs::create_directories(driveB_);
        space_->set(driveA_, ScriptedVolumeSpace::Volume::free(int64_t(1) << 42), "disk-a");
        space_->set(driveB_, ScriptedVolumeSpace::Volume::free(int64_t(1) << 42), "disk-b");
        fs::create_directories(hubFolder());
        {
            Catalog(files, hubFolder() / "hub.sqlite")
                .setMeta(StorageHub::sourceLibraryKey, library_.sourceLibraryID().uuidString());
            StorageHub hub(hubFolder(), access_);
            for (const auto& [drive, name] : {std::pair{driveA_, "Drive A"}, std::pair{driveB_, "Drive B"}}) {
                const UUID destination = hub.addDestination(drive, name).root.identity.destinationID;
                // One chunk per month, as the program plans a backup.
                const BackupPlan plan("Everything", hub.sourceLibraryID(), destination, BackupSelection::all(),
                                      StorageHub::monthSlots(BackupSelection::all(), library_.captureDateBounds(),
                                                             Calendar::gregorianUTC(), "en_US"),
                                      false, 0, BackupOrder::oldestFirst, Date::now(clock), identifiers);
                hub.catalog().saveBackupPlan(plan);
                BackupRunner runner(hub, library_, std::nullopt, space_, BackupClock(clock, bootClock), clock,
                                    access_, archiveResourceExporter(files, identifiers), {});
                runner.start(plan.id());
                runner.waitUntilIdle();
                if (hub.catalog().backupPlan(plan.id())->state != BackupPlan::State::complete)
                    throw std::runtime_error("the bench backup did not complete");
            }
        }
        fs::copy(hubFolder(), base_ / "hub-after-backup", fs::copy_options::recursive);
        records_ = library_.allRecords();
    }
    ~CleanupBenchWorld() {
        engine_.reset();
        hub_.reset();
        fs::remove_all(base_);
    }

    /// A fresh start: the hub as after the backups, every item live.
    ICloudCleanupEngine& reopen() {
        engine_.reset();
        hub_.reset();
        fs::remove_all(hubFolder());
        fs::copy(base_ / "hub-after-backup", hubFolder(), fs::copy_options::recursive);
        hub_ = std::make_unique<StorageHub>(hubFolder(), access_);
        target_.reset(records_);
        engine_ = std::make_unique<ICloudCleanupEngine>(*hub_, target_, space_, clock, access_);
        return *engine_;
    }

    /// Every stored resource file of the items on both drives, and the
    /// sidecars; and the items' own files in the library.
    struct StoredFiles {
        std::vector<fs::path> resources;
        std::vector<fs::path> sidecars;
        std::vector<fs::path> library;
    };
    StoredFiles storedFiles() {
        StoredFiles out;
        for (const auto& entry : fs::recursive_directory_iterator(library_.directory()))
            if (entry.is_regular_file()) out.library.push_back(entry.path());
        for (const fs::path& drive : {driveA_, driveB_})
            for (const auto& entry : fs::recursive_directory_iterator(drive)) {
                if (!entry.is_regular_file()) continue;
                // The drive's own records (identity, catalog, ledger, chunk
                // metadata) are not the items' files.
                const fs::path relative = entry.path().lexically_relative(drive);
                const std::string top = relative.begin()->string();
                if (!relative.has_parent_path() || top.starts_with(".") || top == "ledger" || top == "metadata")
                    continue;
                const std::string ext = entry.path().extension().string();
                if (ext == ".json" || ext == ".xmp") {
                    out.sidecars.push_back(entry.path());
                } else if (ext != ".sqlite") {
                    out.resources.push_back(entry.path());
                }
            }
        return out;
    }

    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock clock;
    SystemBootClock bootClock;

private:
    fs::path hubFolder() const { return base_ / "Library Hub"; }

    fs::path base_;
    FolderBookmarks folders_{"/"};
    ArchiveRoot::Access access_{files, identifiers, folders_};
    UUID libraryID_ = UUID::newFrom(identifiers);
    FixturePhotoSource library_;
    fs::path driveA_ = base_ / "Drive A";
    fs::path driveB_ = base_ / "Drive B";
    std::shared_ptr<ScriptedVolumeSpace> space_ = std::make_shared<ScriptedVolumeSpace>();
    std::vector<AssetRecord> records_;
    MemoryCleanupTarget target_{library_};
    std::unique_ptr<StorageHub> hub_;
    std::unique_ptr<ICloudCleanupEngine> engine_;
};

CleanupBenchWorld& world(int64_t items, bool phoneSized) {
    static std::map<std::pair<int64_t, bool>, std::unique_ptr<CleanupBenchWorld>> worlds;
    auto& made = worlds[{items, phoneSized}];
    if (!made) made = std::make_unique<CleanupBenchWorld>(items, phoneSized);
    return *made;
}

constexpr int64_t kBatchItems = 500;
constexpr int64_t kPreviewItems = 10'000;

/// Whether the check found all `items` eligible; else the benchmark ends
/// with the first skip's reason.
bool everyItemEligible(benchmark::State& state, const CleanupPreview& preview, int64_t items) {
    if (static_cast<int64_t>(preview.eligible.size()) == items) return true;
    std::string why = "not every item is eligible: " + std::to_string(preview.eligible.size());
    if (!preview.skipped.empty())
        why += ", " + std::string(rawValue(preview.skipped[0].reason)) + " " + preview.skipped[0].detail.value_or("");
    state.SkipWithError(why.c_str());
    return false;
}

/// Reads and hashes every file a batch proves again, once: the resources and
/// each item's two description files on the drives, and the items' files
/// that leave the library. Gives the seconds of the last iteration.
double runBatchFloor(benchmark::State& state, bool phoneSized) {
    const auto stored = world(kBatchItems, phoneSized).storedFiles();
    int64_t bytes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto* files : {&stored.resources, &stored.sidecars, &stored.library})
            for (const auto& file : *files) {
                benchmark::DoNotOptimize(crypto::sha256HexOfFile(file));
                bytes += static_cast<int64_t>(fs::file_size(file));
            }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(bytes);
    state.counters["files"] =
        static_cast<double>(stored.resources.size() + stored.sidecars.size() + stored.library.size());
    return seconds;
}

/// Executes a check of every item of the batch world, from the hub as it
/// stood after the backups each time, beside the floor's `floorSeconds`.
void runBatch(benchmark::State& state, bool phoneSized, double floorSeconds) {
    CleanupBenchWorld& w = world(kBatchItems, phoneSized);
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ICloudCleanupEngine& engine = w.reopen();
        const CleanupPreview preview = engine.preview(BackupSelection::all(), CleanupPolicy::recommended()).get();
        if (!everyItemEligible(state, preview, kBatchItems)) return;
        const CleanupConfirmation confirmation{preview.id, preview.confirmationPhrase(), true, true, true};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const CleanupRun run = engine.execute(preview, confirmation, [](const CleanupProgress&) {}).get();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (run.state != CleanupRunState::finished || run.deleted != kBatchItems) {
            state.SkipWithError("the run did not remove every item");
            return;
        }
    }
    state.counters["items"] = static_cast<double>(kBatchItems);
    if (floorSeconds > 0 && runs > 0) state.counters["vs_floor"] = floorSeconds / (seconds / runs);
}

double batchFloorSeconds = 0;
double smallBatchFloorSeconds = 0;
double previewFloorSeconds = 0;

void BM_CleanupBatchFloor(benchmark::State& state) { batchFloorSeconds = runBatchFloor(state, true); }
BENCHMARK(BM_CleanupBatchFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanupBatch(benchmark::State& state) { runBatch(state, true, batchFloorSeconds); }
BENCHMARK(BM_CleanupBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanupBatchSmallItemsFloor(benchmark::State& state) { smallBatchFloorSeconds = runBatchFloor(state, false); }
BENCHMARK(BM_CleanupBatchSmallItemsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanupBatchSmallItems(benchmark::State& state) { runBatch(state, false, smallBatchFloorSeconds); }
BENCHMARK(BM_CleanupBatchSmallItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanupPreviewFloor(benchmark::State& state) {
    const auto stored = world(kPreviewItems, false).storedFiles();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : stored.resources) {
            struct stat facts {};
            benchmark::DoNotOptimize(::stat(file.c_str(), &facts));
        }
        for (const auto& file : stored.sidecars) {
            std::ifstream in(file, std::ios::binary);
            while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
                benchmark::DoNotOptimize(buffer.data());
                if (!in) break;
            }
        }
        previewFloorSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["files"] = static_cast<double>(stored.resources.size());
    state.counters["sidecars"] = static_cast<double>(stored.sidecars.size());
}
BENCHMARK(BM_CleanupPreviewFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CleanupPreview(benchmark::State& state) {
    CleanupBenchWorld& w = world(kPreviewItems, false);
    double seconds = 0;
    int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ICloudCleanupEngine& engine = w.reopen();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        const CleanupPreview preview = engine.preview(BackupSelection::all(), CleanupPolicy::recommended()).get();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
        if (!everyItemEligible(state, preview, kPreviewItems)) return;
    }
    state.counters["items"] = static_cast<double>(kPreviewItems);
    if (previewFloorSeconds > 0 && runs > 0) state.counters["vs_floor"] = previewFloorSeconds / (seconds / runs);
}
BENCHMARK(BM_CleanupPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
} // namespace pelorin
