/*
 * Drives one folder-copy engine through failing and succeeding runs and checks when a failed item
 * is tried again, how the concurrency limit moves and which errors are kept. The two fixture tests
 * arm a failure or add items in the scripted library, run the engine until idle, then read the job
 * from the catalog and the limits from the collected status reports. Time moves only when a test
 * advances the scripted clock, so day-long waits cost nothing. The last test needs no engine run
 * and checks which exceptions count as throttling.
 */
#include "FolderCopyTestSupport.h"

#include "PelorinMedia/Reading/EmbeddedMetadata.h"
#include "Platform/Files/FileSystemError.h"

#include <cmath>
#include <set>

namespace pelorin::test {
namespace {

photos::PhotoLibraryError networkFailure() {
    return photos::PhotoLibraryError(photos::PhotoLibraryError::Code::networkError, "The network connection was lost.");
}

// Fails without stopping the test, since gtest's ASSERT macros cannot be used in a function that
// returns a value; the caller goes on with a default job.
ExportJob failedJob(Catalog& catalog, const std::string& id) {
    for (const ExportJob& job : catalog.failedJobs())
        if (job.assetID == id) return job;
    ADD_FAILURE() << "no failed job for " << id;
    return {};
}

// Takes no lock on the reports, so the tests call it after waitUntilIdle.
bool published(const std::vector<ExportEngine::Status>& reports, std::int64_t concurrency) {
    for (const auto& r : reports)
        if (r.concurrency == concurrency) return true;
    return false;
}

TEST_F(FolderCopyTest, FailuresBackOffOnTheScriptedClockAndHalveTheLimit) {
    addItem("R/L0/001", "R.JPG", jpegBytes());
    auto engine = makeEngine();
    struct Expected {
        std::int64_t attempts;
        double base; // seconds before jitter
        bool exact;
    };
    // The base doubles from 30 s, so attempt 7 waits 30 × 64 = 1920 s; from attempt 8 on it is a
    // flat day without jitter.
    const std::vector<Expected> table = {{1, 30, false},   {2, 60, false},    {3, 120, false},
                                         {4, 240, false},  {5, 480, false},   {6, 960, false},
                                         {7, 1920, false}, {8, 86'400, true}, {9, 86'400, true}};
    for (const Expected& row : table) {
        library.edit([](auto& state) { state.nextDataFailure = networkFailure(); });
        const auto status = runOnce(*engine);
        EXPECT_EQ(status.failure, FolderCopyEngine::incompleteText) << row.attempts;
        const ExportJob job = failedJob(*catalog, "R/L0/001");
        EXPECT_EQ(job.attempts, row.attempts);
        EXPECT_EQ(job.lastError, "The network connection was lost.");
        ASSERT_TRUE(job.nextAttemptAt);
        const double wait = job.nextAttemptAt->timeIntervalSince(Date::now(clock));
        if (row.exact) {
            EXPECT_EQ(wait, row.base) << row.attempts;
        } else {
            // Jitter is a fifth either way: attempt 3 may wait 96 to 144 s. The tiny slack absorbs
            // floating-point rounding.
            EXPECT_GE(wait, 0.8 * row.base - 1e-6) << row.attempts;
            EXPECT_LE(wait, 1.2 * row.base + 1e-6) << row.attempts;
        }
        EXPECT_EQ(status.progress.failed, 1) << "counted once, however often it fails";
        // Not due before its time: a run now leaves it alone.
        const auto requests = library.snapshot().dataRequests;
        // No failure is armed now, so a fetch here would succeed and leave the next row no failed
        // job.
        runOnce(*engine);
        EXPECT_EQ(library.snapshot().dataRequests, requests) << row.attempts;
        // Rounded up so the clock never stops short of the due time: a wait of 31.4 s advances 32
        // s.
        clock.advance(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(std::ceil(wait))));
    }
    EXPECT_TRUE(published(reports, 3));
    EXPECT_TRUE(published(reports, 1)) << "a network failure halves the limit, 3 to 1";

    // "Retry Failed": due at once, whatever its time.
    library.edit([](auto& state) { state.nextDataFailure = networkFailure(); });
    // The clock has passed the ninth wait, so this run fails once more; it then stands still, and
    // only the retry can make the item due.
    runOnce(*engine);
    engine->retryFailedNow();
    engine->waitUntilIdle();
    EXPECT_EQ(engine->status().phase, Phase::finished);
    EXPECT_EQ(stateOf("R/L0/001"), "verified");
}

TEST_F(FolderCopyTest, SuccessesRaiseTheLimitAndOnlyTheNewestTwentyErrorsAreKept) {
    addItem("T/L0/001", "T.JPG", jpegBytes());
    library.edit([](auto& state) { state.nextDataFailure = networkFailure(); });
    auto engine = makeEngine();
    runOnce(*engine); // limit 3 → 1
    for (int i = 0; i < 8; ++i) addItem("S" + std::to_string(i) + "/L0/001", "S.JPG", jpegBytes());
    engine->retryFailedNow();
    engine->waitUntilIdle();
    EXPECT_EQ(engine->status().phase, Phase::finished);
    // Halving went from 3 straight to 1, so a reported 2 can only come from a raise.
    EXPECT_TRUE(published(reports, 2)) << "four successes at 1 raise the limit to 2";

    // 21 items the library hands back empty: each fails with its own text.
    for (int i = 0; i < 21; ++i)
        addItem("E" + std::to_string(100 + i) + "/L0/001", "E" + std::to_string(100 + i) + ".JPG", "");
    const auto status = runOnce(*engine);
    ASSERT_EQ(status.recentErrors.size(), ExportEngine::Status::maxRecentErrors);
    EXPECT_EQ(status.progress.failed, 21);
    // Items finish in parallel, so which one dropped out depends on timing:
    // twenty distinct texts of the twenty-one, the newest first.
    const std::set<std::string> distinct(status.recentErrors.begin(), status.recentErrors.end());
    EXPECT_EQ(distinct.size(), ExportEngine::Status::maxRecentErrors);
    for (const auto& text : distinct)
        EXPECT_TRUE(text.starts_with("E1") && text.ends_with(".JPG is an empty file in your photo library folder."))
            << text;
}

TEST(FolderCopyThrottling, TellsBusyServicesFromOtherFailures) {
    struct Case {
        const char* what;
        std::function<void()> raise;
        bool throttles;
    };
    using photos::PhotoLibraryError;
    // Each case throws instead of storing an exception, so the classifier sees the concrete type
    // through the base reference.
    const std::vector<Case> cases = {
        {"network", [] { throw PhotoLibraryError(PhotoLibraryError::Code::networkError, "lost"); }, true},
        {"time-out", [] { throw PhotoLibraryError(PhotoLibraryError::Code::fileSystem, "x", ETIMEDOUT); }, true},
        {"our own error", [] { throw PhotoKitSource::SourceError::assetMissing("X"); }, true},
        {"a busy text", [] { throw std::runtime_error("Server busy, try later"); }, true},
        {"a cloud text", [] { throw std::runtime_error("iCloud said no"); }, true},
        {"a full disk", [] { throw FileSystemError("write", "a", ENOSPC); }, false},
        {"a corrupt file", [] { throw CorruptFileError(); }, false},
        {"not found", [] { throw PhotoLibraryError(PhotoLibraryError::Code::notFound, "gone"); }, false},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            EXPECT_EQ(FolderCopyEngine::looksLikeThrottling(e), c.throttles) << c.what;
        }
    }
}

} // namespace
} // namespace pelorin::test
