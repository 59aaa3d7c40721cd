/*
 * Runs ChunkExecutor over one planned chunk of five members in an in-memory catalog and checks
 * which state, revision and receipts each outcome leaves behind. A run scans, exports, verifies,
 * writes a receipt per member, captures the metadata and publishes the completion, with each stage
 * supplied as a function in ChunkRunSteps. The tests swap a stage for one that throws, requests a
 * stop or returns wrong data, then read the chunk back. The start, each receipt and the closing
 * state change raise the revision by one each, so an expected revision counts the writes that got
 * through.
 */
#include "CatalogTestSupport.h"
#include "TestSupport.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/ChunkExecutor.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "PelorinCore/Records/ExportJob.h"
#include "Platform/Time/WallClock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <map>
#include <optional>
#include <thread>

namespace pelorin {
namespace {

using State = BackupChunk::State;
using Code = BackupChunkError::Code;

const UUID executorDestination = *UUID::parse("0D2B7C41-5A6E-4F3B-9C8D-7E1F2A3B4C5D");
// Kept in sorted order, because a std::set hands the ids to the export and verify steps sorted;
// position 3 of a verified list is therefore D both here and there.
const std::vector<std::string> executorMembers{"A", "B", "C", "D", "E"};

/// A member as the library reports it and as a planned chunk holds it.
AssetRecord scannedMember(const std::string& id, double seconds) {
    // The empty object counts as library metadata being present, whereas a null in its place would
    // leave the record unfit for a receipt.
    AssetRecord r = test::makeAsset(id, seconds);
    r.photoKitMetadata = MetadataValue::object({});
    return r;
}

/// The member with a stored copy recorded: fit to be a receipt.
AssetRecord storedCopyOf(AssetRecord r) {
    // The hash and the embedded metadata matter to the executor: a run whose record lacks the
    // hash, or has a null for the metadata, ends as incomplete.
    for (ResourceFile& f : r.resources) {
        f.relativePath = "2024/01/" + r.id + ".jpg";
        f.byteSize = 1000;
        f.sha256 = std::string(64, 'c');
        f.embeddedMetadata = MetadataValue::object({});
    }
    return r;
}

/// The outcome of one run: the error it threw, as a short name.
std::string runOutcome(const std::function<void()>& call) {
    // Handlers are tried in order, so the general std::exception one comes last; placed earlier it
    // would take errors derived from it and report what() instead of the description of their
    // code. An exception of a type not listed here passes through to the test.
    try {
        call();
        return "ok";
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const BackupChunkError& e) {
        return std::string(BackupChunkError::description(e.code()));
    } catch (const NativeStorageError& e) {
        return NativeStorageError::describe(e);
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// An in-memory catalog holding one planned chunk of five members, and steps
/// that do what the archive's steps do to the catalog (without any files).
class ChunkExecutorTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and later ones use earlier ones: the
    // executor needs the catalog and the clock, the planned chunk needs the members, and the steps
    // need the stop source. Reordering them would read objects that do not exist yet.
    Catalog catalog;
    ScriptedWallClock clock;
    ChunkExecutor executor{catalog, clock};
    std::vector<AssetRecord> members = [] {
        std::vector<AssetRecord> out;
        for (size_t i = 0; i < executorMembers.size(); ++i)
            out.push_back(scannedMember(executorMembers[i], 100.0 * static_cast<double>(i + 1)));
        return out;
    }();
    // Holds the members exactly as the default scan reports them, so an unchanged scan matches the
    // plan and any difference comes from the test.
    BackupChunk planned{test::libraryID, executorDestination, "Month", BackupSelection::all(), members, Date(1000),
                        test::identifiers};
    // Declared before the steps, since workingSteps takes a token from it. A test that replaces
    // the source must also rebuild the steps or hand them a new token, because the old token stays
    // tied to the old source.
    std::stop_source stop;
    std::vector<BackupChunk> published;
    ChunkRunSteps steps = workingSteps();

    // The executor is given just an id and loads the chunk from the catalog, so the plan has to be
    // stored before any run.
    void SetUp() override { catalog.saveChunk(planned); }

    // The export and verify steps work on the fixture's catalog, so a test that runs on another
    // catalog has to replace both. The remaining steps do not touch a catalog.
    ChunkRunSteps workingSteps() {
        ChunkRunSteps s;
        s.scan = [this] {
            std::vector<AssetRecord> all = members;
            all.push_back(scannedMember("outside", 50));  // not a member: ignored
            return all;
        };
        // Reads back the records that the run stored from its scan, which must therefore be in the
        // catalog before the export begins. The second argument, the callback for an item proven
        // during export, goes unused, so with these steps the receipts come from the verify step
        // alone.
        s.exportItems = [this](const std::set<std::string>& ids, auto&&) {
            std::vector<AssetRecord> copies;
            for (const std::string& id : ids) copies.push_back(storedCopyOf(*catalog.asset(id)));
            catalog.upsert(copies);
            // The jobs have to read verified when the export returns; an export that leaves them
            // as they were makes the run end as incomplete.
            for (const std::string& id : ids)
                catalog.save(ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt});
        };
        // Returns one record per requested id. The executor compares the answer with the members,
        // so a missing or foreign id ends the run as incomplete before the first receipt.
        s.verify = [this](const std::set<std::string>& ids) {
            std::vector<AssetRecord> out;
            for (const std::string& id : ids) out.push_back(*catalog.asset(id));
            return out;
        };
        s.captureMetadata = [] { return std::string("metadata/2024-01.json"); };
        // Echoes the captured path, because the receipt has to name the same snapshot that the
        // capture returned.
        s.metadataReceipt = [](const std::string& path) {
            return MetadataSnapshotReceipt(path, 10, std::string(64, 'b'));
        };
        // Keeps a copy of each completed chunk handed over, so a test can compare what was
        // published with what the catalog stored.
        s.publishCompletion = [this](const BackupChunk& c, const std::string&) { published.push_back(c); };
        s.stop = stop.get_token();
        return s;
    }

    ChunkRunRequest request(bool resumeInterrupted = false) {
        return {planned.id(), test::libraryID, executorDestination, resumeInterrupted};
    }
    std::string run(bool resumeInterrupted = false) {
        return runOutcome([&] { executor.run(request(resumeInterrupted), steps); });
    }
    // Reads the catalog anew at each call, so the result shows what was saved and not what the
    // executor holds in memory.
    BackupChunk stored() { return *catalog.chunk(planned.id()); }

    /// Calls `onSave` after every receipt row the catalog writes.
    void onReceiptSaved(std::function<void()> onSave) {
        receiptHook_ = std::move(onSave);
        catalog.db().write([this](SQLiteDatabase& db) {
            // The lambda captures nothing, which lets it convert to the plain function pointer
            // SQLite expects; the hook reaches it as the function's user data instead.
            const auto call = [](sqlite3_context* context, int, sqlite3_value**) {
                (*static_cast<std::function<void()>*>(sqlite3_user_data(context)))();
                sqlite3_result_null(context);
            };
            // ASSERT returns from this lambda alone, so after a failed registration the trigger is
            // not created but the calling test goes on.
            ASSERT_EQ(sqlite3_create_function(db.handle(), "receiptSaved", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                              &receiptHook_, call, nullptr, nullptr),
                      SQLITE_OK);
            // A TEMP trigger belongs to this connection and leaves the catalog's own schema as it
            // is. It fires inside the insert statement, so the hook runs while the receipt is
            // still being written and before the executor gets control back.
            db.execute("CREATE TEMP TRIGGER receiptSavedHook AFTER INSERT ON main.backupChunkReceipt "
                       "BEGIN SELECT receiptSaved(); END");
        });
    }

private:
    // SQLite is given the address of this member, not a copy, so it must stay in place for as long
    // as the trigger can fire. That is why the hook is not a local of onReceiptSaved.
    std::function<void()> receiptHook_;
};

// ---- failures after the start ------------------------------------------------

TEST_F(ChunkExecutorTest, AFailureAtEachGuardedStepPausesOrFailsTheChunkAtTheRevisionItLastSaved) {
    // The revision once the start is saved. With a planned revision of 1 this is 2, and a run that
    // pauses or fails before its first receipt ends at 3.
    const int64_t started = planned.revision() + 1;
    // The revision once all five receipts are saved. With a planned revision of 1 it is 2 + 5 = 7,
    // so a failure in the capture or in publishing ends at 8 and keeps five receipts.
    const int64_t allReceipts = started + static_cast<int64_t>(executorMembers.size());
    struct Case {
        const char* name;
        // Applied to steps that already work on the case's own catalog, so a change may wrap a
        // step as well as replace it.
        std::function<void(ChunkRunSteps&)> change;
        std::string outcome;
        State state;
        int64_t revision;
        size_t receipts;
    };
    // The parameter pack lets one lambda stand in for the scan, which takes no argument, and for
    // verify, which takes the ids.
    const auto fails = [](auto&&...) -> std::vector<AssetRecord> { throw std::runtime_error("step failed"); };
    const auto cancels = [](auto&&...) -> std::vector<AssetRecord> { throw CancellationError(); };
    const std::string incomplete(BackupChunkError::description(Code::incomplete));
    const std::string sourceChanged(BackupChunkError::description(Code::sourceChanged));
    // Cancellation leaves the chunk paused and any other error leaves it failed, whichever stage
    // it comes from. Both cost one revision and keep the receipts saved so far.
    const std::vector<Case> cases{
        {"cancelled before the scan", [&](ChunkRunSteps&) { stop.request_stop(); }, "cancelled", State::paused,
         started + 1, 0},
        {"scan fails", [&](ChunkRunSteps& s) { s.scan = fails; }, "step failed", State::failed, started + 1, 0},
        {"scan cancelled", [&](ChunkRunSteps& s) { s.scan = cancels; }, "cancelled", State::paused, started + 1, 0},
        {"scan misses a member",
         [&](ChunkRunSteps& s) { s.scan = [this] { return std::vector<AssetRecord>(members.begin() + 1, members.end()); }; },
         sourceChanged, State::failed, started + 1, 0},
        {"scan doubles a member",
         [&](ChunkRunSteps& s) {
             // Gives A, B, C, D, A: still five records, but E is missing and A appears twice.
             // Comparing the number of records would not notice this.
             s.scan = [this] {
                 auto all = members;
                 all.back() = members.front();
                 return all;
             };
         },
         sourceChanged, State::failed, started + 1, 0},
        {"scan reports a changed member",
         [&](ChunkRunSteps& s) {
             // The ids all match here; one changed file name in C is enough for the source to
             // count as changed.
             s.scan = [this] {
                 auto all = members;
                 all[2].resources[0].originalFilename = "renamed.jpg";
                 return all;
             };
         },
         sourceChanged, State::failed, started + 1, 0},
        {"export fails", [&](ChunkRunSteps& s) { s.exportItems = [](auto&&, auto&&) { throw std::runtime_error("no export"); }; },
         "no export", State::failed, started + 1, 0},
        {"export cancelled", [&](ChunkRunSteps& s) { s.exportItems = [](auto&&, auto&&) { throw CancellationError(); }; },
         "cancelled", State::paused, started + 1, 0},
        {"stopped while exporting",
         [&](ChunkRunSteps& s) { s.exportItems = [&, e = s.exportItems](auto&& ids, auto&& proven) {
             // The export finishes its work first, so the stop can be noticed only after the step
             // has returned. No receipt exists yet, as this export does not report items as
             // proven.
             e(ids, proven);
             stop.request_stop();
         }; },
         "cancelled", State::paused, started + 1, 0},
        {"export leaves items unverified", [&](ChunkRunSteps& s) { s.exportItems = [](auto&&, auto&&) {}; }, incomplete,
         State::failed, started + 1, 0},
        {"verify fails", [&](ChunkRunSteps& s) { s.verify = fails; }, "step failed", State::failed, started + 1, 0},
        {"verify gives one too few",
         [&](ChunkRunSteps& s) {
             // The working step is copied into v before s.verify is overwritten. Calling s.verify
             // from inside its own replacement would recurse without end.
             s.verify = [v = s.verify](auto&& ids) {
                 auto out = v(ids);
                 out.pop_back();
                 return out;
             };
         },
         incomplete, State::failed, started + 1, 0},
        {"verify gives another item",
         [&](ChunkRunSteps& s) {
             // Five records come back for five ids, but the last is not a member, so the ids must
             // be checked and not just the count.
             s.verify = [v = s.verify](auto&& ids) {
                 auto out = v(ids);
                 out.back().id = "outside";
                 return out;
             };
         },
         incomplete, State::failed, started + 1, 0},
        {"a record unfit for a receipt after three",
         [&](ChunkRunSteps& s) {
             // Index 3 is D, so A, B and C get their receipts before the missing hash is met.
             // Three receipts and the failure make started + 4, and the three stay stored.
             s.verify = [v = s.verify](auto&& ids) {
                 auto out = v(ids);
                 out[3].resources[0].sha256.reset();
                 return out;
             };
         },
         std::string(BackupChunkError::description(Code::incomplete)), State::failed, started + 4, 3},
        {"capture fails", [&](ChunkRunSteps& s) { s.captureMetadata = []() -> std::string { throw std::runtime_error("no capture"); }; },
         "no capture", State::failed, allReceipts + 1, 5},
        {"capture cancelled", [&](ChunkRunSteps& s) { s.captureMetadata = []() -> std::string { throw CancellationError(); }; },
         "cancelled", State::paused, allReceipts + 1, 5},
        {"stopped while capturing",
         [&](ChunkRunSteps& s) { s.captureMetadata = [&] { stop.request_stop(); return std::string("metadata/2024-01.json"); }; },
         "cancelled", State::paused, allReceipts + 1, 5},
        {"snapshot receipt one character off",
         [&](ChunkRunSteps& s) {
             // The receipt is well formed and differs from the captured path in the month alone,
             // 02 against 01, so this case fails on the comparison of the two paths.
             s.metadataReceipt = [](const std::string&) {
                 return MetadataSnapshotReceipt("metadata/2024-02.json", 10, std::string(64, 'b'));
             };
         },
         incomplete, State::failed, allReceipts + 1, 5},
        {"publishing fails",
         [&](ChunkRunSteps& s) { s.publishCompletion = [](const BackupChunk&, const std::string&) { throw std::runtime_error("not linked"); }; },
         "not linked", State::failed, allReceipts + 1, 5},
    };
    for (const auto& c : cases) {
        // Each case needs the chunk back in its planned state and revision, since the expected
        // revisions are counted from there.
        Catalog fresh;
        fresh.saveChunk(planned);
        ChunkExecutor own(fresh, clock);
        // Has to precede workingSteps, which takes its token here; otherwise a stop requested by
        // one case would cancel the next case before its scan.
        stop = std::stop_source();
        published.clear();
        steps = workingSteps();
        // The default steps use the fixture's catalog: point them at this one.
        steps.exportItems = [&](const std::set<std::string>& ids, auto&&) {
            std::vector<AssetRecord> copies;
            for (const std::string& id : ids) copies.push_back(storedCopyOf(*fresh.asset(id)));
            fresh.upsert(copies);
            for (const std::string& id : ids)
                fresh.save(ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt});
        };
        steps.verify = [&](const std::set<std::string>& ids) {
            std::vector<AssetRecord> out;
            for (const std::string& id : ids) out.push_back(*fresh.asset(id));
            return out;
        };
        // Comes last, so that a case wrapping a step captures the version that works on the case's
        // catalog.
        c.change(steps);
        EXPECT_EQ(runOutcome([&] { own.run(request(), steps); }), c.outcome) << c.name;
        const BackupChunk after = *fresh.chunk(planned.id());
        EXPECT_EQ(after.state(), c.state) << c.name;
        EXPECT_EQ(after.revision(), c.revision) << c.name;
        EXPECT_EQ(after.receipts().size(), c.receipts) << c.name;
        // The id must be released on the error paths too, or the chunk could not be run again by
        // the same executor.
        EXPECT_FALSE(own.isRunning(planned.id())) << c.name;
    }
}

// The scan's results are saved before the export starts, so a cancelled export leaves five records
// and five pending jobs for the next run to use.
TEST_F(ChunkExecutorTest, CancellingDuringExportKeepsTheItemRecordsAndJobsOfTheScan) {
    steps.exportItems = [](const std::set<std::string>&, auto&&) { throw CancellationError(); };
    EXPECT_EQ(run(), "cancelled");
    EXPECT_EQ(stored().state(), State::paused);
    // One revision for the start and one for the pause.
    EXPECT_EQ(stored().revision(), planned.revision() + 2);
    for (const std::string& id : executorMembers) EXPECT_TRUE(catalog.asset(id)) << id;
    EXPECT_FALSE(catalog.asset("outside"));
    // Comparing the whole map also shows that no job is in any other state and that the scanned
    // outsider got none.
    EXPECT_EQ(catalog.jobCounts(), (std::map<ExportState, int64_t>{{ExportState::pending, 5}}));
}

TEST_F(ChunkExecutorTest, CancellingInTheReceiptLoopKeepsTheReceiptsAlreadySaved) {
    int saved = 0;
    onReceiptSaved([&] {
        // Requests the stop during the third insert. That receipt is still saved, and the run
        // pauses before a fourth. The counter has passed 3 when the chunk is resumed, so the hook
        // does not stop the second run.
        if (++saved == 3) stop.request_stop();
    });
    EXPECT_EQ(run(), "cancelled");
    EXPECT_EQ(stored().state(), State::paused);
    EXPECT_EQ(stored().receipts().size(), 3u);
    // One for the start, three for the receipts and one for the pause.
    EXPECT_EQ(stored().revision(), planned.revision() + 1 + 3 + 1);

    // The next run takes the paused chunk up and completes it.
    stop = std::stop_source();
    // The old steps still carry the token of the stopped source and would cancel the new run at
    // once.
    steps = workingSteps();
    EXPECT_EQ(run(), "ok");
    EXPECT_EQ(stored().state(), State::complete);
}

TEST_F(ChunkExecutorTest, AnotherWriterMovingTheChunkOnIsLeftAloneAndTheStepErrorReported) {
    steps.exportItems = [this](const std::set<std::string>&, auto&&) {
        // Plays a second writer: it pauses the chunk behind the executor's back and so moves the
        // stored revision one past the executor's. The executor's own failure must not overwrite
        // that, which is why the state stays paused although the step threw.
        BackupChunk moved = *catalog.chunk(planned.id());
        moved.pause();
        catalog.saveChunk(moved);
        throw std::runtime_error("export failed");
    };
    EXPECT_EQ(run(), "export failed");
    EXPECT_EQ(stored().state(), State::paused);
    EXPECT_EQ(stored().revision(), planned.revision() + 2);
}

// ---- admission, take-over, completion ---------------------------------------

TEST_F(ChunkExecutorTest, ASecondRunOfTheSameChunkIsRefusedWhileTheFirstWaitsOnAStep) {
    std::promise<void> entered;
    std::promise<void> release;
    // A promise can be fulfilled once, so if the second run got as far as the scan, set_value
    // would throw std::future_error and the outcome would differ from the expected refusal.
    steps.scan = [&, scan = steps.scan] {
        entered.set_value();
        release.get_future().wait();
        return scan();
    };
    // std::launch::async forces a thread of its own; a deferred call would not start until get,
    // and the wait on the next line would hang.
    auto first = std::async(std::launch::async, [&] { return run(); });
    entered.get_future().wait();
    EXPECT_TRUE(executor.isRunning(planned.id()));
    const int64_t revision = stored().revision();
    // The refusal has to come before any write, which the unchanged revision below confirms.
    EXPECT_EQ(run(), BackupChunkError::description(Code::invalidManifest));
    EXPECT_EQ(stored().revision(), revision);
    // The lines above use EXPECT and not ASSERT so that this one is reached. Leaving the test
    // earlier would block in the future's destructor, as the first run would still be waiting.
    release.set_value();
    EXPECT_EQ(first.get(), "ok");
    EXPECT_EQ(stored().state(), State::complete);
    EXPECT_FALSE(executor.isRunning(planned.id()));
}

TEST_F(ChunkExecutorTest, ARunningChunkIsTakenOverOnlyWhenAskedAndThenTwoRevisionsOn) {
    BackupChunk interrupted = planned;
    // Leaves the chunk as a process that died mid-run would: stored as running, with no executor
    // working on it.
    interrupted.begin();
    catalog.saveChunk(interrupted);

    EXPECT_EQ(run(false), BackupChunkError::description(Code::invalidTransition));
    EXPECT_EQ(stored(), interrupted);

    steps.scan = [this, scan = steps.scan] {
        // Paused and started again before anything else.
        EXPECT_EQ(stored().state(), State::running);
        // The interrupted start was one revision; the take-over adds a pause and a new start,
        // which makes three.
        EXPECT_EQ(stored().revision(), planned.revision() + 3);
        return scan();
    };
    EXPECT_EQ(run(true), "ok");
    EXPECT_EQ(stored().state(), State::complete);
}

TEST_F(ChunkExecutorTest, RefusedRunsChangeNothingAndFreeTheirId) {
    ASSERT_EQ(run(), "ok");
    const BackupChunk done = stored();
    // A complete chunk cannot be started again, and the attempt leaves it equal to what it was,
    // revision included.
    EXPECT_EQ(run(), BackupChunkError::description(Code::invalidTransition));
    EXPECT_EQ(stored(), done);
    EXPECT_FALSE(executor.isRunning(planned.id()));

    const std::string invalid(BackupChunkError::description(Code::invalidManifest));
    // An unknown chunk, a different library and a different destination are refused with the same
    // code. Each request has one wrong id, so each check is shown to work by itself.
    EXPECT_EQ(runOutcome([&] { executor.run({test::randomUUID(), test::libraryID, executorDestination}, steps); }),
              invalid);
    EXPECT_EQ(runOutcome([&] { executor.run({planned.id(), test::randomUUID(), executorDestination}, steps); }),
              invalid);
    EXPECT_EQ(runOutcome([&] { executor.run({planned.id(), test::libraryID, test::randomUUID()}, steps); }), invalid);
    EXPECT_EQ(stored(), done);
}

TEST_F(ChunkExecutorTest, TheCompletionIsStoredAndPublishedInOneWriteWithOrWithoutASnapshotReceipt) {
    ASSERT_EQ(run(), "ok");
    const BackupChunk done = stored();
    EXPECT_EQ(done.state(), State::complete);
    // One for the start, five for the receipts and one for the completion, so the publishing
    // itself costs no revision.
    EXPECT_EQ(done.revision(), planned.revision() + 1 + 5 + 1);
    // A chunk that carries a snapshot receipt is written with schema version 2; the second half of
    // this test shows that without one the planned version stays.
    EXPECT_EQ(done.schemaVersion(), 2);
    EXPECT_EQ(done.metadataSnapshot(), MetadataSnapshotReceipt("metadata/2024-01.json", 10, std::string(64, 'b')));
    EXPECT_EQ(done.completedAt(), Date::now(clock));
    ASSERT_EQ(published.size(), 1u);
    // The published chunk is already complete and carries its last revision, so it equals the
    // stored one in full.
    EXPECT_EQ(published.front(), done);

    Catalog other;
    BackupChunk older = planned;
    other.saveChunk(older);
    ChunkExecutor second(other, clock);
    // An empty function means that no snapshot receipt is made. The run still completes, and the
    // chunk then records the captured path alone.
    steps.metadataReceipt = nullptr;
    steps.exportItems = [&](const std::set<std::string>& ids, auto&&) {
        for (const std::string& id : ids) {
            other.upsert({storedCopyOf(*other.asset(id))});
            other.save(ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt});
        }
    };
    steps.verify = [&](const std::set<std::string>& ids) {
        std::vector<AssetRecord> out;
        for (const std::string& id : ids) out.push_back(*other.asset(id));
        return out;
    };
    second.run(request(), steps);
    const BackupChunk plain = *other.chunk(planned.id());
    EXPECT_EQ(plain.state(), State::complete);
    EXPECT_EQ(plain.metadataSnapshotPath(), "metadata/2024-01.json");
    EXPECT_EQ(plain.schemaVersion(), planned.schemaVersion());
    EXPECT_FALSE(plain.metadataSnapshot());
}

// ---- merge, full drive, lost completion ----------------------------------------

TEST_F(ChunkExecutorTest, WhatTheMergeKeptIsStoredAndReceipted) {
    // A title read on an earlier day; today's scan could not read it.
    AssetRecord earlier = members[1];
    earlier.title = "Harbour at dawn";
    // Stored before the run, so the scan of B meets a record that already has a title. The merge
    // must keep that title, and the receipt must show the merged record and not the scanned one.
    catalog.upsert({earlier});
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(catalog.asset("B")->title, "Harbour at dawn");
    EXPECT_EQ(stored().receipts().at("B").title, "Harbour at dawn");
}

TEST_F(ChunkExecutorTest, EachMemberIsMergedWithItsOwnStoredRecordWhateverOrderTheLibraryScansIn) {
    // Titles read on an earlier day for some members only; the library
    // reports the month in an order of its own, not the chunk's.
    const std::map<std::string, std::optional<std::string>> earlierTitles{
        {"A", std::nullopt}, {"B", "Harbour at dawn"}, {"C", std::nullopt}, {"D", "Lighthouse"}, {"E", "Pier"}};
    std::vector<AssetRecord> earlier;
    for (const AssetRecord& member : members) {
        // A and C are left out of the catalog altogether, so the stored records are B, D and E and
        // do not line up with the five members by position.
        if (!earlierTitles.at(member.id)) continue;
        AssetRecord r = member;
        r.title = earlierTitles.at(member.id);
        earlier.push_back(r);
    }
    catalog.upsert(earlier);
    // Reversing gives E, D, C, B, A and the swap makes it E, B, C, D, A. Pairing by position
    // instead of by id would hand a title to the wrong member.
    steps.scan = [this] {
        std::vector<AssetRecord> all(members.rbegin(), members.rend());
        std::swap(all[1], all[3]);
        return all;
    };
    ASSERT_EQ(run(), "ok");
    for (const auto& [id, title] : earlierTitles) {
        // Members without an earlier title are checked as well, since a wrong pairing could show
        // up as a title on A or C.
        EXPECT_EQ(catalog.asset(id)->title, title) << id;
        EXPECT_EQ(stored().receipts().at(id).title, title) << id;
    }
}

// A receipt is the record as the shared coding reproduces it, the one its
// manifest and the catalog read back. The record the catalog's export store
// has just given back is that already and is kept as it is; any other is
// first copied through the coding, and a copy left without its library's or
// its file's metadata is no receipt.
TEST_F(ChunkExecutorTest, EveryReceiptIsKeptAsTheCodingReproducesIt) {
    // Puts the null inside the metadata object, where the object itself is still present. A null
    // in place of the whole object is the case that makes a record unfit.
    const auto withNullInside = [](AssetRecord r) {
        for (ResourceFile& f : r.resources)
            f.embeddedMetadata = MetadataValue::object({{"Make", MetadataValue::string("Pelorin")},
                                                        {"Width", MetadataValue::integer(4032)},
                                                        {"Lens", MetadataValue::null()}});
        return r;
    };
    const auto verified = [](const std::string& id) {
        return ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt};
    };
    const auto storeExported = [&](Catalog& c, AssetRecord r) {
        // The job is made before the record is moved from, as it needs the id.
        const ExportJob job = verified(r.id);
        return c.storeExported(std::move(r), job);
    };
    // Takes the other way round: the record goes into the catalog and is read back, instead of
    // being returned by the export store.
    const auto upsertAndRead = [&](Catalog& c, const AssetRecord& r) {
        c.upsert({r});
        c.save(verified(r.id));
        return *c.asset(r.id);
    };
    struct Case {
        const char* name;
        /// Stores the item's copy; gives the record the export reports.
        std::function<AssetRecord(Catalog&, const AssetRecord& scanned)> export_;
        std::string outcome;  // of a run that stops after the export
        std::size_t receipts;
    };
    const Case cases[] = {
        {"as the export store gave it back",
         [&](Catalog& c, const AssetRecord& r) { return storeExported(c, storedCopyOf(r)); }, "cancelled", 5},
        {"as the export store gave it back, with a null inside its file's metadata",
         [&](Catalog& c, const AssetRecord& r) { return storeExported(c, withNullInside(storedCopyOf(r))); }, "cancelled",
         5},
        {"another than the export store gave back, its library metadata a null the text leaves out",
         [&](Catalog& c, const AssetRecord& r) {
             AssetRecord reported = storeExported(c, storedCopyOf(r));
             // Changing the record after the store returned it makes it a different record, so it
             // has to go through the coding again, and there the null is lost.
             reported.photoKitMetadata = MetadataValue::null();
             return reported;
         },
         // As its manifest would read it, it has no library metadata.
         std::string(BackupChunkError::description(Code::incomplete)), 0},
        {"as read from its stored text, with a null inside",
         [&](Catalog& c, const AssetRecord& r) { return upsertAndRead(c, withNullInside(storedCopyOf(r))); }, "cancelled",
         5},
        {"with a null for its file's metadata",
         [&](Catalog& c, const AssetRecord& r) {
             AssetRecord reported = storeExported(c, storedCopyOf(r));
             reported.resources.front().embeddedMetadata = MetadataValue::null();
             return reported;
         },
         std::string(BackupChunkError::description(Code::incomplete)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Catalog fresh;
        ChunkExecutor freshExecutor(fresh, clock);
        fresh.saveChunk(planned);
        std::map<std::string, AssetRecord> reported;
        // Each item is reported through the callback, so receipts are made during the export. An
        // unfit record must end the run there: had it passed, the outcome would be the
        // cancellation from verify and not incomplete.
        steps.exportItems = [&](const std::set<std::string>& ids, const ChunkRunSteps::ItemProven& proven) {
            for (const std::string& id : ids) proven(reported[id] = c.export_(fresh, *fresh.asset(id)));
        };
        // The run ends after the export: its receipts are the ones looked at,
        // not those the check of every stored file would keep again.
        steps.verify = [](const std::set<std::string>&) -> std::vector<AssetRecord> { throw CancellationError(); };
        EXPECT_EQ(runOutcome([&] { freshExecutor.run(request(), steps); }), c.outcome);
        const BackupChunk kept = *fresh.chunk(planned.id());
        EXPECT_EQ(kept.receipts().size(), c.receipts);
        for (const auto& [id, receipt] : kept.receipts()) {
            EXPECT_TRUE(jsonReproduction(reported.at(id)) == receipt) << id;
            // Coding a receipt a second time must change nothing, or reading it back would give a
            // different record from the one kept.
            EXPECT_TRUE(jsonReproduction(receipt) == receipt) << id;
        }
        // Sends the whole chunk through its text form, so the receipts are also compared as they
        // would be read from a manifest.
        const BackupChunk read = JsonCoding<BackupChunk>::decodeText(JsonCoding<BackupChunk>::encodeText(kept));
        EXPECT_TRUE(kept.receipts() == read.receipts());
    }
}

TEST_F(ChunkExecutorTest, ADriveFullStepStaysDriveFullWhenTheFailureCannotBeSavedEither) {
    steps.exportItems = [this](const std::set<std::string>&, auto&&) {
        // The drive, and with it the catalog, is full.
        catalog.db().write([](SQLiteDatabase& db) {
            // Capping the pages at the present count keeps the database from growing, but an
            // update that fits into the existing pages would still succeed. The trigger therefore
            // refuses updates of the chunk row outright.
            auto count = db.prepare("PRAGMA page_count");
            count.step();
            db.execute("PRAGMA max_page_count = " + std::to_string(count.int64(0)));
            db.execute("CREATE TEMP TRIGGER fullDrive BEFORE UPDATE ON main.backupChunk "
                       "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
        });
        throw NativeStorageError::insufficientSpace("Drive");
    };
    EXPECT_EQ(run(), NativeStorageError::describe(NativeStorageError::insufficientSpace("Drive")));
    // The failure could not be written, so the chunk still reads as running. A later run can take
    // it over if it asks to resume an interrupted chunk.
    EXPECT_EQ(stored().state(), State::running);
}

TEST_F(ChunkExecutorTest, ACompletionLostAfterPublishingIsRepairedBeforeAnyFailureIsRecorded) {
    struct Case {
        const char* name;
        bool repairs;
        bool repairThrows;
        std::string outcome;
        State state;
    };
    const std::vector<Case> cases{
        {"repaired", true, false, "ok", State::complete},
        {"nothing to repair", false, false, "write lost", State::failed},
        {"repair fails", false, true, "write lost", State::failed},
    };
    for (const auto& c : cases) {
        Catalog fresh;
        fresh.saveChunk(planned);
        ChunkExecutor own(fresh, clock);
        steps = workingSteps();
        steps.exportItems = [&](const std::set<std::string>& ids, auto&&) {
            for (const std::string& id : ids) {
                fresh.upsert({storedCopyOf(*fresh.asset(id))});
                fresh.save(ExportJob{id, ExportState::verified, 0, std::nullopt, std::nullopt});
            }
        };
        steps.verify = [&](const std::set<std::string>& ids) {
            std::vector<AssetRecord> out;
            for (const std::string& id : ids) out.push_back(*fresh.asset(id));
            return out;
        };
        std::optional<BackupChunk> linked;
        steps.publishCompletion = [&](const BackupChunk& completed, const std::string&) {
            // Keeps the published chunk and then throws, so the completion exists outside the
            // catalog while the catalog does not have it.
            linked = completed;
            throw std::runtime_error("write lost");
        };
        int repairs = 0;
        steps.repairLostCompletion = [&] {
            ++repairs;
            if (c.repairThrows) throw std::runtime_error("drive gone");
            if (!c.repairs) return false;
            // Saves the very chunk that was published, so the catalog ends up equal to it; a
            // return of true then turns the run into a success.
            fresh.saveChunk(*linked);
            return true;
        };
        // When there is nothing to repair, or the repair itself throws, the caller still gets the
        // first error, write lost, and not drive gone.
        EXPECT_EQ(runOutcome([&] { own.run(request(), steps); }), c.outcome) << c.name;
        EXPECT_EQ(repairs, 1) << c.name;
        EXPECT_EQ(fresh.chunk(planned.id())->state(), c.state) << c.name;
        if (c.repairs) {
            EXPECT_EQ(*fresh.chunk(planned.id()), *linked) << c.name;
        }
    }

    // A failure before publishing began asks for no repair.
    int repairs = 0;
    // Rebuilding also drops the functions that refer to the catalogs and counters of the loop
    // above, which no longer exist.
    steps = workingSteps();
    steps.captureMetadata = []() -> std::string { throw std::runtime_error("no capture"); };
    // Would report a successful repair if it were asked, so a run that called it here would not
    // end with the capture's error.
    steps.repairLostCompletion = [&] { return ++repairs > 0; };
    EXPECT_EQ(run(), "no capture");
    EXPECT_EQ(repairs, 0);
}

} // namespace
} // namespace pelorin
