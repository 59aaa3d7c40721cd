#include "ExecutionTestSupport.h"
#include "FaultInjectingFileSystem.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCatalog/Execution/MeteredSource.h"
#include "PelorinCatalog/Execution/RunnerActivity.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "Platform/Files/FileSystemError.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <gtest/gtest.h>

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
    ChunkResourceCoordinator coordinator{r.catalog, execution, access,
                                         test::stagingExporter([this](const std::string& p) { publishedPaths.push_back(p); })};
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
        coordinator.runResources(
            id, r.root, metered, r.staging.path(), resumeInterrupted,
            [&](ArchiveWriter& writer) {
                const BackupChunk c = r.stored(id);
                return ChunkSidecarWriter::publish(c, c.receipts(), "Library", writer, Date(2500),
                                                   test::systemIdentifiers(), {});
            },
            {});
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

} // namespace
} // namespace pelorin
