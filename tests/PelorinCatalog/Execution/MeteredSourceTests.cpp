#include "ExecutionTestSupport.h"
#include "FaultInjectingFileSystem.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/MeteredSource.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using Phase = BackupProgress::Phase::Kind;

constexpr int64_t floorBytes = 20'000'000'000;
constexpr int64_t hysteresisBytes = 5'000'000'000;

/// This computer's disk as one scripted volume, a guard over it, and an
/// activity that records every report.
class SpaceWaitTest : public ::testing::Test {
protected:
    ScriptedBackupClock time{Date(10'000)};
    std::shared_ptr<ScriptedVolumeSpace> volumes = std::make_shared<ScriptedVolumeSpace>();
    std::vector<BackupProgress> reports;
    RunnerActivity activity{guard(floorBytes, hysteresisBytes, 10, 30), volumes, time.clock(),
                            [this](const BackupProgress& p) { reports.push_back(p); }};

    InternalDiskGuard guard(int64_t floor, int64_t hysteresis, double poll, double stall) {
        return InternalDiskGuard(InternalDiskPolicy(floor, hysteresis, poll, stall), {{"This computer", "/internal"}},
                                 volumes);
    }
    void setFree(int64_t bytes) { volumes->set("/internal", ScriptedVolumeSpace::Volume::free(bytes), "internal"); }
    /// After the n-th sleep (from 1) the disk has `free[n - 1]` free.
    void scriptFree(std::vector<int64_t> free, std::function<void(size_t)> also = {}) {
        // The clock runs a copy of the hook each time: the count lives outside.
        auto slept = std::make_shared<size_t>(0);
        time.onSleep([this, free, also, slept](Date) {
            const size_t n = ++*slept;
            if (n <= free.size()) setFree(free[n - 1]);
            if (also) also(n);
        });
    }
};

TEST_F(SpaceWaitTest, AWaitBeginsOnlyBelowTheFloorAfterTheIncomingFile) {
    struct Case {
        int64_t free;
        int64_t incoming;
        bool waits;
    };
    const std::vector<Case> cases{
        {floorBytes + 100, 100, false},      // exactly the floor left
        {floorBytes + 100, 101, true},       // one byte under it
        {floorBytes, -5'000'000'000, false}, // a negative size counts as nothing
        {floorBytes - 1, 0, true},
    };
    for (const auto& c : cases) {
        setFree(c.free);
        scriptFree({floorBytes + hysteresisBytes + std::max<int64_t>(c.incoming, 0)});
        const size_t before = time.sleeps().size();
        activity.waitForInternalSpace(c.incoming, {});
        EXPECT_EQ(time.sleeps().size() - before, c.waits ? 1u : 0u) << c.free << " " << c.incoming;
        EXPECT_EQ(activity.currentProgress().internalFree, (VolumeReading{"This computer", c.waits
                                                                                                ? floorBytes + hysteresisBytes + std::max<int64_t>(c.incoming, 0)
                                                                                                : c.free}));
    }
}

TEST_F(SpaceWaitTest, AWaitReportsEachPollTurnsStalledAndEndsAtFloorPlusHysteresis) {
    setFree(19'000'000'000);
    activity.accrueActiveTime();
    time.advance(5);
    scriptFree({19'500'000'000, 19'500'000'000, 19'500'000'000, 20'000'000'001, floorBytes + hysteresisBytes - 1,
                floorBytes + hysteresisBytes});
    activity.waitForInternalSpace(0, {});

    EXPECT_EQ(time.sleeps(), std::vector<double>(6, 10.0));
    const Date start(10'005);
    const auto waiting = [&](int64_t free, bool stalled) {
        return std::optional<SpaceWait>(
            SpaceWait{"This computer", free, floorBytes, floorBytes + hysteresisBytes, start, stalled});
    };
    ASSERT_EQ(reports.size(), 7u);
    EXPECT_EQ(reports[0].phase.kind, Phase::waitingForSpace);
    const std::vector<std::optional<SpaceWait>> expected{
        waiting(19'000'000'000, false),
        waiting(19'500'000'000, false),  // a rise of exactly 500 MB is no progress
        waiting(19'500'000'000, false),
        waiting(19'500'000'000, true),   // 30 s since the wait began
        waiting(20'000'000'001, false),  // more than 500 MB above the mark
        waiting(floorBytes + hysteresisBytes - 1, false),
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(reports[i].spaceWait, expected[i]) << i;
    EXPECT_EQ(reports[6].phase.kind, Phase::copying);
    EXPECT_EQ(reports[6].spaceWait, std::nullopt);
    EXPECT_EQ(reports[6].internalFree, (VolumeReading{"This computer", floorBytes + hysteresisBytes}));

    // The 60 s of waiting are not active time; the 5 s before and 7 s after are.
    time.advance(7);
    activity.accrueActiveTime();
    EXPECT_DOUBLE_EQ(activity.currentProgress().activeSeconds, 12.0);
}

TEST_F(SpaceWaitTest, AGuardChangedDuringAWaitRulesTheNextPollButNotItsInterval) {
    setFree(19'000'000'000);
    scriptFree({19'000'000'000, 19'000'000'000}, [&](size_t n) {
        if (n == 1) activity.setDiskGuard(guard(15'000'000'000, 0, 1, 1));
    });
    activity.waitForInternalSpace(0, {});
    EXPECT_EQ(time.sleeps(), std::vector<double>{10.0});

    // Removing the guard leaves the wait with the one it began with.
    activity.setDiskGuard(guard(floorBytes, hysteresisBytes, 10, 30));
    setFree(19'000'000'000);
    scriptFree({19'000'000'000, floorBytes + hysteresisBytes}, [&](size_t n) {
        if (n == 1) activity.setDiskGuard(std::nullopt);
    });
    activity.waitForInternalSpace(0, {});
    EXPECT_EQ(time.sleeps().size(), 3u);
}

TEST_F(SpaceWaitTest, ACancelledWaitEndsWithTheCancellationError) {
    setFree(19'000'000'000);
    std::stop_source stop;
    scriptFree({19'000'000'000}, [&](size_t) { stop.request_stop(); });
    EXPECT_THROW(activity.waitForInternalSpace(0, stop.get_token()), CancellationError);
    EXPECT_EQ(activity.currentProgress().phase.kind, Phase::waitingForSpace);
}

// ---- the metered source -----------------------------------------------------

class MeteredSourceTest : public ::testing::Test {
protected:
    test::ArchiveRun r;
    ScriptedBackupClock time{Date(10'000)};
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    int reportCount = 0;
    RunnerActivity activity{std::nullopt, space, time.clock(), [this](const BackupProgress&) { ++reportCount; }};
    MeteredSource metered{r.source, r.root, "Drive", 1'000, activity, r.access};
    test::TempDir staging;

    void SetUp() override { r.source.add("A", 100, {"0123456789", "abc"}); }
    void setDriveFree(int64_t bytes) { space->set(r.folder, ScriptedVolumeSpace::Volume::free(bytes)); }
    void download(const AssetRecord& asset, int64_t index) {
        metered.download(asset, index, staging.path() / ("file" + std::to_string(index)), {});
    }
};

TEST_F(MeteredSourceTest, TheDriveMustKeepItsReserveAfterTheResourcesSizeHint) {
    AssetRecord asset = r.source.record("A");  // resource 0 announces 10 bytes
    struct Case {
        std::optional<int64_t> hint;
        int64_t free;
        bool fits;
    };
    const std::vector<Case> cases{
        {10, 1'010, true},   // exactly the reserve left
        {10, 1'009, false},  // one byte less
        {std::nullopt, 1'000, true},
        {-5, 995, true},     // a negative hint is used as it is
        {-5, 994, false},
    };
    for (const auto& c : cases) {
        asset.resources[0].byteSize = c.hint;
        setDriveFree(c.free);
        fs::remove(staging.path() / "file0");
        const int before = r.source.downloads();
        try {
            download(asset, 0);
            EXPECT_TRUE(c.fits) << c.free;
        } catch (const NativeStorageError& e) {
            EXPECT_FALSE(c.fits) << c.free;
            EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
        }
        EXPECT_EQ(r.source.downloads() - before, c.fits ? 1 : 0) << c.free;
    }
}

TEST_F(MeteredSourceTest, ADownloadOnlyStagesAndCountsNothingYet) {
    // A staged file reaches the drive only when it is published; the run
    // counts it then.
    const AssetRecord asset = r.source.record("A");
    download(asset, 0);
    download(asset, 1);
    const BackupProgress p = activity.currentProgress();
    EXPECT_EQ(p, BackupProgress{});  // no guard: this computer's disk never read either
    EXPECT_EQ(reportCount, 0);
    EXPECT_EQ(r.source.downloads(), 2);

    // What is still staged counts as taken at the next check: the 3 bytes
    // of file1 and the 10 announced leave exactly the reserve of 1,013.
    setDriveFree(1'013);
    fs::remove(staging.path() / "file0");
    download(asset, 0);
    setDriveFree(1'012);
    fs::remove(staging.path() / "file0");
    EXPECT_THROW(download(asset, 0), NativeStorageError);

    r.source.hook = [](const std::string& call) {
        if (call.starts_with("download")) throw std::runtime_error("library failed");
    };
    EXPECT_THROW(download(asset, 0), std::runtime_error);
    EXPECT_EQ(activity.currentProgress(), p);
    EXPECT_EQ(reportCount, 0);
}

TEST_F(MeteredSourceTest, ADownloadStillUnderWayCountsAsTakenForTheOnesBesideIt) {
    // Resource 0 announces 10 bytes, resource 1 three. While 0 is still
    // being downloaded, 1 must leave the reserve after both.
    const AssetRecord asset = r.source.record("A");
    for (const auto& [free, fits] : std::vector<std::pair<int64_t, bool>>{{1'013, true}, {1'012, false}}) {
        SCOPED_TRACE(free);
        fs::remove(staging.path() / "file0");
        fs::remove(staging.path() / "file1");
        setDriveFree(free);
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        r.source.hook = [&, released](const std::string& call) {
            if (call != "download A 0") return;
            entered.set_value();
            released.wait();
        };
        std::future<void> first = std::async(std::launch::async, [&] { download(asset, 0); });
        entered.get_future().wait();
        bool refused = false;
        try {
            download(asset, 1);
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
            refused = true;
        }
        release.set_value();
        first.get();
        EXPECT_EQ(refused, !fits);
        r.source.hook = {};
    }
}

/// A drive whose free space a publish changes the moment after it is read.
class PublishedWhileRead final : public VolumeSpaceProvider {
public:
    std::optional<int64_t> availableBytes(const std::filesystem::path& location) const override {
        const auto free = inner.availableBytes(location);
        if (auto publish = std::exchange(afterNextRead, {})) publish();
        return free;
    }
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& location) const override {
        return inner.volumeIdentifier(location);
    }
    ScriptedVolumeSpace inner;
    mutable std::function<void()> afterNextRead;
};

TEST_F(MeteredSourceTest, AFilePublishedWhileTheFreeSpaceIsReadStillCountsOnce) {
    // file1 (3 bytes) is staged; the drive has 1,012 free, so resource 0
    // (10 bytes) would leave 999 of the 1,000 reserve. file1 is published
    // just after the free space is read: had the 1,012 read before it gone
    // with a staging folder read after it, its 3 bytes would count nowhere.
    // So too when another download, refused meanwhile, found file1 gone
    // before this one looks again.
    for (const bool examinedMeanwhile : {false, true}) {
        SCOPED_TRACE(examinedMeanwhile);
        const auto drive = std::make_shared<PublishedWhileRead>();
        RunnerActivity driveActivity{std::nullopt, drive, time.clock(), [](const BackupProgress&) {}};
        MeteredSource guarded{r.source, r.root, "Drive", 1'000, driveActivity, r.access};
        const AssetRecord asset = r.source.record("A");
        drive->inner.set(r.folder, ScriptedVolumeSpace::Volume::free(1'100));
        guarded.download(asset, 1, staging.path() / "file1", {});

        drive->inner.set(r.folder, ScriptedVolumeSpace::Volume::free(1'012));
        drive->afterNextRead = [&] {
            fs::remove(staging.path() / "file1");
            drive->inner.set(r.folder, ScriptedVolumeSpace::Volume::free(1'009));
            if (examinedMeanwhile) {
                EXPECT_THROW(guarded.download(asset, 0, staging.path() / "beside", {}), NativeStorageError);
            }
        };
        const int before = r.source.downloads();
        try {
            guarded.download(asset, 0, staging.path() / "file0", {});
            ADD_FAILURE() << "999 bytes left under a 1,000-byte reserve";
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
        }
        EXPECT_EQ(r.source.downloads(), before);
    }
}

TEST_F(MeteredSourceTest, FilesStagedAndPublishedSideBySideNeverTakeTheReserve) {
    // Four workers download 10-byte files until the drive refuses, while a
    // publisher takes the drive's space for each staged file and then
    // removes it, as a publish does: however the two interleave, no more may
    // be let through than the free space above the reserve. Then, with
    // nothing staged any more, the files removed long ago must not count:
    // the room left is let through to the last byte.
    constexpr int64_t kRoom = 2'000;  // 200 files, more than are ever examined at once
    const AssetRecord asset = r.source.record("A");
    std::mutex mutex;
    int64_t driveFree = 1'000 + kRoom;
    setDriveFree(driveFree);
    std::deque<fs::path> staged;
    std::atomic<int> admitted{0};
    std::atomic<int> next{0};
    std::atomic<int> working{4};
    const auto worker = [&] {
        for (;;) {
            const fs::path file = staging.path() / ("w" + std::to_string(next++));
            try {
                metered.download(asset, 0, file, {});
            } catch (const NativeStorageError&) {
                break;
            }
            ++admitted;
            std::lock_guard lock(mutex);
            staged.push_back(file);
        }
        --working;
    };
    std::thread publisher([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            if (staged.empty()) {
                if (working == 0) return;
                lock.unlock();
                std::this_thread::yield();
                continue;
            }
            const fs::path file = staged.front();
            staged.pop_front();
            driveFree -= static_cast<int64_t>(fs::file_size(file));
            setDriveFree(driveFree);
            lock.unlock();
            fs::remove(file);
        }
    });
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back(worker);
    for (std::thread& w : workers) w.join();
    publisher.join();
    EXPECT_LE(admitted * 10, kRoom);
    EXPECT_EQ(driveFree, 1'000 + kRoom - admitted * 10);

    // Alone now, and each file published before the next download.
    for (;;) {
        try {
            download(asset, 0);
        } catch (const NativeStorageError&) {
            break;
        }
        ++admitted;
        driveFree -= 10;
        setDriveFree(driveFree);
        fs::remove(staging.path() / "file0");
    }
    EXPECT_EQ(admitted * 10, kRoom);
}

TEST_F(MeteredSourceTest, AnotherFolderAtTheDestinationsPlaceStopsTheDownload) {
    const AssetRecord asset = r.source.record("A");
    fs::rename(r.folder, r.folder.parent_path() / "Moved");
    fs::create_directory(r.folder);
    fs::copy_file(r.folder.parent_path() / "Moved" / ArchiveRoot::markerName, r.folder / ArchiveRoot::markerName);
    EXPECT_EQ(test::archiveError([&] { download(asset, 0); }), ArchiveIdentityError::Kind::rootChanged);
    EXPECT_EQ(r.source.downloads(), 0);
}

TEST_F(MeteredSourceTest, ADestinationChangedAfterAnEarlierDownloadStillStopsTheNext) {
    // The first download proves the folder; each change below comes after
    // it, and the next download must still see it.
    struct Case {
        const char* name;
        std::function<void(const test::ArchiveRun& run)> change;
    };
    const fs::path moved = r.folder.parent_path() / "Moved";
    const std::vector<Case> cases{
        {"another folder with a copy of the marker",
         [&](const test::ArchiveRun& run) {
             fs::rename(run.folder, moved);
             fs::create_directory(run.folder);
             fs::copy_file(moved / ArchiveRoot::markerName, run.folder / ArchiveRoot::markerName);
         }},
        {"a link to the moved folder",
         [&](const test::ArchiveRun& run) {
             fs::rename(run.folder, moved);
             fs::create_directory_symlink(moved, run.folder);
         }},
        {"a folder on the way replaced by a link to it",
         [&](const test::ArchiveRun& run) {
             const fs::path above = run.folder.parent_path();
             fs::rename(above, moved);
             fs::create_directory_symlink(moved, above);
         }},
        {"the marker rewritten for another destination",
         [&](const test::ArchiveRun& run) {
             const fs::path marker = run.folder / ArchiveRoot::markerName;
             const std::string text = test::readFile(marker);
             const std::string id = run.root.identity.destinationID.uuidString();
             std::string other = text;
             other.replace(other.find(id), id.size(), test::randomUUID().uuidString());
             // In place, as another program might; a size of its own so
             // that it differs even within the file system's clock tick.
             std::ofstream(marker, std::ios::trunc) << other << "\n";
         }},
    };
    const AssetRecord asset = r.source.record("A");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ArchiveRun run;
        run.source.add("A", 100, {"0123456789", "abc"});
        MeteredSource guarded{run.source, run.root, "Drive", 0, activity, run.access};
        guarded.download(asset, 0, staging.path() / "first", {});
        c.change(run);
        EXPECT_EQ(test::archiveError([&] { guarded.download(asset, 1, staging.path() / "second", {}); }),
                  ArchiveIdentityError::Kind::rootChanged);
        EXPECT_EQ(run.source.downloads(), 1);
        fs::remove_all(moved);
        fs::remove_all(staging.path());
        fs::create_directories(staging.path());
    }
}

TEST_F(MeteredSourceTest, TheStagedFilesAreExaminedThroughTheFileLayer) {
    // Resource 0 announces 2 bytes but holds 10; resource 1 announces and holds 3.
    AssetRecord asset = r.source.record("A");
    asset.resources[0].byteSize = 2;
    test::FaultInjectingFileSystem files(test::systemFiles());
    const ArchiveRoot::Access access{files, r.access.identifiers, r.access.folders};
    MeteredSource guarded{r.source, r.root, "Drive", 1'000, activity, access};
    using Call = test::FaultInjectingFileSystem::Call;

    // The staged copy's size cannot be read: it counts as its hint, 2 bytes,
    // which with resource 1's 3 leave exactly the reserve.
    files.failCallOn(Call::stat, "file0", EIO);
    guarded.download(asset, 0, staging.path() / "file0", {});
    setDriveFree(1'005);
    guarded.download(asset, 1, staging.path() / "file1", {});

    // Staged files the file layer no longer finds count no more.
    setDriveFree(1'002);
    files.failCallOn(Call::stat, "file0", ENOENT);
    files.failCallOn(Call::stat, "file1", ENOENT);
    guarded.download(asset, 0, staging.path() / "again", {});
    EXPECT_EQ(r.source.downloads(), 3);
}

TEST_F(MeteredSourceTest, ADownloadWaitsForThisComputersDiskFirst) {
    const auto internal = std::make_shared<ScriptedVolumeSpace>();
    internal->set("/internal", ScriptedVolumeSpace::Volume::free(floorBytes - 1), "internal");
    activity.setDiskGuard(
        InternalDiskGuard(InternalDiskPolicy(floorBytes, hysteresisBytes, 10, 30), {{"Mac", "/internal"}}, internal));
    std::stop_source stop;
    time.onSleep([&](Date) { stop.request_stop(); });
    EXPECT_THROW(metered.download(r.source.record("A"), 0, staging.path() / "file0", stop.get_token()),
                 CancellationError);
    EXPECT_EQ(r.source.downloads(), 0);
    EXPECT_EQ(activity.currentProgress().spaceWait->volumeLabel, "Mac");
}

} // namespace
} // namespace pelorin
