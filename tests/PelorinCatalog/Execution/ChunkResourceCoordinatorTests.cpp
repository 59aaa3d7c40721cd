/*
 * Runs chunks through ChunkResourceCoordinator with a scripted library and real files in temporary
 * folders, and checks what is stored, receipted and left staged. Resources are downloaded into a
 * staging folder, proven, and published in the chunk's order, possibly by several workers at once.
 * The scripted source calls a hook before its work, and the tests use it to change the library,
 * fail or request a stop at a chosen call. Where downloads and proofs overlap, promises and
 * counters hold one back until another has got far enough, so the order under test does not depend
 * on timing.
 */
#include "ExecutionTestSupport.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using State = BackupChunk::State;
using Code = BackupChunkError::Code;

/// A chunk of three items, the first with two resources, in `run`'s catalog.
BackupChunk planThreeItems(test::ArchiveRun& run) {
    // A has two resources, so the chunk makes four downloads for three items, named download A 0,
    // download A 1, download B 0 and download C 0. An item with one of its two files stored has no
    // receipt yet.
    run.source.add("A", 100, {"alpha bytes", "alpha alternate"});
    run.source.add("B", 200, {"bravo bytes"});
    run.source.add("C", 300, {"charlie bytes"});
    return run.plan({"A", "B", "C"});
}

// Counts the rows of exportPath, so a test can tell whether a refused run reserved a path.
int64_t reservedPathCount(Catalog& catalog) {
    return catalog.db().read([](SQLiteDatabase& db) {
        auto s = db.prepare("SELECT COUNT(*) FROM exportPath");
        s.step();
        return s.int64(0);
    });
}

std::vector<fs::path> storedResourceFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    // A run that stopped before storing anything may not have made the folder, and iterating a
    // missing one would throw.
    if (!fs::exists(folder / "resources")) return files;
    for (const auto& entry : fs::recursive_directory_iterator(folder / "resources"))
        if (entry.is_regular_file() && entry.path().extension() == ".jpg") files.push_back(entry.path());
    // Directory iteration has no defined order; sorting makes two listings comparable.
    std::sort(files.begin(), files.end());
    return files;
}

size_t stagingFolders(const fs::path& parent) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(parent), fs::directory_iterator()));
}

/// The resources staged beneath `parent`: the entries of its staging folders.
size_t stagedResources(const fs::path& parent) {
    size_t staged = 0;
    std::error_code error;
    // Other workers may move files away during the count. The error code and increment(error) make
    // such a change end the inner loop early instead of throwing out of the hook.
    for (const fs::directory_entry& folder : fs::directory_iterator(parent, error))
        for (fs::directory_iterator it(folder.path(), error), end; !error && it != end; it.increment(error)) ++staged;
    return staged;
}

/// Polls `done` for up to five seconds, so a coordinator that never lets it
/// happen fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The condition is tested before the deadline, so one that already holds returns at once.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CoordinatorTest : public ::testing::Test {
protected:
    // Declared before the planned chunk, whose initialiser adds items to this run's source and
    // plans them in its catalog.
    test::ArchiveRun r;
    BackupChunk planned = [this] {
        r.source.add("A", 100, {"alpha bytes", "alpha alternate"});
        r.source.add("B", 200, {"bravo bytes"});
        r.source.add("C", 300, {"charlie bytes"});
        return r.plan({"A", "B", "C"});
    }();
};

TEST_F(CoordinatorTest, ASourceOfAnotherLibraryIsRefusedBeforeAnythingIsReserved) {
    const int64_t before = reservedPathCount(r.catalog);
    // Offers A with the same contents as the planned chunk, so the library's identity is what the
    // refusal rests on.
    test::ScriptedChunkSource stranger(test::randomUUID());
    stranger.add("A", 100, {"alpha bytes", "alpha alternate"});
    EXPECT_EQ(test::archiveError([&] {
                  r.coordinator.runResources(planned.id(), r.root, stranger, r.staging.path(), false,
                                             [](ArchiveWriter&) { return std::string("x"); }, {});
              }),
              ArchiveIdentityError::Kind::mismatch);
    // Here the library is right and the chunk id is unknown; the error is the same.
    EXPECT_EQ(test::archiveError([&] {
                  r.coordinator.runResources(test::randomUUID(), r.root, r.source, r.staging.path(), false,
                                             [](ArchiveWriter&) { return std::string("x"); }, {});
              }),
              ArchiveIdentityError::Kind::mismatch);
    EXPECT_EQ(r.stored(planned.id()), planned);
    EXPECT_EQ(reservedPathCount(r.catalog), before);
}

TEST_F(CoordinatorTest, ALibraryThatChangesOrGoesAwayStopsTheChunkWhereItIsMet) {
    using Source = test::ScriptedChunkSource;
    // Each case names the library call at which something changes and the number of downloads and
    // stored files expected when the run ends.
    struct Case {
        const char* name;
        /// Runs before every library call with a counter the case keeps.
        std::function<void(Source&, const std::string&, int&, std::stop_source&)> hook;
        std::function<bool(std::exception_ptr)> expectedError;
        std::optional<State> state;  // nothing: the chunk is untouched
        int downloads;
        size_t storedFiles;
    };
    // The predicates rethrow the stored exception, as that is how its type can be tested by a
    // handler.
    const auto unavailable = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const NativeStorageError& n) {
            return n.code() == NativeStorageError::Code::sourceUnavailable;
        } catch (...) {
            return false;
        }
    };
    // Captures the code by value, since the returned predicate is used after this call has ended.
    const auto chunkCode = [](Code code) {
        return [code](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const BackupChunkError& c) {
                return c.code() == code;
            } catch (...) {
                return false;
            }
        };
    };
    const auto cancelled = [](std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const CancellationError&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    const auto gone = [] { throw NativeStorageError::sourceUnavailable("The library is gone."); };
    const std::vector<Case> cases{
        {"unreadable at the start",
         [&](Source&, const std::string& call, int& n, std::stop_source&) {
             // The first validation fails before the chunk is started, so the chunk stays as
             // planned and not failed.
             if (call == "validate" && ++n == 1) gone();
         },
         unavailable, std::nullopt, 0, 0},
        {"unreadable right after a download",
         [&](Source&, const std::string& call, int& n, std::stop_source&) {
             // Both downloads of A raise n to 2, and the validation that follows the second one
             // throws. By then A's first file is stored, but the second is not, which gives two
             // downloads and one stored file.
             if (call.starts_with("download")) ++n;
             if (call == "validate" && n == 2) gone();
         },
         unavailable, State::failed, 2, 1},
        {"an item deleted before the run",
         [](Source& source, const std::string&, int&, std::stop_source&) { source.remove("B"); },
         chunkCode(Code::sourceChanged), State::failed, 0, 0},
        {"an item deleted while earlier ones are exported",
         [](Source& source, const std::string& call, int&, std::stop_source&) {
             // C disappears while A is still being read. A and B are exported as planned, three
             // downloads and three files, and the change is met when C's turn comes.
             if (call == "download A 1") source.remove("C");
         },
         chunkCode(Code::sourceChanged), State::failed, 3, 3},
        {"an item edited during its download",
         [](Source& source, const std::string& call, int&, std::stop_source&) {
             // B's download is made and counted, but the edit is noticed before the file is
             // stored, so three downloads leave just the two files of A.
             if (call == "download B 0") source.edit("B");
         },
         chunkCode(Code::sourceChanged), State::failed, 3, 2},
        {"cancelled during a download",
         [](Source&, const std::string& call, int&, std::stop_source& stop) {
             // The stop arrives before B's download is counted, so two downloads and A's two files
             // remain, and the chunk is paused instead of failed.
             if (call == "download B 0") stop.request_stop();
         },
         cancelled, State::paused, 2, 2},
    };
    for (const auto& c : cases) {
        // Uses its own run instead of the fixture's, since the cases alter the library and the
        // archive.
        test::ArchiveRun run;
        const BackupChunk chunk = planThreeItems(run);
        std::stop_source stop;
        int n = 0;
        run.source.hook = [&](const std::string& call) { c.hook(run.source, call, n, stop); };
        std::exception_ptr error;
        try {
            run.run(chunk.id(), false, stop.get_token());
        } catch (...) {
            error = std::current_exception();
        }
        // An ASSERT is needed here, because rethrowing an empty exception_ptr in the predicate
        // below would be undefined.
        ASSERT_TRUE(error) << c.name;
        EXPECT_TRUE(c.expectedError(error)) << c.name;
        const BackupChunk after = run.stored(chunk.id());
        if (c.state)
            EXPECT_EQ(after.state(), *c.state) << c.name;
        else
            EXPECT_EQ(after, chunk) << c.name;
        EXPECT_EQ(run.source.downloads(), c.downloads) << c.name;
        EXPECT_EQ(storedResourceFiles(run.folder).size(), c.storedFiles) << c.name;
    }
}

TEST_F(CoordinatorTest, ARunAfterAnInterruptionPublishesNothingTwice) {
    std::stop_source stop;
    r.source.hook = [&](const std::string& call) {
        // When C's download is reached, the two files of A and the one of B are already stored.
        if (call == "download C 0") stop.request_stop();
    };
    EXPECT_THROW(r.run(planned.id(), false, stop.get_token()), CancellationError);
    ASSERT_EQ(r.stored(planned.id()).state(), State::paused);
    const std::vector<fs::path> first = storedResourceFiles(r.folder);
    ASSERT_EQ(first.size(), 3u);
    std::vector<uint64_t> inodes;
    // A file written anew and renamed into place would have another inode, so equal numbers show
    // that the second run left the stored files where they were.
    for (const auto& f : first) inodes.push_back(test::inodeOf(f));

    r.source.hook = {};
    r.run(planned.id());
    const BackupChunk done = r.stored(planned.id());
    ASSERT_EQ(done.state(), State::complete);
    const std::vector<fs::path> all = storedResourceFiles(r.folder);
    // Three files from the first run and one for C.
    EXPECT_EQ(all.size(), 4u);
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(test::inodeOf(first[i]), inodes[i]) << first[i];
    // Every receipt names a file that holds the source's bytes.
    for (const auto& [id, receipt] : done.receipts())
        for (size_t j = 0; j < receipt.resources.size(); ++j)
            EXPECT_EQ(test::readFile(r.folder / *receipt.resources[j].relativePath).size(),
                      static_cast<size_t>(*r.source.record(id).resources[j].byteSize));
}

// However a run ends part-way, each item it stored keeps its receipt, and the
// next run downloads only the items without one (it still checks every
// stored file before completing).
TEST(CoordinatorResume, AResumedRunReadsFromTheLibraryOnlyTheItemsWithoutAReceipt) {
    struct Case {
        const char* how;
        std::string at;  // the call the first run ends at
        bool cancelled;
        State left;
    };
    const std::vector<Case> cases{{"paused", "download C 0", true, State::paused},
                                  {"a read of the library fails", "download C 0", false, State::failed},
                                  {"paused at the first item", "download A 0", true, State::paused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        test::ArchiveRun r;
        const BackupChunk planned = planThreeItems(r);
        std::stop_source stop;
        r.source.hook = [&](const std::string& call) {
            // The two endings share one hook: a stop leaves the chunk paused, while an exception
            // from the library leaves it failed.
            if (call != c.at) return;
            if (c.cancelled) stop.request_stop();
            else throw std::runtime_error("unreadable");
        };
        // The type of the error depends on how the run ended, and the state checked below tells
        // the two apart.
        EXPECT_ANY_THROW(r.run(planned.id(), false, stop.get_token()));
        const BackupChunk left = r.stored(planned.id());
        ASSERT_EQ(left.state(), c.left);
        std::set<std::string> receipted;
        for (const auto& [id, receipt] : left.receipts()) receipted.insert(id);
        std::set<std::string> expected;
        // Builds the expected downloads from the receipts that were left. Ending at C leaves
        // receipts for A and B, so just download C 0 is expected; ending at A leaves none, so all
        // four are.
        for (const char* id : {"A", "B", "C"})
            if (!receipted.contains(id)) expected.insert(std::string("download ") + id + " 0");
        if (!receipted.contains("A")) expected.insert("download A 1");
        EXPECT_EQ(receipted.size(), c.at == "download C 0" ? 2u : 0u);

        std::set<std::string> downloads;
        r.source.hook = [&](const std::string& call) {
            if (call.starts_with("download ")) downloads.insert(call);
        };
        // The source counts downloads across both runs, so the first run's share has to be
        // subtracted.
        const int before = r.source.downloads();
        r.run(planned.id());
        EXPECT_EQ(r.stored(planned.id()).state(), State::complete);
        EXPECT_EQ(downloads, expected);
        // The set would hide a resource that was downloaded twice; the count does not.
        EXPECT_EQ(r.source.downloads() - before, static_cast<int>(expected.size()));
        for (const auto& [id, receipt] : left.receipts())
            EXPECT_TRUE(r.stored(planned.id()).receipts().at(id) == receipt) << id;
    }
}

// Resources: A.jpg, A-1.jpg, B.jpg, C.jpg, all staged at once and proven on
// three threads.
TEST_F(CoordinatorTest, AnEarlierProofThatFailsAfterALaterOnePassedDecidesTheOutcome) {
    struct Case {
        const char* failing;
        const char* passesFirst; // a later resource whose proof must pass before the failing one fails
        size_t storedFiles;
    };
    // The stored files are those before the failing one: none before A.jpg, A.jpg before A-1.jpg,
    // and both files of A before B.jpg. The later resource that passed must not be stored.
    const std::vector<Case> cases{{"A.jpg", "B.jpg", 0}, {"A-1.jpg", "C.jpg", 1}, {"B.jpg", "C.jpg", 2}};
    for (const auto& c : cases) {
        test::ArchiveRun run;
        const BackupChunk chunk = planThreeItems(run);
        std::promise<void> laterPassed;
        std::shared_future<void> passed = laterPassed.get_future().share();
        // Written on a proof thread and read by the test, hence atomic.
        std::atomic<bool> waited{false};
        const test::StagedProof proof = [&](const ResourceFile& resource, std::stop_token) {
            // This proof returns right after the signal, as its name is not the failing one, so it
            // counts as passed.
            if (resource.originalFilename == c.passesFirst) laterPassed.set_value();
            if (resource.originalFilename != c.failing) return;
            // The time limit keeps a coordinator that proves one resource after another from
            // hanging the test; waited then stays false and the check below fails.
            waited = passed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            throw std::runtime_error(resource.originalFilename + " does not decode");
        };
        // The limits are the number of resources staged ahead, their bytes, and the workers. The
        // four files hold 50 bytes together, so neither of the first two limits holds anything
        // back here.
        ChunkResourceCoordinator coordinator(run.catalog, run.execution, run.access, test::stagingExporter({}, proof),
                                             {4, int64_t{1} << 30, 3});
        std::string error;
        try {
            // The capture throws an error of its own, so a run that went on to it after a failed
            // proof would report the wrong message.
            coordinator.runResources(
                chunk.id(), run.root, run.source, run.staging.path(), false,
                [](ArchiveWriter&) -> std::string { throw std::logic_error("captured after a failure"); }, {});
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_TRUE(waited) << c.failing;
        EXPECT_EQ(error, std::string(c.failing) + " does not decode");
        EXPECT_EQ(run.stored(chunk.id()).state(), State::failed) << c.failing;
        EXPECT_EQ(storedResourceFiles(run.folder).size(), c.storedFiles) << c.failing;
        // Files that were staged and perhaps already proven must be cleared away together with the
        // failed one.
        EXPECT_EQ(stagingFolders(run.staging.path()), 0u) << c.failing;
    }
}

// Resources are downloaded on several workers at once, into one staging
// folder; a download that fails while the ones after it are already under
// way is still the error, reported after everything before it was stored.
TEST(CoordinatorAhead, AFailedDownloadAmongOthersRunningIsTheErrorAfterEverythingBeforeIt) {
    struct Case {
        const char* failing;
        size_t storedFiles;
        std::set<std::string> receipted;
    };
    // A needs both of its files for a receipt. If download A 1 fails, one file is stored but no
    // item is receipted; if download B 0 fails, A is complete and has its receipt.
    const std::vector<Case> cases{{"download A 0", 0, {}},
                                  {"download A 1", 1, {}},
                                  {"download B 0", 2, {"A"}},
                                  {"download C 0", 3, {"A", "B"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        test::ArchiveRun run;
        const BackupChunk chunk = planThreeItems(run);
        // Counts the downloads that have begun, on whichever worker they run.
        std::atomic<int> started{0};
        std::atomic<size_t> mostFolders{0};
        run.source.hook = [&](const std::string& call) {
            if (!call.starts_with("download ")) return;
            ++started;
            mostFolders = std::max(mostFolders.load(), stagingFolders(run.staging.path()));
            // The failing one waits until every download it may overlap began.
            if (call == c.failing) {
                eventually([&] { return started == 4; });
                throw std::runtime_error("unreadable");
            }
        };
        // The proof accepts everything, so the download is the one thing that can fail. Four
        // workers let all four downloads be under way together.
        ChunkResourceCoordinator coordinator(run.catalog, run.execution, run.access,
                                             test::stagingExporter({}, [](auto&&...) {}), {4, int64_t{1} << 30, 4});
        std::string error;
        try {
            coordinator.runResources(chunk.id(), run.root, run.source, run.staging.path(), false,
                                     test::sidecarCapture(run.catalog, chunk.id()), {});
        } catch (const NativeStorageError& e) {
            error = e.what();
        }
        // The text "download " is nine characters long, so index 9 is the item's letter: download
        // A 1 gives A.
        const std::string item = std::string(c.failing).substr(9, 1);
        // The hook throws a plain runtime_error, but the run reports a NativeStorageError whose
        // message names the item it belongs to.
        EXPECT_NE(error.find("(item " + item + ")"), std::string::npos) << error;
        const BackupChunk after = run.stored(chunk.id());
        EXPECT_EQ(after.state(), State::failed);
        std::set<std::string> receipted;
        for (const auto& [id, receipt] : after.receipts()) receipted.insert(id);
        EXPECT_EQ(receipted, c.receipted);
        EXPECT_EQ(storedResourceFiles(run.folder).size(), c.storedFiles);
        // The downloads share one staging folder; a folder per worker would show up here as more
        // than one.
        EXPECT_EQ(mostFolders, 1u);
        EXPECT_EQ(stagingFolders(run.staging.path()), 0u);
    }
}

TEST_F(CoordinatorTest, CancellingWhileProofsRunStopsThemAndKeepsNothingStaged) {
    std::stop_source stop;
    std::atomic<int> proofsStarted{0};
    std::atomic<int> proofsStopped{0};
    const test::StagedProof proof = [&](const ResourceFile&, std::stop_token token) {
        ++proofsStarted;
        // Counts a proof as stopped only if it saw the request through its own token, not if it
        // merely ran out of time.
        if (eventually([&] { return token.stop_requested(); })) ++proofsStopped;
        // Ends the proof with a cancellation; returning normally would let the resource count as
        // proven and be stored.
        throwIfCancelled(token);
    };
    // A worker for each resource, so C's download runs while the three
    // proofs before it hold theirs.
    ChunkResourceCoordinator coordinator(r.catalog, r.execution, r.access, test::stagingExporter({}, proof),
                                         {4, int64_t{1} << 30, 4});
    r.source.hook = [&](const std::string& call) {
        // Holds C's download back until the proofs of A's two files and of B have started, so the
        // stop meets three running proofs and one running download.
        if (call == "download C 0" && eventually([&] { return proofsStarted == 3; })) stop.request_stop();
    };
    EXPECT_THROW(coordinator.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                                          test::sidecarCapture(r.catalog, planned.id()), stop.get_token()),
                 CancellationError);
    // C was cancelled during its download, so its proof must not have started.
    EXPECT_EQ(proofsStarted, 3);
    EXPECT_EQ(proofsStopped, 3);
    EXPECT_EQ(r.stored(planned.id()).state(), State::paused);
    // No proof passed before the stop, so nothing may have been published.
    EXPECT_TRUE(storedResourceFiles(r.folder).empty());
    EXPECT_EQ(stagingFolders(r.staging.path()), 0u);

    // What was staged and discarded is staged again; the run completes.
    ChunkResourceCoordinator again(r.catalog, r.execution, r.access, test::stagingExporter({}, [](auto&&...) {}),
                                   {4, int64_t{1} << 30, 3});
    r.source.hook = {};
    // The default token has no stop source behind it, so this run cannot be cancelled by the
    // earlier request.
    again.runResources(planned.id(), r.root, r.source, r.staging.path(), false,
                       test::sidecarCapture(r.catalog, planned.id()), {});
    EXPECT_EQ(r.stored(planned.id()).state(), State::complete);
    EXPECT_EQ(storedResourceFiles(r.folder).size(), 4u);
}

// Sizes: A.jpg 11 bytes, A-1.jpg 15, B.jpg 11, C.jpg 13. Proofs hold on until
// a download found the window as full as it may get, so a window that
// overfills shows.
TEST_F(CoordinatorTest, StagingAheadStopsAtTheCountAndTheBytesWhicheverComesFirst) {
    struct Case {
        size_t resources;
        int64_t bytes;
        size_t mostStaged;
    };
    // In order, 30 bytes hold 11 + 15 = 26 but not the next 11, so two are staged; 40 hold 37 but
    // not the last 13, so three are. A limit of 1 byte still expects one, as a resource larger
    // than the whole window must be let in alone or the run could not go on.
    const std::vector<Case> cases{
        {2, 1000, 2}, {3, 1000, 3}, {10, 1000, 4}, {10, 30, 2}, {10, 40, 3}, {10, 1, 1}, {1, 1000, 1}};
    for (const auto& c : cases) {
        test::ArchiveRun run;
        const BackupChunk chunk = planThreeItems(run);
        std::atomic<size_t> most{0};
        run.source.hook = [&](const std::string& call) {
            // Looked at from inside a download, where the count includes the resource being
            // fetched: a window of one is expected to show 1.
            if (call.starts_with("download")) most = std::max(most.load(), stagedResources(run.staging.path()));
        };
        // Held until a download has seen the window full: waiting only for
        // the files to be there would let a proof go, and its file be
        // published, before the last download's look, on a busy machine.
        const test::StagedProof proof = [&](const ResourceFile&, std::stop_token) {
            // Once all four downloads are counted, no further look will come, so the proofs stop
            // waiting for a fuller window.
            eventually([&] { return most.load() >= c.mostStaged || run.source.downloads() == 4; });
        };
        // With as many workers as resources, it is the window and not a shortage of workers that
        // limits what is staged.
        ChunkResourceCoordinator coordinator(run.catalog, run.execution, run.access,
                                             test::stagingExporter({}, proof), {c.resources, c.bytes, 4});
        coordinator.runResources(chunk.id(), run.root, run.source, run.staging.path(), false,
                                 test::sidecarCapture(run.catalog, chunk.id()), {});
        // The check is for equality, so a window that stays emptier than allowed fails just as one
        // that overfills does.
        EXPECT_EQ(most, c.mostStaged) << c.resources << " resources, " << c.bytes << " bytes";
        EXPECT_EQ(storedResourceFiles(run.folder).size(), 4u);
        EXPECT_EQ(stagingFolders(run.staging.path()), 0u);
    }
}

} // namespace
} // namespace pelorin
