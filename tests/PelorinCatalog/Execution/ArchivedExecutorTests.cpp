#include "ExecutionTestSupport.h"
#include "FaultInjectingFileSystem.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Execution/MeteredSource.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <sqlite3.h>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using State = BackupChunk::State;

/// A destination run by the real executor, with the archive files reached
/// through a file layer that can be made to fail, and the library reached
/// through the runner's metered source over a scripted drive.
class ExecutorOnArchiveTest : public ::testing::Test {
protected:
    test::ArchiveRun r;
    test::FaultInjectingFileSystem faulty{test::systemFiles()};
    ArchiveRoot::Access access{faulty, test::systemIdentifiers(), r.folders};
    ScriptedWallClock wallClock;
    ChunkExecutor executor{r.catalog, wallClock};
    /// Runs `executor`; `wrap` (when set) changes the archive's steps first.
    std::function<void(ChunkRunSteps&)> wrap;
    ArchiveExecution execution{r.catalog, access, [this](const ChunkRunRequest& request, const ChunkRunSteps& steps) {
                                   ChunkRunSteps changed = steps;
                                   if (wrap) wrap(changed);
                                   executor.run(request, changed);
                               }};
    std::vector<std::string> publishedPaths;
    /// Runs after each resource is published, with the number published so far.
    std::function<void(size_t)> afterPublish;
    ChunkResourceCoordinator coordinator{r.catalog, execution, access, test::stagingExporter([this](const std::string& p) {
                                             publishedPaths.push_back(p);
                                             if (afterPublish) afterPublish(publishedPaths.size());
                                         }),
                                         test::oneAtATime()};
    ScriptedBackupClock time{Date(10'000)};
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    RunnerActivity activity{std::nullopt, space, time.clock(), [](const BackupProgress&) {}};
    MeteredSource metered{r.source, r.root, "Drive", 1'000, activity, access};

    void SetUp() override {
        r.source.add("A", 100, {"alpha bytes", "alpha alternate"});
        r.source.add("B", 200, {"bravo bytes"});
        r.source.add("C", 300, {"charlie bytes"});
        setDriveFree(1'000'000);
    }
    void setDriveFree(int64_t bytes) { space->set(r.folder, ScriptedVolumeSpace::Volume::free(bytes)); }

    void run(const UUID& id, bool resumeInterrupted = false) {
        coordinator.runResources(id, r.root, metered, r.staging.path(), resumeInterrupted,
                                 test::sidecarCapture(r.catalog, id), {});
    }
};

TEST_F(ExecutorOnArchiveTest, AnItemThatCannotBeReadIsNamedWithItsFile) {
    const BackupChunk planned = r.plan({"A", "B", "C"});
    r.source.hook = [](const std::string& call) {
        if (call == "download B 0") throw FileSystemError("read", "originals/B.jpg", EIO);
    };
    try {
        run(planned.id());
        ADD_FAILURE() << "no error";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.code(), NativeStorageError::Code::cannotContinue);
        const std::string sentence = NativeStorageError::describe(e);
        EXPECT_NE(sentence.find("\xE2\x80\x9C" "B.jpg\xE2\x80\x9D"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find("item B"), std::string::npos) << sentence;
    }
    EXPECT_EQ(r.stored(planned.id()).state(), State::failed);

    // What the library itself reports about access or space is not reworded.
    r.source.hook = [](const std::string& call) {
        if (call == "download A 1") throw NativeStorageError::sourceUnavailable("No access.");
    };
    const BackupChunk second = r.plan({"A"});
    EXPECT_THROW(
        {
            try {
                run(second.id());
            } catch (const NativeStorageError& e) {
                EXPECT_EQ(e, NativeStorageError::sourceUnavailable("No access."));
                throw;
            }
        },
        NativeStorageError);
}

TEST_F(ExecutorOnArchiveTest, ACompletionWhoseCatalogWriteIsLostAfterItsManifestWasLinkedIsStoredNotFailed) {
    const BackupChunk planned = r.plan({"A", "B", "C"});
    wrap = [](ChunkRunSteps& steps) {
        steps.publishCompletion = [publish = steps.publishCompletion](const BackupChunk& completed,
                                                                      const std::string& manifest) {
            publish(completed, manifest);
            throw SQLiteError(SQLITE_IOERR, "disk I/O error");
        };
    };
    run(planned.id());
    const BackupChunk stored = r.stored(planned.id());
    EXPECT_EQ(stored.state(), State::complete);
    EXPECT_EQ(ArchiveExecution::loadChunk(r.root, planned.id(), stored.revision(), BackupChunk::maximumManifestBytes(3),
                                          r.access, {}),
              stored);
    EXPECT_FALSE(fs::exists(r.folder / ArchiveExecution::manifestPath(planned.id(), stored.revision() + 1)));
}

TEST_F(ExecutorOnArchiveTest, AFullDriveAtSlotStartOrMidSlotFailsTheChunkAsDriveFullAndResumesWithoutCopyingTwice) {
    struct Case {
        const char* name;
        size_t publishedFirst;  // resources published before the drive is full
        bool bySizeHint;        // else the writer meets ENOSPC
    };
    const std::vector<Case> cases{
        {"slot start, size hint", 0, true},
        {"slot start, ENOSPC", 0, false},
        {"mid-slot, size hint", 2, true},
        {"mid-slot, ENOSPC", 2, false},
    };
    for (const auto& c : cases) {
        publishedPaths.clear();
        setDriveFree(1'000'000);
        const BackupChunk planned = r.plan({"A", "B", "C"});
        // The next resource announces 11 to 15 bytes: 1,010 free breaks the 1,000 reserve.
        const auto fill = [&] {
            if (c.bySizeHint) setDriveFree(1'010);
            else faulty.failCall(test::FaultInjectingFileSystem::Call::write, 1, ENOSPC);
        };
        if (c.publishedFirst == 0) fill();
        afterPublish = [&](size_t count) {
            if (count == c.publishedFirst) fill();
        };
        try {
            run(planned.id());
            ADD_FAILURE() << c.name;
        } catch (const NativeStorageError& e) {
            EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive")) << c.name;
        }
        EXPECT_EQ(publishedPaths.size(), c.publishedFirst) << c.name;
        const BackupChunk failed = r.stored(planned.id());
        EXPECT_EQ(failed.state(), State::failed) << c.name;
        // Started, then one receipt per item stored before the drive filled
        // (A's two resources mid-slot), then failed.
        const size_t receipted = c.publishedFirst == 0 ? 0 : 1;
        EXPECT_EQ(failed.receipts().size(), receipted) << c.name;
        EXPECT_EQ(failed.revision(), planned.revision() + 2 + static_cast<int64_t>(receipted)) << c.name;

        // Space freed: the next run completes; what was stored stays the same file.
        afterPublish = nullptr;
        setDriveFree(1'000'000);
        std::map<std::string, std::uint64_t> inodes;
        for (const auto& p : publishedPaths) inodes[p] = test::inodeOf(r.folder / p);
        run(planned.id());
        EXPECT_EQ(r.stored(planned.id()).state(), State::complete) << c.name;
        for (const auto& [p, inode] : inodes) EXPECT_EQ(test::inodeOf(r.folder / p), inode) << c.name << " " << p;
    }
}

/// Counts the downloads the space check refused; the test counts the ones it
/// let through, as they reach the library.
class DecidedDownloads final : public test::ForwardingSource {
public:
    using ForwardingSource::ForwardingSource;
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override {
        try {
            ForwardingSource::download(asset, resourceIndex, destination, stop);
        } catch (const NativeStorageError& e) {
            if (e == NativeStorageError::insufficientSpace("Drive")) ++refused;
            throw;
        }
    }
    std::atomic<int> letThrough{0};
    std::atomic<int> refused{0};
};

TEST_F(ExecutorOnArchiveTest, BytesStagedButNotYetPublishedCountAgainstTheReserve) {
    // Sizes: A.jpg 11 bytes, A-1.jpg 15, B.jpg 11, C.jpg 13. Each has a
    // worker of its own, and the proofs hold every staged resource until all
    // four downloads were let through or refused, so each space check reads
    // the free space of a drive nothing was published to yet: 1,030 bytes
    // over the 1,000 reserve, room for any two of them but never three.
    const BackupChunk planned = r.plan({"A", "B", "C"});
    setDriveFree(1'030);
    DecidedDownloads decided(metered);
    // The library is reached only once the check let the download through;
    // one let through may still be stopped by the refusal before it writes.
    r.source.hook = [&](const std::string& call) {
        if (call.starts_with("download ")) ++decided.letThrough;
    };
    const test::StagedProof proof = [&](const ResourceFile&, std::stop_token) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (decided.letThrough + decided.refused < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ChunkResourceCoordinator ahead(r.catalog, execution, access, test::stagingExporter({}, proof),
                                   {4, int64_t{1} << 30, 4});
    try {
        ahead.runResources(planned.id(), r.root, decided, r.staging.path(), false,
                           test::sidecarCapture(r.catalog, planned.id()), {});
        ADD_FAILURE() << "all four fit beside each other";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e, NativeStorageError::insufficientSpace("Drive"));
    }
    EXPECT_EQ(decided.letThrough, 2);
    // The fourth may never be asked for once the failure is seen.
    EXPECT_GE(decided.refused, 1);
    EXPECT_LE(r.source.downloads(), 2);
    EXPECT_EQ(r.stored(planned.id()).state(), State::failed);
}

} // namespace
} // namespace pelorin
