// A month of a photo library backed up to a local folder, beside the least
// any backup must do with the same bytes.
//
// BM_BackupThroughput runs one plan slot through the real runner, chunk
// executor, resource exporter and archive writer: a folder photo library of
// generated 12 MP JPEG and grid HEIC photos and phone videos (about 1 GiB), read
// through the photo-access source, onto a fresh archive folder, with a small
// hub of its own. BM_CopyHashFloor copies the same files once, fsyncs each
// and hashes it with SHA-256 in the same pass.
//
// A backup reads, hashes and re-verifies each byte several times by design
// (the download's own digest, the writer's copy, the export check, the verify
// step and the manifest's check) and decodes every photo once as proof; the
// counters say how often, as measured through the file layer. "vs_floor" is
// the backup's throughput over the floor's (the floor's figure is taken from
// its own run in this process; run both in one process). BM_BackupWorkFloor
// adds the proof to the floor's work, on every core, and "vs_work_floor" is
// the backup's throughput over that. BM_ResumeHalfMonth stops a run half-way
// and counts what its resume reads from the library.
//
// The media are generated once into the benchmark cache folder and kept.

#include "BenchSupport.h"
#include "GeneratedMonth.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "FolderPhotoLibrary/Scanning/MediaFacts.h"
#include "PelorinCatalog/Archives/ArchiveRoot.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/BackupHub.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Execution/ChunkResourceCoordinator.h"
#include "PelorinCatalog/FolderCopy/FolderCopyEngine.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinMedia/Generated/GeneratedHeic.h"
#include "PelorinMedia/Generated/GeneratedPhoto.h"
#include "PelorinMedia/Generated/GeneratedVideo.h"
#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FolderBookmarks.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/SystemVolumeSpaceProvider.h"

#include <benchmark/benchmark.h>
#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <vips/vips.h>

#include <atomic>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

/// The floors' unit of work: one file copied, hashed on the way and synced
/// once, as the least a verified copy can cost.
void copyHashAndSync(pelorin::FileSystem& files, int from, int to, const std::string& name, std::vector<std::uint8_t>& buffer) {
    const pelorin::FileDescriptor in = files.openBeneath(from, name, O_RDONLY);
    const pelorin::FileDescriptor out = files.createExclusive(to, name, 0600);
    pelorin::crypto::Sha256 hasher;
    while (const std::size_t n = files.read(in, buffer)) {
        const std::span<const std::uint8_t> piece(buffer.data(), n);
        hasher.update(piece);
        files.write(out, piece);
    }
    files.sync(out);
    benchmark::DoNotOptimize(hasher.finishHex());
}

using namespace pelorin;
namespace fs = std::filesystem;

// ---- the generated month --------------------------------------------------

using bench::kHeics;
using bench::kJpegs;
using bench::kVideos;
using bench::mediaName;
using bench::Month;
using bench::month;

constexpr double kMarch2024 = 1'709'251'200;  // 2024-03-01T00:00:00Z
constexpr double kDay = 86'400;

/// Spreads the month's items over its days, so the library needs no tags.
class MonthDates final : public MediaFactsReader {
public:
    MediaFacts read(const fs::path& file) const override {
        MediaFacts facts;
        const std::string stem = file.stem().string();
        if (!stem.starts_with("IMG_")) return facts;
        const int index = std::stoi(stem.substr(4)) - 1000;
        facts.creationDate = Date(kMarch2024 + (index % 28) * kDay + 3600 * (index % 11));
        return facts;
    }
};

// ---- counting what the file layer reads, writes and syncs ----------------

/// The real file layer, counting the bytes read and written and the syncs,
/// by where the file lies: the library, the staging folder or the archive
/// (every file opened beneath a folder takes that folder's place).
class CountingFileSystem final : public FileSystem {
public:
    enum Place { library, staging, archive, elsewhere, places };
    struct Counts {
        std::array<int64_t, places> read{};
        std::array<int64_t, places> written{};
        std::array<int64_t, places> syncs{};
    };

    /// The library's folder is known from the start, so that the library's
    /// own folder, opened once, is counted as the library.
    explicit CountingFileSystem(fs::path library) { roots[Place::library] = std::move(library); }

    std::map<Place, fs::path> roots;

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        counts_ = {};
        opens_ = 0;
    }

    FileDescriptor openFolder(const fs::path& path) override { return placed(base_.openFolder(path), placeOf(path)); }
    FileDescriptor openBeneath(int folder, std::string_view relative, int flags) override {
        return placed(base_.openBeneath(folder, relative, flags), placeOfDescriptor(folder));
    }
    FileDescriptor createExclusive(int folder, std::string_view relative, mode_t mode) override {
        return placed(base_.createExclusive(folder, relative, mode), placeOfDescriptor(folder));
    }
    void makeFolder(int folder, std::string_view relative, mode_t mode) override {
        base_.makeFolder(folder, relative, mode);
    }
    void link(int folder, std::string_view from, std::string_view to) override { base_.link(folder, from, to); }
    void renameNoReplace(int folder, std::string_view from, std::string_view to) override {
        base_.renameNoReplace(folder, from, to);
    }
    void renameReplacing(int folder, std::string_view from, std::string_view to) override {
        base_.renameReplacing(folder, from, to);
    }
    void removeFile(int folder, std::string_view relative) override { base_.removeFile(folder, relative); }
    void removeFolder(int folder, std::string_view relative) override { base_.removeFolder(folder, relative); }
    void sync(const FileDescriptor& file) override {
        std::this_thread::sleep_for(syncDelay);
        base_.sync(file);
        count(&Counts::syncs, file, 1);
    }
    void syncFileSystem(const FileDescriptor& file) override {
        std::this_thread::sleep_for(syncDelay);
        base_.syncFileSystem(file);
        count(&Counts::syncs, file, 1);
    }
    int64_t opens() const {
        std::lock_guard lock(mutex_);
        return opens_;
    }
    /// Added to every sync, as a drive on USB or a network share costs.
    std::chrono::milliseconds syncDelay{0};
    void startWriteback(const FileDescriptor& file, std::int64_t offset, std::int64_t length) override {
        base_.startWriteback(file, offset, length);
    }
    void setMode(const FileDescriptor& file, mode_t mode) override { base_.setMode(file, mode); }
    void setExtendedAttribute(const FileDescriptor& file, std::string_view name, std::string_view value) override {
        base_.setExtendedAttribute(file, name, value);
    }
    bool tryLock(const FileDescriptor& file, LockKind kind) override { return base_.tryLock(file, kind); }
    bool tryLockRecord(const FileDescriptor& file, LockKind kind) override { return base_.tryLockRecord(file, kind); }
    std::optional<struct stat> statAt(int folder, std::string_view relative) override {
        return base_.statAt(folder, relative);
    }
    struct stat status(const FileDescriptor& file) override { return base_.status(file); }
    struct statvfs volumeStatus(const FileDescriptor& file) override { return base_.volumeStatus(file); }
    std::uint64_t fileSystemType(const FileDescriptor& file) override { return base_.fileSystemType(file); }
    FileDescriptor duplicate(const FileDescriptor& file) override {
        return placed(base_.duplicate(file), placeOfDescriptor(file.get()));
    }
    std::size_t read(const FileDescriptor& file, std::span<std::uint8_t> into) override {
        const std::size_t n = base_.read(file, into);
        count(&Counts::read, file, static_cast<int64_t>(n));
        return n;
    }
    std::size_t readAt(const FileDescriptor& file, std::span<std::uint8_t> into, std::int64_t offset) override {
        const std::size_t n = base_.readAt(file, into, offset);
        count(&Counts::read, file, static_cast<int64_t>(n));
        return n;
    }
    void write(const FileDescriptor& file, std::span<const std::uint8_t> bytes) override {
        base_.write(file, bytes);
        count(&Counts::written, file, static_cast<int64_t>(bytes.size()));
    }
    void writeAt(const FileDescriptor& file, std::span<const std::uint8_t> bytes, std::int64_t offset) override {
        base_.writeAt(file, bytes, offset);
        count(&Counts::written, file, static_cast<int64_t>(bytes.size()));
    }
    std::vector<DirectoryEntry> list(int folder) override { return base_.list(folder); }
    bool mayWrite(const fs::path& path) override { return base_.mayWrite(path); }
    fs::path resolvedPath(const fs::path& path) override { return base_.resolvedPath(path); }

private:
    Place placeOf(const fs::path& path) const {
        const std::string text = path.lexically_normal().string();
        for (const auto& [place, root] : roots) {
            const std::string prefix = root.lexically_normal().string();
            if (text == prefix || text.starts_with(prefix + "/")) return place;
        }
        return elsewhere;
    }
    Place placeOfDescriptor(int fd) const {
        std::lock_guard lock(mutex_);
        const auto found = placeByDescriptor_.find(fd);
        return found == placeByDescriptor_.end() ? elsewhere : found->second;
    }
    FileDescriptor placed(FileDescriptor file, Place place) {
        std::lock_guard lock(mutex_);
        ++opens_;
        placeByDescriptor_[file.get()] = place;
        return file;
    }
    void count(std::array<int64_t, places> Counts::*which, const FileDescriptor& file, int64_t n) {
        std::lock_guard lock(mutex_);
        const auto found = placeByDescriptor_.find(file.get());
        (counts_.*which)[found == placeByDescriptor_.end() ? elsewhere : found->second] += n;
    }

    PosixFileSystem base_;
    mutable std::mutex mutex_;
    std::map<int, Place> placeByDescriptor_;  // guarded by mutex_
    Counts counts_;                           // guarded by mutex_
    int64_t opens_ = 0;                       // guarded by mutex_
};

// ---- a hub of the benchmark's own ------------------------------------------

/// One destination and an in-memory hub catalog; nothing is stored yet.
class MonthHub final : public BackupHub {
public:
    MonthHub(fs::path staging, OpenedArchive destination)
        : staging_(std::move(staging)), destination_(std::move(destination)) {}

    Catalog& catalog() override { return hub_; }
    fs::path stagingDirectory() const override { return staging_; }
    OpenedArchive openArchive(const UUID&) override { return destination_; }
    std::vector<AssetRecord> records(const BackupPlan::Slot& slot, NativeBackupSource& source) override {
        std::vector<AssetRecord> kept;
        for (AssetRecord& r : source.records(*slot.selection.start(), *slot.selection.endExclusive()))
            if (slot.selection.contains(r)) kept.push_back(std::move(r));
        return kept;
    }
    std::set<std::string> storedOnDestination(const std::vector<AssetRecord>&, const UUID&) override { return {}; }
    void importIntoHub(const BackupChunk& chunk) override {
        hub_.importChunk(chunk);
        upsertReceipts(chunk);
    }
    void importEncodedIntoHub(const BackupChunk& chunk, const std::string& manifest) override {
        hub_.importChunk(chunk, manifest);
        upsertReceipts(chunk);
    }

private:
    void upsertReceipts(const BackupChunk& chunk) {
        std::vector<AssetRecord> records;
        for (const auto& [id, record] : chunk.receipts()) records.push_back(record);
        hub_.upsert(records);
    }

    const fs::path staging_;
    OpenedArchive destination_;
    Catalog hub_;
};

// ---- the two benchmarks ----------------------------------------------------

std::atomic<double> floorBytesPerSecond{0};

void BM_CopyHashFloor(benchmark::State& state) {
    const Month& m = month();
    PosixFileSystem files;
    std::vector<std::uint8_t> buffer(1 << 20);
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench::freshFolder("pelorin-bench-floor");
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const FileDescriptor from = files.openFolder(m.folder / "Camera");
        const FileDescriptor to = files.openFolder(target);
        for (int i = 0; i < m.files; ++i) {
            const std::string name = mediaName(i);
            copyHashAndSync(files, from.get(), to.get(), name, buffer);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * m.bytes);
    floorBytesPerSecond = static_cast<double>(state.iterations() * m.bytes) / seconds;
    state.counters["files"] = m.files;
    state.counters["MiB"] = static_cast<double>(m.bytes) / (1 << 20);
}
BENCHMARK(BM_CopyHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

std::string mediaType(int index) {
    if (index < kJpegs) return "public.jpeg";
    if (index < kJpegs + kHeics) return "public.heic";
    return "com.apple.quicktime-movie";
}

std::atomic<double> workFloorBytesPerSecond{0};

/// The least a backup of the month must do: every file copied, fsynced and
/// SHA-256 hashed once, and proven once by the backup's own proof (the
/// embedded-metadata read with its decode), one file per core at a time.
/// "proof_share" is the part of the threads' time spent proving.
void BM_BackupWorkFloor(benchmark::State& state) {
    const Month& m = month();
    PosixFileSystem files;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    double seconds = 0;
    std::atomic<int64_t> proofNanoseconds{0};
    std::atomic<int64_t> copyNanoseconds{0};
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = bench::freshFolder("pelorin-bench-work-floor");
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const FileDescriptor from = files.openFolder(m.folder / "Camera");
        const FileDescriptor to = files.openFolder(target);
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        {
            std::vector<std::jthread> workers;
            for (unsigned t = 0; t < threads; ++t) {
                workers.emplace_back([&] {
                    std::vector<std::uint8_t> buffer(1 << 20);
                    for (int i = next++; i < m.files; i = next++) {
                        const std::string name = mediaName(i);
                        const auto copyStart = std::chrono::steady_clock::now();
                        copyHashAndSync(files, from.get(), to.get(), name, buffer);
                        const auto proofStart = std::chrono::steady_clock::now();
                        try {
                            benchmark::DoNotOptimize(EmbeddedMetadata::read(target / name, mediaType(i)));
                        } catch (const std::exception&) {
                            failed = true;
                        }
                        const auto done = std::chrono::steady_clock::now();
                        copyNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(proofStart - copyStart).count();
                        proofNanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(done - proofStart).count();
                    }
                });
            }
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        fs::remove_all(target);
        if (failed) {
            state.SkipWithError("a generated file did not prove");
            break;
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * m.bytes);
    workFloorBytesPerSecond = static_cast<double>(state.iterations() * m.bytes) / seconds;
    state.counters["threads"] = threads;
    state.counters["proof_share"] =
        static_cast<double>(proofNanoseconds) / static_cast<double>(proofNanoseconds + copyNanoseconds);
    if (floorBytesPerSecond > 0) state.counters["vs_copy_hash_floor"] = workFloorBytesPerSecond / floorBytesPerSecond;
}
BENCHMARK(BM_BackupWorkFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

/// What every run of the month shares: the counting file layer, the folder
/// library over the month and the plan slot of March.
struct MonthEnvironment {
    const Month& m = month();
    CountingFileSystem files{m.folder};
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    SystemBootClock bootClock;
    FolderBookmarks folders{"/"};
    const ArchiveRoot::Access access{files, identifiers, folders};
    const SystemVolumeSpaceProvider volumes;
    const UUID libraryID = UUID::newFrom(identifiers);
    FolderPhotoLibrary library{files, m.folder, wallClock, identifiers, [] {
                                   FolderPhotoLibrary::Options options;
                                   options.factsReader = std::make_shared<MonthDates>();
                                   return options;
                               }()};
    PhotoKitBackupSource source{library, {files, identifiers, wallClock, volumes}, libraryID, std::nullopt};
    const BackupPlan::Slot march{"2024-03", "March 2024",
                                 BackupSelection::days(Date(kMarch2024), Date(kMarch2024 + 30 * kDay),
                                                       Calendar::gregorianUTC(), false),
                                 m.files};

    void add(CountingFileSystem::Counts& total) const {
        const CountingFileSystem::Counts c = files.counts();
        for (int p = 0; p < CountingFileSystem::places; ++p) {
            total.read[p] += c.read[p];
            total.written[p] += c.written[p];
            total.syncs[p] += c.syncs[p];
        }
    }
};

/// One plan of the month onto a fresh archive folder with a hub of its own;
/// removed with the object.
class MonthBackup {
public:
    explicit MonthBackup(MonthEnvironment& env) : base_(bench::freshFolder("pelorin-bench-backup")) {
        fs::create_directories(base_ / "archive");
        fs::create_directories(base_ / "staging");
        env.files.roots = {{CountingFileSystem::library, env.m.folder},
                           {CountingFileSystem::staging, base_ / "staging"},
                           {CountingFileSystem::archive, base_ / "archive"}};
        const UUID destinationID = UUID::newFrom(env.identifiers);
        const ArchiveRoot root = ArchiveRoot::registerFolder(
            base_ / "archive", ArchiveIdentity{env.libraryID, destinationID}, env.access);
        auto archive = std::make_shared<Catalog>(env.files, base_ / "archive-catalog.sqlite");
        archive->bindArchive(env.libraryID, destinationID);
        archive->registerStorage(root, "Bench drive", env.access);
        hub_ = std::make_unique<MonthHub>(base_ / "staging",
                                          OpenedArchive{StorageLocation{"Bench drive", root}, archive});
        plan_.emplace("Month", env.libraryID, destinationID, BackupSelection::all(),
                      std::vector<BackupPlan::Slot>{env.march}, false, 0, BackupOrder::oldestFirst,
                      Date::now(env.wallClock), env.identifiers);
        hub_->catalog().saveBackupPlan(*plan_);
        runner_ = std::make_unique<BackupRunner>(*hub_, env.source, std::nullopt,
                                                 std::make_shared<SystemVolumeSpaceProvider>(),
                                                 BackupClock(env.wallClock, env.bootClock), env.wallClock,
                                                 env.access, archiveResourceExporter(env.files, env.identifiers),
                                                 RunnerActivity::ProgressReport{});
    }
    ~MonthBackup() {
        runner_.reset();
        hub_.reset();
        fs::remove_all(base_);
    }
    MonthBackup(const MonthBackup&) = delete;
    MonthBackup& operator=(const MonthBackup&) = delete;

    /// Starts (or resumes) the plan; `whileRunning` is polled every few
    /// milliseconds until the run ends, and may pause it.
    BackupProgress run(const std::function<void(BackupRunner&)>& whileRunning = {}) {
        runner_->start(plan_->id());
        if (whileRunning) {
            while (runner_->isRunning()) {
                whileRunning(*runner_);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        runner_->waitUntilIdle();
        return runner_->currentProgress();
    }

private:
    fs::path base_;
    std::unique_ptr<MonthHub> hub_;
    std::optional<BackupPlan> plan_;
    std::unique_ptr<BackupRunner> runner_;
};

/// The library bytes a whole run of the month read, from BM_BackupThroughput.
std::atomic<double> fullMonthSourceBytes{0};

void BM_BackupThroughput(benchmark::State& state) {
    MonthEnvironment env;
    const Month& m = env.m;
    CountingFileSystem::Counts total;
    int64_t copied = 0;
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<MonthBackup> backup(std::in_place, env);
        env.files.reset();
        state.ResumeTiming();

        const auto began = std::chrono::steady_clock::now();
        const BackupProgress progress = backup->run();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        state.PauseTiming();
        if (progress.phase.kind != BackupProgress::Phase::Kind::complete) {
            state.SkipWithError(("the backup did not complete: " + progress.phase.text).c_str());
            break;
        }
        copied += progress.totalCopied;
        env.add(total);
        backup.reset();
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations() * m.bytes);
    state.SetBytesProcessed(state.iterations() * m.bytes);
    using P = CountingFileSystem;
    const auto per = [&](int64_t n) { return static_cast<double>(n) / bytes; };
    state.counters["resources"] = static_cast<double>(copied) / static_cast<double>(state.iterations());
    state.counters["read_per_byte"] = per(total.read[P::library] + total.read[P::staging] + total.read[P::archive]);
    // The download digests what it writes to staging; the writer digests
    // every staging and archive byte it reads (its copy and each check).
    state.counters["hashed_per_byte"] =
        per(total.written[P::staging] + total.read[P::staging] + total.read[P::archive]);
    state.counters["written_per_byte"] = per(total.written[P::staging] + total.written[P::archive]);
    state.counters["syncs_per_file"] =
        static_cast<double>(total.syncs[P::staging] + total.syncs[P::archive]) / static_cast<double>(copied);
    if (floorBytesPerSecond > 0) state.counters["vs_floor"] = bytes / seconds / floorBytesPerSecond;
    if (workFloorBytesPerSecond > 0) state.counters["vs_work_floor"] = bytes / seconds / workFloorBytesPerSecond;
    fullMonthSourceBytes = static_cast<double>(total.read[P::library]) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BackupThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

/// A month stopped once half its bytes are stored on the drive, then
/// resumed: the resume reads from the library only what has no receipt yet.
/// "source_vs_full" is the resume's library bytes over a whole run's (from
/// BM_BackupThroughput in this process; else over the month's size).
void BM_ResumeHalfMonth(benchmark::State& state) {
    MonthEnvironment env;
    const Month& m = env.m;
    using P = CountingFileSystem;
    int64_t stoppedAfter = 0;
    int64_t resumeRead = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<MonthBackup> backup(std::in_place, env);
        env.files.reset();
        const BackupProgress stopped = backup->run([&](BackupRunner& runner) {
            if (env.files.counts().written[P::archive] >= m.bytes / 2) runner.pause();
        });
        if (stopped.phase.kind != BackupProgress::Phase::Kind::paused) {
            state.SkipWithError("the first run was not stopped half-way");
            break;
        }
        stoppedAfter += env.files.counts().read[P::library];
        env.files.reset();
        state.ResumeTiming();

        const BackupProgress resumed = backup->run();

        state.PauseTiming();
        if (resumed.phase.kind != BackupProgress::Phase::Kind::complete) {
            state.SkipWithError(("the resume did not complete: " + resumed.phase.text).c_str());
            break;
        }
        resumeRead += env.files.counts().read[P::library];
        backup.reset();
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    const double full = fullMonthSourceBytes > 0 ? fullMonthSourceBytes.load() : static_cast<double>(m.bytes);
    state.counters["stopped_after_source"] = static_cast<double>(stoppedAfter) / runs / full;
    state.counters["source_vs_full"] = static_cast<double>(resumeRead) / runs / full;
}
BENCHMARK(BM_ResumeHalfMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

/// The same month copied by the folder-copy engine into a fresh folder
/// library: scan, copy with digests, embedded metadata (each photo decoded
/// once as proof), sidecars, the re-check of every stored file and the
/// database snapshot. "vs_floor" and "vs_work_floor" as above.
void BM_FolderCopy(benchmark::State& state) {
    const Month& m = month();
    CountingFileSystem files{m.folder};
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    FolderPhotoLibrary::Options options;
    options.factsReader = std::make_shared<MonthDates>();
    FolderPhotoLibrary library(files, m.folder, wallClock, identifiers, options);
    library.rescan();
    int64_t copied = 0;
    double seconds = 0;
    CountingFileSystem::Counts total;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path base = bench::freshFolder("pelorin-bench-folder-copy");
        files.roots = {{CountingFileSystem::library, m.folder}, {CountingFileSystem::archive, base}};
        auto catalog = std::make_shared<Catalog>(files, LibraryLayout(base).catalogURL());
        FolderCopyEngine engine(ExportEngine::Configuration{
            .layout = LibraryLayout(base),
            .catalog = catalog,
            .library = library,
            .files = files,
            .identifiers = identifiers,
            .clock = wallClock,
            .policy = {},
            .concurrency = {3, 1, 8},
            .metadataLibraryURL = m.folder,
            .onStatus = {},
        });
        files.reset();
        state.ResumeTiming();

        const auto began = std::chrono::steady_clock::now();
        engine.start();
        engine.waitUntilIdle();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        state.PauseTiming();
        const ExportEngine::Status status = engine.status();
        if (status.phase != ExportEngine::Status::Phase::finished) {
            state.SkipWithError(("the copy did not finish: " + status.failure).c_str());
            break;
        }
        copied += status.progress.verified;
        const CountingFileSystem::Counts c = files.counts();
        for (int p = 0; p < CountingFileSystem::places; ++p) {
            total.read[p] += c.read[p];
            total.written[p] += c.written[p];
        }
        fs::remove_all(base);
        state.ResumeTiming();
    }
    const double bytes = static_cast<double>(state.iterations() * m.bytes);
    state.SetBytesProcessed(state.iterations() * m.bytes);
    state.counters["items"] = static_cast<double>(copied) / static_cast<double>(state.iterations());
    // The download digests what it writes; the re-check reads every stored byte once more.
    state.counters["read_per_byte"] =
        static_cast<double>(total.read[CountingFileSystem::library] + total.read[CountingFileSystem::archive]) /
        bytes;
    if (floorBytesPerSecond > 0) state.counters["vs_floor"] = bytes / seconds / floorBytesPerSecond;
    if (workFloorBytesPerSecond > 0) state.counters["vs_work_floor"] = bytes / seconds / workFloorBytesPerSecond;
}
BENCHMARK(BM_FolderCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- a library of many small photos ----------------------------------------
//
// BM_BackupSmallItems backs up 20,004 small photos (640 × 480 JPEGs, one
// folder per month of 2023, 1,667 each) through the real runner, beside
// BM_SmallItemsFloor: the same files copied, fsynced, SHA-256 hashed and
// proven (the backup's own decode proof) once, on every core. BM_BackupSlowSync
// backs up 1,000 of them through a file layer whose every sync takes 10 ms (a
// drive on USB or a network share), beside BM_SlowSyncFloor: each file copied,
// synced once under the same delay and proven, on every core. "vs_floor" is
// the backup's files per second over the floor's; "vs_copy_only_floor" over
// the same floor's copy, sync and hash alone, without the proof (measured in
// the same run). "syncs_per_item" and "descriptors_per_item" are counted
// through the file layer.

constexpr int kSmallMonths = 12;
constexpr int kSmallPerMonth = 1667;
constexpr int kSmallWidth = 640;
constexpr int kSmallHeight = 480;
constexpr int kSlowSyncItems = 1000;
constexpr double kJanuary2023 = 1'672'531'200;  // 2023-01-01T00:00:00Z
constexpr std::array<int, 12> kDaysIn2023{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

double monthStart2023(int month) {
    double start = kJanuary2023;
    for (int m = 0; m < month; ++m) start += kDaysIn2023[static_cast<size_t>(m)] * kDay;
    return start;
}

std::string smallMonthFolder(int month) {
    return "2023-" + std::string(month < 9 ? "0" : "") + std::to_string(month + 1);
}
std::string smallName(int index) { return "IMG_" + std::to_string(100000 + index) + ".JPG"; }

/// Runs `work(i)` for every i below `count`, spread over every core; throws
/// the last failure once all have run.
void onEveryCore(size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::mutex failedMutex;
    std::string failed;
    {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
            workers.emplace_back([&] {
                for (size_t i = next++; i < count; i = next++) {
                    try {
                        work(i);
                    } catch (const std::exception& e) {
                        std::lock_guard lock(failedMutex);
                        failed = e.what();
                    }
                }
            });
        }
    }
    if (!failed.empty()) throw std::runtime_error(failed);
}

/// A library of small photos in month folders: the files, their count and bytes.
struct SmallLibrary {
    fs::path folder;
    std::vector<fs::path> files; // relative to `folder`
    int64_t bytes = 0;
};

/// `count` small photos of the first months (all of them when -1), generated
/// on first use into the benchmark cache; a smaller set links the big one's files.
const SmallLibrary& smallLibrary(int count) {
    // Recursive: a smaller set is made from the whole one, under the same lock.
    static std::recursive_mutex made;
    static std::map<int, SmallLibrary> libraries;
    std::lock_guard lock(made);
    if (const auto found = libraries.find(count); found != libraries.end()) return found->second;
    const int total = kSmallMonths * kSmallPerMonth;
    const int wanted = count < 0 ? total : count;
    SmallLibrary library;
    library.folder = fs::path(PELORIN_BENCH_CACHE_DIR) / ("backup-small-v1-" + std::to_string(wanted));
    const fs::path done = library.folder / ".complete";
    for (int i = 0; i < wanted; ++i) library.files.push_back(fs::path(smallMonthFolder(i / kSmallPerMonth)) / smallName(i));
    if (!fs::exists(done)) {
        fs::remove_all(library.folder);
        for (int m = 0; m <= (wanted - 1) / kSmallPerMonth; ++m) fs::create_directories(library.folder / smallMonthFolder(m));
        if (count < 0) {
            if (vips_init("pelorin-bench") != 0) throw std::runtime_error("libvips did not start");
            onEveryCore(static_cast<size_t>(wanted), [&](size_t i) {
                const std::vector<uint8_t> rgb = bench::grainyPhoto(static_cast<int>(i), kSmallWidth, kSmallHeight);
                VipsImage* image =
                    vips_image_new_from_memory(rgb.data(), rgb.size(), kSmallWidth, kSmallHeight, 3, VIPS_FORMAT_UCHAR);
                if (!image) throw std::runtime_error("no JPEG image");
                const int bad = vips_jpegsave(image, (library.folder / library.files[i]).c_str(), "Q", 85, nullptr);
                g_object_unref(image);
                if (bad) throw std::runtime_error("JPEG encoding failed");
            });
        } else {
            const SmallLibrary& all = smallLibrary(-1);
            for (const fs::path& file : library.files) fs::create_hard_link(all.folder / file, library.folder / file);
        }
        std::ofstream(done) << "generated\n";
    }
    for (const fs::path& file : library.files) library.bytes += static_cast<int64_t>(fs::file_size(library.folder / file));
    return libraries.emplace(count, std::move(library)).first->second;
}

/// Dates each small photo within its month from its number.
class SmallDates final : public MediaFactsReader {
public:
    MediaFacts read(const fs::path& file) const override {
        MediaFacts facts;
        const std::string stem = file.stem().string();
        if (!stem.starts_with("IMG_")) return facts;
        const int index = std::stoi(stem.substr(4)) - 100000;
        facts.creationDate =
            Date(monthStart2023(index / kSmallPerMonth) + (index % 28) * kDay + 3600 * (index % 11) + index % 60);
        return facts;
    }
};

/// Copies every file of `library` into a fresh folder, hashing and syncing
/// each once, on every core; with `prove`, each copy is also proven once by
/// the backup's own proof (its embedded metadata read, the picture decoded).
/// Gives the seconds it took.
double copySyncHashAll(const SmallLibrary& library, FileSystem& files, bool prove) {
    const fs::path target = bench::freshFolder("pelorin-bench-small-floor");
    std::set<fs::path> folders;
    for (const fs::path& file : library.files) folders.insert(file.parent_path());
    for (const fs::path& folder : folders) fs::create_directories(target / folder);
    std::atomic<bool> failed{false};
    const auto began = std::chrono::steady_clock::now();
    {
        std::atomic<size_t> next{0};
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
            workers.emplace_back([&] {
                std::vector<std::uint8_t> buffer(1 << 20);
                const FileDescriptor from = files.openFolder(library.folder);
                const FileDescriptor to = files.openFolder(target);
                for (size_t i = next++; i < library.files.size(); i = next++) {
                    const std::string name = library.files[i].string();
                    copyHashAndSync(files, from.get(), to.get(), name, buffer);
                    if (!prove) continue;
                    try {
                        benchmark::DoNotOptimize(EmbeddedMetadata::read(target / name, std::string("public.jpeg")));
                    } catch (const std::exception&) {
                        failed = true;
                    }
                }
            });
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    fs::remove_all(target);
    if (failed) throw std::runtime_error("a small photo did not prove");
    return seconds;
}

/// The last floors' files per second, by library size and sync delay: the
/// floor with the proof, and the copy, sync and hash alone.
struct SmallFloorRates {
    double proven = 0;
    double copyOnly = 0;
};
std::map<size_t, SmallFloorRates> smallFloorRates;
std::mutex smallFloorMutex;

size_t smallFloorKey(size_t files, std::chrono::milliseconds delay) {
    return files * 1000 + static_cast<size_t>(delay.count());
}

/// The floor is every file copied, synced, hashed and proven once on every
/// core ("files_per_second"); the same without the proof is measured beside
/// it, outside the timing, as "copy_only_files_per_second".
void runSmallFloor(benchmark::State& state, int count, std::chrono::milliseconds delay) {
    const SmallLibrary& library = smallLibrary(count);
    CountingFileSystem files{library.folder};
    files.syncDelay = delay;
    double seconds = 0;
    double copySeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        copySeconds += copySyncHashAll(library, files, false);
        state.ResumeTiming();
        seconds += copySyncHashAll(library, files, true);
    }
    const double done = static_cast<double>(state.iterations() * static_cast<int64_t>(library.files.size()));
    const SmallFloorRates rates{done / seconds, done / copySeconds};
    std::lock_guard lock(smallFloorMutex);
    smallFloorRates[smallFloorKey(library.files.size(), delay)] = rates;
    state.counters["files"] = static_cast<double>(library.files.size());
    state.counters["MiB"] = static_cast<double>(library.bytes) / (1 << 20);
    state.counters["files_per_second"] = rates.proven;
    state.counters["copy_only_files_per_second"] = rates.copyOnly;
}

/// Backs `library` up through the real runner onto a fresh archive folder,
/// one plan slot per month, and reports the rate against the floor.
void runSmallBackup(benchmark::State& state, int count, std::chrono::milliseconds delay) {
    const SmallLibrary& library = smallLibrary(count);
    CountingFileSystem files{library.folder};
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    SystemBootClock bootClock;
    FolderBookmarks folders{"/"};
    const ArchiveRoot::Access access{files, identifiers, folders};
    const SystemVolumeSpaceProvider volumes;
    const UUID libraryID = UUID::newFrom(identifiers);
    FolderPhotoLibrary::Options options;
    options.factsReader = std::make_shared<SmallDates>();
    FolderPhotoLibrary photos(files, library.folder, wallClock, identifiers, options);
    PhotoKitBackupSource source{photos, {files, identifiers, wallClock, volumes}, libraryID, std::nullopt};
    std::vector<BackupPlan::Slot> slots;
    const int months = (static_cast<int>(library.files.size()) - 1) / kSmallPerMonth + 1;
    for (int m = 0; m < months; ++m)
        slots.emplace_back(smallMonthFolder(m), smallMonthFolder(m),
                           BackupSelection::days(Date(monthStart2023(m)), Date(monthStart2023(m + 1) - kDay),
                                                 Calendar::gregorianUTC(), false),
                           std::min<int64_t>(kSmallPerMonth, static_cast<int64_t>(library.files.size()) - m * kSmallPerMonth));
    int64_t items = 0;
    double seconds = 0;
    int64_t syncs = 0;
    int64_t descriptors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path base = bench::freshFolder("pelorin-bench-small-backup");
        fs::create_directories(base / "archive");
        fs::create_directories(base / "staging");
        files.roots = {{CountingFileSystem::library, library.folder},
                       {CountingFileSystem::staging, base / "staging"},
                       {CountingFileSystem::archive, base / "archive"}};
        files.syncDelay = std::chrono::milliseconds(0);
        const UUID destinationID = UUID::newFrom(identifiers);
        const ArchiveRoot root =
            ArchiveRoot::registerFolder(base / "archive", ArchiveIdentity{libraryID, destinationID}, access);
        auto archive = std::make_shared<Catalog>(files, base / "archive-catalog.sqlite");
        archive->bindArchive(libraryID, destinationID);
        archive->registerStorage(root, "Bench drive", access);
        auto hub = std::make_unique<MonthHub>(base / "staging", OpenedArchive{StorageLocation{"Bench drive", root}, archive});
        BackupPlan plan("Small photos", libraryID, destinationID, BackupSelection::all(), slots, false, 0,
                        BackupOrder::oldestFirst, Date::now(wallClock), identifiers);
        hub->catalog().saveBackupPlan(plan);
        auto runner = std::make_unique<BackupRunner>(*hub, source, std::nullopt,
                                                     std::make_shared<SystemVolumeSpaceProvider>(),
                                                     BackupClock(wallClock, bootClock), wallClock, access,
                                                     archiveResourceExporter(files, identifiers),
                                                     RunnerActivity::ProgressReport{});
        files.reset();
        files.syncDelay = delay;
        state.ResumeTiming();

        const auto began = std::chrono::steady_clock::now();
        runner->start(plan.id());
        runner->waitUntilIdle();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

        state.PauseTiming();
        files.syncDelay = std::chrono::milliseconds(0);
        const BackupProgress progress = runner->currentProgress();
        const CountingFileSystem::Counts c = files.counts();
        syncs += c.syncs[CountingFileSystem::archive] + c.syncs[CountingFileSystem::staging];
        descriptors += files.opens();
        runner.reset();
        hub.reset();
        archive.reset();
        fs::remove_all(base);
        if (progress.phase.kind != BackupProgress::Phase::Kind::complete) {
            state.SkipWithError(("the backup did not complete: " + progress.phase.text).c_str());
            break;
        }
        items += static_cast<int64_t>(library.files.size());
        state.ResumeTiming();
    }
    if (items == 0) return;
    const double rate = static_cast<double>(items) / seconds;
    state.counters["files_per_second"] = rate;
    state.counters["syncs_per_item"] = static_cast<double>(syncs) / static_cast<double>(items);
    state.counters["descriptors_per_item"] = static_cast<double>(descriptors) / static_cast<double>(items);
    std::lock_guard lock(smallFloorMutex);
    const auto floor = smallFloorRates.find(smallFloorKey(library.files.size(), delay));
    if (floor != smallFloorRates.end()) {
        state.counters["vs_floor"] = rate / floor->second.proven;
        state.counters["vs_copy_only_floor"] = rate / floor->second.copyOnly;
    }
}

void BM_SmallItemsFloor(benchmark::State& state) { runSmallFloor(state, -1, std::chrono::milliseconds(0)); }
BENCHMARK(BM_SmallItemsFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_BackupSmallItems(benchmark::State& state) { runSmallBackup(state, -1, std::chrono::milliseconds(0)); }
BENCHMARK(BM_BackupSmallItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One month of them, for the counters per item and a quick look.
void BM_SmallMonthFloor(benchmark::State& state) {
    runSmallFloor(state, kSmallPerMonth, std::chrono::milliseconds(0));
}
BENCHMARK(BM_SmallMonthFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_BackupSmallMonth(benchmark::State& state) {
    runSmallBackup(state, kSmallPerMonth, std::chrono::milliseconds(0));
}
BENCHMARK(BM_BackupSmallMonth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_SlowSyncFloor(benchmark::State& state) {
    runSmallFloor(state, kSlowSyncItems, std::chrono::milliseconds(10));
}
BENCHMARK(BM_SlowSyncFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BackupSlowSync(benchmark::State& state) {
    runSmallBackup(state, kSlowSyncItems, std::chrono::milliseconds(10));
}
BENCHMARK(BM_BackupSlowSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---- the backup driver over a whole library --------------------------------
//
// The driver reads its own copy of the library, since it keeps its index
// inside the library's folder; each copy carries its photo's date in its
// EXIF, so the driver plans one slot per month as for a camera's photos. The
// copies are of the small photos of 2023, once for each year of the library:
// one year is the small library (20,004 photos), five years (2019 to 2023)
// 100,020 photos.
//
// BM_BackupDriverFirstRun is the driver's first backup of the library, beside
// the small library's floor (every file copied, synced, hashed and proven
// once on all cores) measured on the same files in the same run: "vs_floor" is
// the backup's files per second over the floor's, "peak_MiB" the driver's peak
// resident memory. The driver does more than the runner of BM_BackupSmallItems
// (it scans the library and reads each photo's metadata first), so the figure
// shows how a whole backup grows with the library, five years against one.
//
// BM_BackupNothingNew runs the driver a second time over the backed-up
// library, so the run finds nothing new; its floor stats every file of the
// same tree (BM_StatWalkFloor shows it alone for one year). "times_floor" is
// the run's time over the floor's (target: at most 20, at either size).

/// Copies each small photo into "<base>/library" once for each of the `years`
/// years ending with 2023, in a folder of its month ("2019-01/IMG_100000.JPG"),
/// its EXIF carrying its date moved into that year; done once into the
/// benchmark cache. Gives the copies.
SmallLibrary datedCopies(const fs::path& base, int years) {
    const SmallLibrary& small = smallLibrary(-1);
    const SmallDates dates;
    SmallLibrary library;
    library.folder = base / "library";
    std::vector<std::pair<fs::path, std::string>> sources; // the copy's source and its date
    for (int year = 2024 - years; year < 2024; ++year) {
        for (const fs::path& file : small.files) {
            const auto taken = static_cast<time_t>(dates.read(file).creationDate->secondsSince1970);
            tm when{};
            gmtime_r(&taken, &when);
            when.tm_year = year - 1900;
            char date[32];
            std::strftime(date, sizeof date, "%Y:%m:%d %H:%M:%S", &when);
            char month[16];
            std::strftime(month, sizeof month, "%Y-%m", &when);
            library.files.push_back(fs::path(month) / file.filename());
            sources.emplace_back(small.folder / file, date);
        }
    }
    const fs::path done = base / ".dated";
    if (!fs::exists(done)) {
        fs::remove_all(base);
        for (const fs::path& file : library.files) fs::create_directories(library.folder / file.parent_path());
        onEveryCore(sources.size(), [&](size_t i) {
            const fs::path copy = library.folder / library.files[i];
            fs::copy_file(sources[i].first, copy);
            auto image = Exiv2::ImageFactory::open(copy.string());
            image->readMetadata();
            image->exifData()["Exif.Photo.DateTimeOriginal"] = sources[i].second;
            image->writeMetadata();
        });
        std::ofstream(done) << "dated\n";
    }
    for (const fs::path& file : library.files) library.bytes += static_cast<int64_t>(fs::file_size(library.folder / file));
    return library;
}

/// Runs the backup driver over "<base>/library" onto "<base>/destination",
/// its hub in "<base>/hub"; gives its exit status.
int runDriver(const fs::path& base, struct rusage* usage = nullptr) {
    return bench::runQuietly({PELORIN_BACKUP_DRIVER, "--library", (base / "library").string(), "--destination",
                              (base / "destination").string(), "--hub", (base / "hub").string()},
                             usage);
}

/// Forgets every backup of "<base>/library": its destination, its hub and the
/// library's own index, so the next run is a first one.
void forgetBackups(const fs::path& base) {
    fs::remove(base / ".complete");
    fs::remove_all(base / "destination");
    fs::remove_all(base / "hub");
    fs::remove_all(base / "library" / FolderPhotoLibrary::stateFolderName);
    fs::create_directories(base / "destination");
}

/// "<base>" after a first run of the driver over its dated copies.
fs::path backedUp(const fs::path& base, int years) {
    datedCopies(base, years);
    if (fs::exists(base / ".complete")) return base;
    forgetBackups(base);
    if (runDriver(base) != 0) throw std::runtime_error("the first backup of " + base.string() + " did not complete");
    std::ofstream(base / ".complete") << "backed up\n";
    return base;
}

/// Where the driver's library of `years` years, its hub and its destination
/// are kept in the benchmark cache.
fs::path driverBase(int years) {
    return fs::path(PELORIN_BENCH_CACHE_DIR) / ("backup-driver-" + std::to_string(years) + "y-v1");
}

/// Stats every file under `library`; returns how many regular files it holds.
int64_t statEveryFile(const fs::path& library) {
    int64_t files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(library)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) ++files;
    }
    return files;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_StatWalkFloor(benchmark::State& state) {
    const fs::path library = backedUp(driverBase(1), 1) / "library";
    int64_t files = 0;
    for (auto _ : state) files = statEveryFile(library);
    state.counters["files"] = static_cast<double>(files);
}

// The floor is walked again right before each run, and the ratio is of the
// medians: this machine's speed drifts by a quarter within minutes, and a
// floor measured apart from the runs it is compared with moved the ratio by
// as much.
void runNothingNew(benchmark::State& state, const fs::path& base) {
    std::vector<double> floors;
    std::vector<double> runs;
    for (auto _ : state) {
        state.PauseTiming();
        floors.push_back(bench::secondsOf([&] { statEveryFile(base / "library"); }));
        state.ResumeTiming();
        int status = 0;
        runs.push_back(bench::secondsOf([&] { status = runDriver(base); }));
        if (status != 0) {
            state.SkipWithError("the second backup did not complete");
            return;
        }
    }
    state.counters["floor_ms"] = median(floors) * 1e3;
    state.counters["times_floor"] = median(runs) / median(floors);
}

void BM_BackupNothingNew(benchmark::State& state) {
    const int years = static_cast<int>(state.range(0));
    runNothingNew(state, backedUp(driverBase(years), years));
}

void BM_BackupDriverFirstRun(benchmark::State& state) {
    const int years = static_cast<int>(state.range(0));
    const fs::path base = driverBase(years);
    const SmallLibrary library = datedCopies(base, years);
    CountingFileSystem files{library.folder};
    double floorSeconds = 0;
    double seconds = 0;
    long peakKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        floorSeconds += copySyncHashAll(library, files, true);
        forgetBackups(base);
        struct rusage usage {};
        state.ResumeTiming();
        int status = 0;
        seconds += bench::secondsOf([&] { status = runDriver(base, &usage); });
        if (status != 0) {
            state.SkipWithError("the first backup did not complete");
            return;
        }
        state.PauseTiming();
        std::ofstream(base / ".complete") << "backed up\n";
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
        state.ResumeTiming();
    }
    const double done = static_cast<double>(state.iterations()) * static_cast<double>(library.files.size());
    state.counters["files"] = static_cast<double>(library.files.size());
    state.counters["files_per_second"] = done / seconds;
    state.counters["vs_floor"] = floorSeconds / seconds;
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
}

// The first runs come first: each leaves its library backed up for the
// unchanged runs after it.
BENCHMARK(BM_BackupDriverFirstRun)->ArgName("years")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_StatWalkFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BackupNothingNew)->ArgName("years")->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);


// ---- beside what a user might pick instead ----------------------------------
//
// BM_BackupAgainstRestic backs the phone month up through the driver, beside
// restic backing the same files up into a fresh repository on the same disk
// and then reading every stored byte back ("restic check --read-data"), the
// least a plain content-addressed backup does to show its copy is whole. The
// repository's creation (a key derivation) is left out of restic's time.
// BM_BackupAgainstRsync backs the small library (20,004 photos) up through the
// driver, beside "rsync -a" of the same files, "sync" and "sha256sum" of
// every copy on all cores. "vs_restic" and "vs_rsync" are the other tool's
// time over ours (1 is as fast); each run of ours is timed right after the
// other tool's, and the ratio is of the medians. Both skip when the tool is
// missing (scripts/install-deps installs them).

/// Whether `name` is an executable program on the PATH.
bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const fs::path folder(std::string(rest.substr(0, colon)));
        if (::access((folder / name).c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return false;
}

/// The phone month as a library of the driver's own (links to the month's
/// files, since the driver keeps its index inside the library's folder).
fs::path monthDriverBase() {
    const Month& m = month();
    const fs::path base = fs::path(PELORIN_BENCH_CACHE_DIR) / "backup-driver-month-v1";
    if (!fs::exists(base / ".linked")) {
        fs::remove_all(base);
        fs::create_directories(base / "library" / "Camera");
        for (int i = 0; i < m.files; ++i)
            fs::create_hard_link(m.folder / "Camera" / mediaName(i), base / "library" / "Camera" / mediaName(i));
        std::ofstream(base / ".linked") << "linked\n";
    }
    return base;
}

/// Runs `tool` beside the driver's first backup of "<base>/library" once per
/// iteration; `tool(scratch)` works in a fresh folder of its own on the same
/// disk, gives the seconds its timed part took and throws when it fails.
/// Reports both medians and their ratio as `ratioName`.
void againstTool(benchmark::State& state, const fs::path& base, const std::string& ratioName,
                 const std::function<double(const fs::path&)>& tool) {
    std::vector<double> theirs;
    std::vector<double> ours;
    long peakKiB = 0;
    for (auto _ : state) {
        forgetBackups(base);
        const fs::path scratch = bench::freshFolder("pelorin-bench-other-tool");
        try {
            theirs.push_back(tool(scratch));
        } catch (const std::exception& e) {
            fs::remove_all(scratch);
            state.SkipWithError(e.what());
            return;
        }
        fs::remove_all(scratch);
        struct rusage usage {};
        int status = 0;
        ours.push_back(bench::secondsOf([&] { status = runDriver(base, &usage); }));
        if (status != 0) {
            state.SkipWithError("the driver's backup did not complete");
            return;
        }
        peakKiB = std::max(peakKiB, usage.ru_maxrss);
    }
    // The next first run starts afresh.
    forgetBackups(base);
    state.counters["their_s"] = median(theirs);
    state.counters["our_s"] = median(ours);
    state.counters[ratioName] = median(theirs) / median(ours);
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
}

/// Runs `args` (its output thrown away); throws naming `what` when it fails.
void mustRun(const std::vector<std::string>& args, const std::string& what) {
    if (const int status = bench::runQuietly(args); status != 0)
        throw std::runtime_error(what + " failed with status " + std::to_string(status));
}

void BM_BackupAgainstRestic(benchmark::State& state) {
    if (!onPath("restic")) {
        state.SkipWithError("restic is not installed: scripts/install-deps installs it");
        return;
    }
    const fs::path base = monthDriverBase();
    ::setenv("RESTIC_PASSWORD", "pelorin-bench", 1);
    againstTool(state, base, "vs_restic", [&](const fs::path& scratch) {
        const std::vector<std::string> restic{"restic", "--quiet", "--cache-dir", (scratch / "cache").string(), "-r",
                                              (scratch / "repository").string()};
        const auto with = [&](std::vector<std::string> more) {
            std::vector<std::string> args = restic;
            args.insert(args.end(), more.begin(), more.end());
            return args;
        };
        mustRun(with({"init"}), "restic init");
        return bench::secondsOf([&] {
            mustRun(with({"backup", (base / "library").string()}), "restic backup");
            mustRun(with({"check", "--read-data"}), "restic check");
        });
    });
    state.counters["MiB"] = static_cast<double>(month().bytes) / (1 << 20);
}
BENCHMARK(BM_BackupAgainstRestic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_BackupAgainstRsync(benchmark::State& state) {
    for (const char* tool : {"rsync", "sha256sum", "sync", "xargs", "find"}) {
        if (!onPath(tool)) {
            state.SkipWithError((std::string(tool) + " is not installed: scripts/install-deps installs it").c_str());
            return;
        }
    }
    const fs::path base = driverBase(1);
    const SmallLibrary library = datedCopies(base, 1);
    const std::string cores = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    againstTool(state, base, "vs_rsync", [&](const fs::path& scratch) {
        return bench::secondsOf([&] {
            // The copies' digests, 200 files to a sha256sum, one per core.
            mustRun({"/bin/sh", "-c",
                     "rsync -a \"$1/\" \"$2/\" && sync && find \"$2\" -type f -print0 | xargs -0 -P " + cores +
                         " -n 200 sha256sum",
                     "sh", (base / "library").string(), (scratch / "copy").string()},
                    "rsync, sync and sha256sum");
        });
    });
    state.counters["files"] = static_cast<double>(library.files.size());
}
BENCHMARK(BM_BackupAgainstRsync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace
