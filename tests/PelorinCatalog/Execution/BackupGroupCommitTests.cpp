// A chunk's files are made durable in groups: a month of small photos costs
// a few syncs and opens per item, counted through the file layer, and a
// crash at any call of the file layer, with everything unsynced dropped,
// leaves receipts only for items whose files are on the drive (and, for a
// completed chunk, its sidecars and snapshot too).

#include "ExecutionTestSupport.h"
#include "FaultInjectingFileSystem.h"
#include "MediaFixtures.h"

#include "FolderPhotoLibrary/Library/FolderPhotoLibrary.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Execution/MeteredSource.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCatalog/PhotoAccess/PhotoKitBackupSource.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Files/TemporaryNames.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

/// A destination on a fake volume reached through the fault-injecting file
/// layer, with an archive catalog, a scripted library of `items` small
/// photos and a chunk of all of them.
struct CountedRun {
    test::FaultInjectingFileSystem files{test::systemFiles()};
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{files, test::systemIdentifiers(), folders};
    fs::path folder = volumes.mountPoint("A") / "Backups";
    test::TempDir staging;
    UUID library = test::randomUUID();
    ArchiveRoot root;
    Catalog catalog;
    test::ScriptedChunkSource source{library};
    const ScriptedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(3000))};
    ChunkExecutor executor{catalog, clock};
    ArchiveExecution execution{catalog, access, executor.core()};
    std::optional<ChunkResourceCoordinator> coordinator;
    UUID chunkID;

    /// The same run with its chunk's members and downloads from another
    /// source (planned with `plan`), staged and proven by the exporter every
    /// run uses.
    struct Unplanned {};
    CountedRun(Unplanned, std::size_t groupItems) {
        prepare(groupItems, nullptr, archiveResourceExporter(files, test::systemIdentifiers()));
    }

    /// `ahead`: resources staged at once.
    CountedRun(int items, std::size_t groupItems, const BootClock* groupClock = nullptr, std::size_t ahead = 4) {
        // Proven (trivially), so each file is also copied ahead on the
        // proof threads, as the archive exporter's are.
        prepare(groupItems, groupClock, test::stagingExporter({}, [](const ResourceFile&, std::stop_token) {}),
                ahead);
        std::vector<AssetRecord> members;
        for (int i = 0; i < items; ++i) {
            const std::string id = "photo-" + std::to_string(i);
            // Spread over the month's days, as a camera roll is.
            source.add(id, 1000 + 86400.0 * (i % 28) + i, {"jpeg bytes of " + id + std::string(200, 'x')});
            members.push_back(source.record(id));
        }
        plan(members);
    }

    void prepare(std::size_t groupItems, const BootClock* groupClock, ResourceExporter exporter,
                 std::size_t ahead = 4) {
        // Counted and tracked, but not waited for on a disk others share.
        files.skipRealSyncs(true);
        fs::create_directories(folder);
        root = ArchiveRoot::registerFolder(folder, ArchiveIdentity{library, test::randomUUID()}, access);
        test::bindArchiveCatalog(catalog, root);
        ChunkResourceCoordinator::Lookahead lookahead;
        lookahead.resources = ahead;
        lookahead.bytes = 1 << 20;
        lookahead.groupItems = groupItems;
        lookahead.clock = groupClock;
        coordinator.emplace(catalog, execution, access, std::move(exporter), lookahead);
    }

    void plan(const std::vector<AssetRecord>& members) {
        BackupChunk chunk(library, root.identity.destinationID, "Month", BackupSelection::all(), members, Date(1000),
                          test::systemIdentifiers());
        catalog.saveChunk(chunk);
        chunkID = chunk.id();
    }

    void run(bool resume = false) { run(source, resume); }
    void run(ChunkResourceSource& from, bool resume = false) {
        coordinator->runResources(chunkID, root, from, staging.path(), resume, test::sidecarCapture(catalog, chunkID),
                                  {});
    }

    /// The names of the photos stored in the archive, in order.
    std::vector<std::string> storedPhotos() const {
        std::vector<std::string> named;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file() && entry.path().extension() == ".jpg")
                named.push_back(entry.path().filename().string());
        std::sort(named.begin(), named.end());
        return named;
    }

    /// Whether the stored file at `relativePath` has exactly this size and SHA-256.
    bool holds(const std::string& relativePath, int64_t byteSize, const std::string& sha256) const {
        const fs::path file = folder / relativePath;
        std::error_code error;
        if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
        return static_cast<int64_t>(fs::file_size(file)) == byteSize && crypto::sha256HexOfFile(file) == sha256;
    }

    /// Runs the chunk again and expects it complete, with a receipt for each
    /// of its `items`, every one naming a file that holds what it says.
    void runToCompletion(int items) {
        run();
        const BackupChunk chunk = *catalog.chunk(chunkID);
        ASSERT_EQ(chunk.state(), BackupChunk::State::complete);
        ASSERT_EQ(chunk.receipts().size(), static_cast<std::size_t>(items));
        for (const auto& [id, receipt] : chunk.receipts())
            for (const ResourceFile& r : receipt.resources)
                EXPECT_TRUE(holds(*r.relativePath, *r.byteSize, *r.sha256)) << id;
    }
};

TEST(BackupGroupCommit, AMonthOfSmallPhotosCostsFewSyncsAndOpensPerItem) {
    // A month of a phone's camera roll (a few hundred photos here; the
    // benchmarks run 20,000), each photo with the JSON and XMP sidecars the
    // chunk's capture writes beside it.
    constexpr int items = 200;
    CountedRun run(items, 64);
    run.files.resetCounts();
    run.run();
    ASSERT_EQ(run.catalog.chunk(run.chunkID)->state(), BackupChunk::State::complete);

    using Call = test::FaultInjectingFileSystem::Call;
    const double syncs = run.files.callCount(Call::sync);
    const double opens =
        run.files.callCount(Call::open) + run.files.callCount(Call::openFolder) + run.files.callCount(Call::create);
    RecordProperty("syncs_per_item", std::to_string(syncs / items));
    RecordProperty("opens_per_item", std::to_string(opens / items));
    EXPECT_LE(syncs / items, 1.5) << syncs << " syncs";
    EXPECT_LE(opens / items, 20.0) << opens << " opens";
}

/// Dates each photo of the folder library by its number: a month's days.
class DatesByNumber final : public MediaFactsReader {
public:
    MediaFacts read(const fs::path& file) const override {
        MediaFacts facts;
        const int n = std::stoi(file.stem().string().substr(4));
        facts.creationDate = Date(1000 + 86400.0 * (n % 28) + n);
        return facts;
    }
};

TEST(BackupGroupCommit, AMonthOfAFolderLibraryCostsFewOpensPerItemOnTheSourceSideToo) {
    // The photos come from a folder library through the photo-access source
    // and the guard every run downloads through, all on the counted file
    // layer: the library's reads, the staging downloads and the destination's
    // proofs count with the archive's own work.
    constexpr int items = 200;
    test::TempDir pictures;
    fs::create_directories(pictures.path() / "Camera");
    for (int i = 0; i < items; ++i)
        ASSERT_TRUE(test::writeJpeg(pictures.path() / "Camera" / ("IMG_" + std::to_string(1000 + i) + ".JPG"), 32, 24));
    CountedRun run(CountedRun::Unplanned{}, 64);
    const ScriptedWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(3000))};
    FolderPhotoLibrary::Options options;
    options.factsReader = std::make_shared<DatesByNumber>();
    options.scanWorkers = 1;
    FolderPhotoLibrary folder(run.files, pictures.path(), clock, test::systemIdentifiers(), options);
    const auto space = std::make_shared<ScriptedVolumeSpace>();
    PhotoKitBackupSource photos(folder, {run.files, test::systemIdentifiers(), clock, *space}, run.library,
                                std::nullopt);
    ScriptedBackupClock time{Date(10'000)};
    RunnerActivity activity{std::nullopt, space, time.clock(), [](const BackupProgress&) {}};
    MeteredSource metered{photos, run.root, "Drive", 0, activity, run.access};
    run.plan(photos.records(Date(0), Date(1000 + 86400.0 * 31)));
    ASSERT_EQ(run.catalog.chunk(run.chunkID)->members().size(), static_cast<std::size_t>(items));

    run.files.resetCounts();
    run.run(metered);
    ASSERT_EQ(run.catalog.chunk(run.chunkID)->state(), BackupChunk::State::complete);
    using Call = test::FaultInjectingFileSystem::Call;
    const double opens = run.files.callCount(Call::open) + run.files.callCount(Call::openFolder) +
                         run.files.callCount(Call::create) + run.files.callCount(Call::duplicate);
    RecordProperty("opens_per_item", std::to_string(opens / items));
    EXPECT_LE(opens / items, 20.0) << opens << " opens";
    EXPECT_LE(run.files.callCount(Call::sync) / double(items), 1.5);
}

TEST(BackupGroupCommit, TheFileLayerCallsPerItemDoNotGrowWithTheChunk) {
    // Each item has folders of its own in the archive; a group's commit
    // looks again at the folders it names files in, not at every folder the
    // chunk has filled so far.
    using Call = test::FaultInjectingFileSystem::Call;
    const auto callsPerItem = [](int items) {
        CountedRun run(items, 16);
        run.files.resetCounts();
        run.run();
        EXPECT_EQ(run.catalog.chunk(run.chunkID)->state(), BackupChunk::State::complete);
        return std::pair{static_cast<double>(run.files.callCount(Call::stat)) / items,
                         static_cast<double>(run.files.callCount()) / items};
    };
    const auto [statsSmall, callsSmall] = callsPerItem(64);
    const auto [statsLarge, callsLarge] = callsPerItem(384);
    EXPECT_LE(statsLarge, statsSmall * 1.2) << statsSmall << " stats per item at 64 items";
    EXPECT_LE(callsLarge, callsSmall * 1.2) << callsSmall << " calls per item at 64 items";
}

TEST(BackupGroupCommit, ItemsThatArriveSlowlyGetTheirReceiptsWithoutWaitingForAFullGroup) {
    // Each download takes a second; a group holds up to 64 items but closes
    // after two seconds open. With four resources staged at once, at least
    // eight items were stored before the last download, so a group closed;
    // its receipts are recorded on a thread of their own, which the last
    // download gives a few seconds, as a loaded machine may need. A run that
    // held every receipt until the export ends never records one meanwhile.
    constexpr int items = 12;
    ScriptedBootClock clock;
    CountedRun run(items, 64, &clock);
    std::mutex downloads; // downloads run on the coordinator's workers
    std::vector<std::size_t> receiptsAtDownload;
    const auto receipts = [&] { return run.catalog.chunk(run.chunkID)->receipts().size(); };
    run.source.hook = [&](const std::string& call) {
        if (!call.starts_with("download ")) return;
        clock.advance(std::chrono::seconds(1));
        std::lock_guard lock(downloads);
        if (receiptsAtDownload.size() + 1 == items) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (receipts() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        receiptsAtDownload.push_back(receipts());
    };
    run.run();
    ASSERT_EQ(run.catalog.chunk(run.chunkID)->state(), BackupChunk::State::complete);
    ASSERT_EQ(receiptsAtDownload.size(), static_cast<std::size_t>(items));
    // Receipts arrive while the downloads go on, not only when the export ends.
    EXPECT_GT(receiptsAtDownload.back(), 0u);
}

TEST(BackupGroupCommit, AFailedHandOverIsTheErrorAndTheNextRunTakesUpWhatWasNamedMeanwhile) {
    // Groups of two: the first group's hand-over fails at its second item
    // (its stored file cannot be read back) while the next groups are
    // published, and perhaps committed.
    constexpr int items = 6;
    CountedRun run(items, 2);
    run.files.failCallOn(test::FaultInjectingFileSystem::Call::open, "photo-1.jpg", EIO);
    try {
        run.run();
        FAIL() << "the run went on past a failed hand-over";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EIO);
    }
    {
        const BackupChunk chunk = *run.catalog.chunk(run.chunkID);
        EXPECT_EQ(chunk.state(), BackupChunk::State::failed);
        // Only the receipt before the failed one is kept, whatever later
        // files were named meanwhile.
        ASSERT_EQ(chunk.receipts().size(), 1u);
        EXPECT_TRUE(chunk.receipts().contains("photo-0"));
        const std::vector<std::string> named = run.storedPhotos();
        for (const char* name : {"photo-0.jpg", "photo-1.jpg"})
            EXPECT_NE(std::find(named.begin(), named.end(), name), named.end()) << name;
    }

    // The drive reads again: the next run finishes the chunk, taking up the
    // files named meanwhile rather than storing second copies beside them.
    run.runToCompletion(items);
    EXPECT_EQ(run.storedPhotos(), (std::vector<std::string>{"photo-0.jpg", "photo-1.jpg", "photo-2.jpg", "photo-3.jpg",
                                                        "photo-4.jpg", "photo-5.jpg"}));
}

TEST(BackupGroupCommit, ACommitThatFailsWhileTheNextGroupIsPublishedIsTheErrorAndNoLaterReceiptIsKept) {
    // Groups of two, one resource staged at a time. The second group's
    // commit fails at one of its syncs, but only once the third group's
    // first photo is published and the next one downloaded: a group is
    // committed while the next one fills.
    constexpr int items = 8;
    struct Case {
        const char* name;
        int sync;  // of the run's syncs: each group's commit makes two, before and after naming
        int error;
        bool secondGroupNamed;
    };
    const std::vector<Case> cases{
        {"the sync before naming fails", 3, EIO, false},
        {"the drive fills at the sync before naming", 3, ENOSPC, false},
        {"the sync after naming fails", 4, EIO, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CountedRun run(items, 2, nullptr, 1);
        std::mutex downloads;
        std::condition_variable downloaded;
        bool nextGroupDownloading = false;
        run.source.hook = [&](const std::string& call) {
            if (call != "download photo-5 0") return;
            std::lock_guard lock(downloads);
            nextGroupDownloading = true;
            downloaded.notify_all();
        };
        std::atomic<int> syncs{0};
        std::atomic<bool> failedWhileNextGroupPublished{false};
        run.files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
            if (call != test::FaultInjectingFileSystem::Call::sync || ++syncs != c.sync) return;
            std::unique_lock lock(downloads);
            failedWhileNextGroupPublished =
                downloaded.wait_for(lock, std::chrono::seconds(5), [&] { return nextGroupDownloading; });
            throw FileSystemError("syncfs", "", c.error);
        });
        try {
            run.run();
            ADD_FAILURE() << "the run went on past a failed commit";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(c.error, EIO);
            EXPECT_EQ(e.code(), c.error);
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(c.error, ENOSPC);
            EXPECT_EQ(e.code(), NativeStorageError::Code::insufficientSpace);
        }
        run.files.beforeEachCall({});
        EXPECT_TRUE(failedWhileNextGroupPublished);
        {
            const BackupChunk chunk = *run.catalog.chunk(run.chunkID);
            EXPECT_EQ(chunk.state(), BackupChunk::State::failed);
            std::set<std::string> receipted;
            for (const auto& [id, receipt] : chunk.receipts()) receipted.insert(id);
            EXPECT_EQ(receipted, (std::set<std::string>{"photo-0", "photo-1"}));
            std::vector<std::string> named{"photo-0.jpg", "photo-1.jpg"};
            if (c.secondGroupNamed) named.insert(named.end(), {"photo-2.jpg", "photo-3.jpg"});
            EXPECT_EQ(run.storedPhotos(), named);
            // The third group's copies went with it.
            for (const auto& entry : fs::recursive_directory_iterator(run.folder))
                EXPECT_FALSE(TemporaryNames::isTemporary(entry.path().filename().string())) << entry.path();
        }

        // The next run finishes the chunk beside what was named.
        run.runToCompletion(items);
        EXPECT_EQ(run.storedPhotos().size(), static_cast<std::size_t>(items));
    }
}

TEST(BackupGroupCommit, AGroupReadBackOnManyThreadsKeepsTheReceiptsBeforeItsFirstFailure) {
    // One group of sixteen, its files read back on several threads at once:
    // two of them cannot be read, the later one perhaps first. The error is
    // the earlier one's, and exactly the items before it in chunk order keep
    // their receipts.
    constexpr int items = 16;
    CountedRun run(items, items);
    std::vector<std::string> order;
    const BackupChunk planned = *run.catalog.chunk(run.chunkID);
    for (const AssetRecord& member : planned.members()) order.push_back(member.id);
    ASSERT_EQ(order.size(), static_cast<size_t>(items));
    run.files.failCallOn(test::FaultInjectingFileSystem::Call::open, order[13] + ".jpg", EACCES);
    run.files.failCallOn(test::FaultInjectingFileSystem::Call::open, order[9] + ".jpg", EIO);
    try {
        run.run();
        FAIL() << "the run went on past a file that could not be read back";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.code(), EIO);
    }
    const BackupChunk chunk = *run.catalog.chunk(run.chunkID);
    EXPECT_EQ(chunk.state(), BackupChunk::State::failed);
    std::set<std::string> receipted;
    for (const auto& [id, record] : chunk.receipts()) receipted.insert(id);
    EXPECT_EQ(receipted, std::set<std::string>(order.begin(), order.begin() + 9));
}

TEST(BackupGroupCommit, ACrashAtAnyCallLeavesReceiptsOnlyForWhatIsOnTheDrive) {
    // One group of two items, then the sidecars' group. Every call from the
    // first file written into the archive on is a crash point.
    constexpr int items = 2;
    int firstWrite = 0;
    int calls = 0;
    {
        CountedRun whole(items, 2);
        whole.files.resetCounts();
        whole.files.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int number) {
            if (call == test::FaultInjectingFileSystem::Call::create && firstWrite == 0) firstWrite = number;
        });
        whole.run();
        ASSERT_EQ(whole.catalog.chunk(whole.chunkID)->state(), BackupChunk::State::complete);
        calls = whole.files.callCount();
    }
    ASSERT_GT(firstWrite, 0);
    int receiptsSeen = 0;
    for (int nth = firstWrite; nth <= calls; ++nth) {
        SCOPED_TRACE("crash at call " + std::to_string(nth));
        CountedRun run(items, 2);
        run.files.resetCounts();
        run.files.crashAtCall(nth);
        try {
            run.run();
        } catch (const test::SimulatedCrash&) {
        } catch (const std::exception&) {
            // A failure recorded on the way out of the crashed run.
        }
        run.files.dropUnsyncedData();

        const BackupChunk chunk = *run.catalog.chunk(run.chunkID);
        for (const auto& [id, receipt] : chunk.receipts()) {
            ++receiptsSeen;
            for (const ResourceFile& r : receipt.resources)
                ASSERT_TRUE(run.holds(*r.relativePath, *r.byteSize, *r.sha256)) << id << " " << *r.relativePath;
        }
        if (chunk.state() == BackupChunk::State::complete) {
            const auto& snapshot = *chunk.metadataSnapshot();
            ASSERT_TRUE(run.holds(snapshot.relativePath(), snapshot.byteSize(), snapshot.sha256()));
            const ChunkSourceMetadata metadata = [&] {
                std::optional<ChunkSourceMetadata> loaded;
                withArchiveReader(run.root, run.access, {}, [&](ArchiveWriter& reader) {
                    loaded = ChunkSidecarWriter::load(chunk, reader);
                });
                return *loaded;
            }();
            for (const ChunkAssetSidecar& sidecar : *metadata.assets) {
                ASSERT_TRUE(run.holds(sidecar.json.relativePath(), sidecar.json.byteSize(), sidecar.json.sha256()));
                ASSERT_TRUE(run.holds(sidecar.xmp.relativePath(), sidecar.xmp.byteSize(), sidecar.xmp.sha256()));
            }
        }
        // Whatever the crash left, a resumed run finishes the chunk.
        if (chunk.state() != BackupChunk::State::complete) {
            run.run(chunk.state() == BackupChunk::State::running);
            ASSERT_EQ(run.catalog.chunk(run.chunkID)->state(), BackupChunk::State::complete);
        }
    }
    // The crashes fell inside groups as well as between them.
    EXPECT_GT(receiptsSeen, 0);
}

} // namespace
} // namespace pelorin
