#include "ExecutionTestSupport.h"
#include "FakeBackupHub.h"
#include "FaultInjectingFileSystem.h"

#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCore/Backup/BackupChunkError.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/SQLiteDatabase.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using PlanState = BackupPlan::State;
using SlotState = BackupPlan::Slot::State;
using PhaseKind = BackupProgress::Phase::Kind;

constexpr double runnerDay = 86'400;

/// The scripted library as a plan run reads it.
class ScriptedPlanSource final : public NativeBackupSource {
public:
    explicit ScriptedPlanSource(test::ScriptedChunkSource& base) : base_(base) {}

    UUID sourceLibraryID() const override { return base_.sourceLibraryID(); }
    void validate() override { base_.validate(); }
    std::vector<AssetRecord> scan(const std::set<std::string>& ids) override { return base_.scan(ids); }
    void download(const AssetRecord& asset, std::int64_t index, const fs::path& destination,
                  std::stop_token stop) override {
        base_.download(asset, index, destination, stop);
    }
    std::string displayName() const override { return "Scripted library"; }
    std::optional<ClosedDateRange> captureDateBounds() override { return std::nullopt; }
    std::vector<AssetRecord> records(Date from, Date until) override {
        std::vector<AssetRecord> out;
        for (AssetRecord& r : base_.all()) {
            if (r.creationDate && from <= *r.creationDate && *r.creationDate < until) out.push_back(std::move(r));
        }
        return out;
    }
    std::vector<AssetRecord> undatedRecords() override { return {}; }

private:
    test::ScriptedChunkSource& base_;
};

/// A three-month plan (January to March 1970, two items a month) onto a
/// destination on a fake volume, run through the fake hub; the archive's
/// files are reached through a file layer that can be made to fail.
class BackupRunnerTest : public ::testing::Test {
protected:
    test::ArchiveRun r;
    test::FaultInjectingFileSystem faulty{test::systemFiles()};
    ArchiveRoot::Access access{faulty, test::systemIdentifiers(), r.folders};
    ScriptedPlanSource source{r.source};
    test::FakeBackupHub hub{r.library, r.staging.path()};
    ScriptedBackupClock time{Date(10'000)};
    ScriptedWallClock wallClock;
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();
    std::vector<BackupProgress> reports;
    std::mutex reportsMutex;
    /// Runs on the run's thread with every report.
    std::function<void(const BackupProgress&)> onReport;
    BackupRunner runner{hub,
                        source,
                        std::nullopt,
                        space,
                        time.clock(),
                        wallClock,
                        access,
                        test::stagingExporter(),
                        [this](const BackupProgress& p) {
                            {
                                std::lock_guard lock(reportsMutex);
                                reports.push_back(p);
                            }
                            if (onReport) onReport(p);
                        }};
    BackupPlan plan = makePlan();

    void SetUp() override {
        // The cases script the library's calls by name, in the chunk's order.
        runner.setLookahead(test::oneAtATime());
        addItems("");
        hub.addDestination(r.catalog.storageLocations(r.library).front(),
                           std::shared_ptr<Catalog>(&r.catalog, [](Catalog*) {}));
        setDriveFree(1'000'000);
        hub.catalog().saveBackupPlan(plan);
    }

    BackupPlan makePlan() {
        const Calendar calendar = Calendar::gregorianUTC();
        std::vector<BackupPlan::Slot> slots;
        const std::vector<std::pair<double, double>> months{{0, 30}, {31, 58}, {59, 89}};
        const std::vector<std::string> titles{"January 1970", "February 1970", "March 1970"};
        for (size_t i = 0; i < months.size(); ++i) {
            slots.emplace_back(titles[i].substr(0, 3), titles[i],
                               BackupSelection::days(Date(months[i].first * runnerDay),
                                                     Date(months[i].second * runnerDay), calendar, false),
                               2);
        }
        return BackupPlan("Everything", r.library, r.destination, BackupSelection::all(), slots, false, 1'000,
                          BackupOrder::oldestFirst, Date(5'000), test::identifiers);
    }

    /// Two items a month, their ids starting with `prefix`.
    void addItems(const std::string& prefix) {
        r.source.add(prefix + "jan-1", 10 * runnerDay, {"january one", "january one alternate"});
        r.source.add(prefix + "jan-2", 20 * runnerDay, {"january two"});
        r.source.add(prefix + "feb-1", 40 * runnerDay, {"february one"});
        r.source.add(prefix + "feb-2", 50 * runnerDay, {"february two"});
        r.source.add(prefix + "mar-1", 70 * runnerDay, {"march one"});
        r.source.add(prefix + "mar-2", 80 * runnerDay, {"march two"});
    }
    void setDriveFree(int64_t bytes) { space->set(r.folder, ScriptedVolumeSpace::Volume::free(bytes)); }
    BackupPlan stored() { return *hub.catalog().backupPlan(plan.id()); }
    /// A fresh plan over items of their own (ids starting with `prefix`; the
    /// first round, with prefix "", has those of SetUp), so what an earlier
    /// round stored is not already on the drive.
    void freshRound(const std::string& prefix) {
        if (!prefix.empty()) addItems(prefix);
        plan = makePlan();
        hub.catalog().saveBackupPlan(plan);
        r.source.hook = nullptr;
        setDriveFree(1'000'000);
    }
    /// The drive's catalog may no longer grow and has no free page left.
    void fillDriveCatalog() {
        r.catalog.db().write([](SQLiteDatabase& db) {
            db.execute("CREATE TABLE IF NOT EXISTS filler (bytes BLOB)");
            auto count = db.prepare("PRAGMA page_count");
            count.step();
            db.execute("PRAGMA max_page_count = " + std::to_string(count.int64(0)));
        });
        for (;;) {
            try {
                r.catalog.db().write([](SQLiteDatabase& db) { db.execute("INSERT INTO filler VALUES (zeroblob(512))"); });
            } catch (const SQLiteError&) {
                return;
            }
        }
    }
    void makeRoomInDriveCatalog() {
        r.catalog.db().write([](SQLiteDatabase& db) {
            db.execute("PRAGMA max_page_count = 1073741823");
            db.execute("DROP TABLE IF EXISTS filler");
        });
    }
    std::vector<BackupProgress> reported() {
        std::lock_guard lock(reportsMutex);
        return reports;
    }
    void runToEnd() {
        ASSERT_TRUE(runner.start(plan.id()));
        runner.waitUntilIdle();
    }
};

TEST_F(BackupRunnerTest, AThreeMonthPlanRunsToCompleteSlotBySlot) {
    runToEnd();
    const BackupPlan done = stored();
    EXPECT_EQ(done.state, PlanState::complete);
    EXPECT_FALSE(done.lastError) << done.lastError.value_or("");
    for (const BackupPlan::Slot& slot : done.slots) {
        EXPECT_EQ(slot.state, SlotState::complete) << slot.title;
        EXPECT_EQ(slot.backedUpAssetCount, 2) << slot.title;
        ASSERT_TRUE(slot.chunkID);
        const BackupChunk chunk = *r.catalog.chunk(*slot.chunkID);
        EXPECT_EQ(chunk.state(), BackupChunk::State::complete);
        EXPECT_EQ(chunk.name(), "Everything \u00B7 " + slot.title);
        EXPECT_EQ(*hub.catalog().chunk(chunk.id()), chunk);
    }
    EXPECT_EQ(hub.imported().size(), 3u);
    const BackupProgress last = runner.currentProgress();
    EXPECT_EQ(last.phase.kind, PhaseKind::complete);
    EXPECT_EQ(last.slotIndex, 3);
    EXPECT_EQ(last.totalCopied, 7);
    EXPECT_FALSE(runner.isRunning());

    // A complete plan does not start again.
    EXPECT_FALSE(runner.start(plan.id()));
    EXPECT_FALSE(runner.start(test::randomUUID()));
}

TEST_F(BackupRunnerTest, EachWayARunEndsIsRecordedOnThePlanTheSlotAndThePhase) {
    struct Case {
        const char* name;
        std::function<void(const std::string& prefix)> arrange;
        PlanState plan;
        SlotState februarySlot;
        PhaseKind phase;
        std::function<std::string(const std::string& prefix)> sentence;  // the plan's last error; empty for none
        bool februaryHasChunk;
    };
    const std::string driveFull = BackupRunner::driveFullSentence("Drive");
    const std::vector<Case> cases{
        {"drive full at slot start",
         [this](const std::string& prefix) {
             r.source.hook = [this, prefix](const std::string& call) {
                 if (call == "download " + prefix + "jan-2 0") setDriveFree(900);
             };
         },
         PlanState::driveFull, SlotState::paused, PhaseKind::driveFull, [&](auto&) { return driveFull; }, false},
        {"drive full mid-slot",
         [this](const std::string& prefix) {
             r.source.hook = [this, prefix](const std::string& call) {
                 if (call == "download " + prefix + "feb-1 0") setDriveFree(1'005);
             };
         },
         PlanState::driveFull, SlotState::paused, PhaseKind::driveFull, [&](auto&) { return driveFull; }, true},
        {"drive's catalog full at the slot's first save",
         [this](const std::string&) {
             onReport = [this](const BackupProgress& p) {
                 if (p.slotTitle == "February 1970" && p.phase.kind == PhaseKind::preparing) fillDriveCatalog();
             };
         },
         PlanState::driveFull, SlotState::paused, PhaseKind::driveFull, [&](auto&) { return driveFull; }, false},
        {"paused mid-slot",
         [this](const std::string& prefix) {
             r.source.hook = [this, prefix](const std::string& call) {
                 if (call == "download " + prefix + "feb-1 0") runner.pause();
             };
         },
         PlanState::paused, SlotState::paused, PhaseKind::paused, [](auto&) { return std::string(); }, true},
        {"an unreadable item",
         [this](const std::string& prefix) {
             r.source.hook = [prefix](const std::string& call) {
                 if (call == "download " + prefix + "feb-2 0") throw std::runtime_error("unreadable");
             };
         },
         PlanState::failed, SlotState::failed, PhaseKind::failed,
         [](const std::string& prefix) {
             return "The backup stopped because \u201C" + prefix + "feb-2.jpg\u201D (item " + prefix +
                    "feb-2) could not be read from the photo library: unreadable. Repair or remove that item, then "
                    "resume the backup.";
         },
         true},
    };
    int round = 0;
    for (const auto& c : cases) {
        // Items of their own: what earlier cases stored is already on the drive.
        const std::string prefix = round++ == 0 ? "" : "case" + std::to_string(round) + "-";
        if (!prefix.empty()) addItems(prefix);
        plan = makePlan();
        hub.catalog().saveBackupPlan(plan);
        r.source.hook = nullptr;
        setDriveFree(1'000'000);
        c.arrange(prefix);
        runToEnd();
        const BackupPlan after = stored();
        EXPECT_EQ(after.state, c.plan) << c.name;
        EXPECT_EQ(after.lastError.value_or(""), c.sentence(prefix)) << c.name;
        EXPECT_EQ(after.slots[0].state, SlotState::complete) << c.name;
        EXPECT_EQ(after.slots[1].state, c.februarySlot) << c.name;
        EXPECT_EQ(after.slots[1].chunkID.has_value(), c.februaryHasChunk) << c.name;
        EXPECT_EQ(after.slots[2].state, SlotState::pending) << c.name;
        EXPECT_EQ(runner.currentProgress().phase.kind, c.phase) << c.name;
        if (c.phase == PhaseKind::driveFull) {
            EXPECT_EQ(runner.currentProgress().phase.text, "Drive") << c.name;
        }

        // The next run picks the plan up where it stopped and completes it.
        r.source.hook = nullptr;
        onReport = nullptr;
        setDriveFree(1'000'000);
        makeRoomInDriveCatalog();
        runToEnd();
        const BackupPlan resumed = stored();
        EXPECT_EQ(resumed.state, PlanState::complete) << c.name;
        if (c.februaryHasChunk) {
            EXPECT_EQ(resumed.slots[1].chunkID, after.slots[1].chunkID) << c.name;
        }
    }
}

TEST_F(BackupRunnerTest, ASlotWhoseChunkIsAlreadyCompleteIsImportedWithoutCopyingAgain) {
    // A quit between the chunk's completion and the plan's save.
    const BackupChunk january = r.plan({"jan-1", "jan-2"});
    r.run(january.id());
    plan.slots[0].chunkID = january.id();
    hub.catalog().saveBackupPlan(plan);
    const int downloads = r.source.downloads();

    runToEnd();
    const BackupPlan after = stored();
    EXPECT_EQ(after.state, PlanState::complete);
    EXPECT_EQ(after.slots[0].state, SlotState::complete);
    EXPECT_EQ(after.slots[0].chunkID, january.id());
    EXPECT_EQ(hub.imported().front(), january.id());
    EXPECT_EQ(r.source.downloads() - downloads, 4);  // February and March only
}

// A month whose record would be longer than any reader takes (here a
// library entry with 17 MiB of properties, in a two-item month allowed
// 16.25 MiB) is never written: the run fails at that month with a sentence
// naming it, and the drive holds no record of it that could not be read back.
TEST_F(BackupRunnerTest, AMonthTooLargeForOneRecordFailsByNameAndWritesNoRecord) {
    r.source.setMetadata("feb-1", MetadataValue::object(
                                      {{"note", MetadataValue::string(std::string(size_t(17) << 20, 'n'))}}));
    runToEnd();
    const BackupPlan after = stored();
    EXPECT_EQ(after.state, PlanState::failed);
    EXPECT_EQ(after.slots[0].state, SlotState::complete);
    EXPECT_EQ(after.slots[1].state, SlotState::failed);
    EXPECT_EQ(after.slots[2].state, SlotState::pending);
    EXPECT_EQ(after.lastError.value_or(""),
              "\u201CEverything \u00B7 February 1970\u201D is too large to back up as one record: its record would "
              "take 17.1 MiB, more than the 16.2 MiB Pelorin Photos can read back, so it was not written.");
    EXPECT_EQ(after.slots[1].lastError, after.lastError);
    EXPECT_FALSE(after.slots[1].chunkID);
    // Only January's record is on the drive, in its catalog and as a file.
    ASSERT_EQ(r.catalog.chunks().size(), 1u);
    EXPECT_EQ(r.catalog.chunks().front().id(), *after.slots[0].chunkID);
    std::set<std::string> chunkFolders;
    for (const auto& entry : fs::directory_iterator(r.folder / "chunks"))
        chunkFolders.insert(entry.path().filename().string());
    EXPECT_EQ(chunkFolders, std::set<std::string>{after.slots[0].chunkID->uuidString()});
    EXPECT_EQ(runner.currentProgress().phase.kind, PhaseKind::failed);
}

TEST_F(BackupRunnerTest, ADestinationFolderSwappedBetweenSlotsFailsTheRun) {
    onReport = [this](const BackupProgress& p) {
        if (p.slotIndex == 1 && p.phase.kind == PhaseKind::preparing && fs::exists(r.folder)) {
            fs::rename(r.folder, r.folder.string() + "-moved");
            fs::create_directory(r.folder);
        }
    };
    runToEnd();
    const BackupPlan after = stored();
    const std::string sentence =
        NativeStorageError::describe(ArchiveIdentityError(ArchiveIdentityError::Kind::rootChanged));
    EXPECT_EQ(after.state, PlanState::failed);
    EXPECT_EQ(after.lastError, sentence);
    EXPECT_EQ(after.slots[0].state, SlotState::complete);
    EXPECT_EQ(after.slots[1].state, SlotState::failed);
    EXPECT_FALSE(after.slots[1].chunkID);
    EXPECT_EQ(runner.currentProgress().phase, BackupProgress::Phase::failed(sentence));
}

TEST_F(BackupRunnerTest, AStartWhileARunExistsIsBusy) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    r.source.hook = [&, once = std::make_shared<bool>(false)](const std::string& call) {
        if (call.rfind("download", 0) == 0 && !*once) {
            *once = true;
            entered.set_value();
            released.wait();
        }
    };
    ASSERT_TRUE(runner.start(plan.id()));
    entered.get_future().wait();
    EXPECT_TRUE(runner.isRunning());
    try {
        runner.start(plan.id());
        ADD_FAILURE() << "started twice";
    } catch (const NativeStorageError& e) {
        EXPECT_EQ(e.code(), NativeStorageError::Code::busy);
    }
    release.set_value();
    runner.waitUntilIdle();
    EXPECT_EQ(stored().state, PlanState::complete);
}

// The window starts the next plan as soon as it hears a run end; the run
// still has its drive to let go of then, and that start must not be refused.
TEST_F(BackupRunnerTest, AStartHeardRightAfterARunEndsIsNotRefused) {
    for (const bool pausedFirst : {false, true}) {
        SCOPED_TRACE(pausedFirst ? "after a pause" : "after completing");
        freshRound(pausedFirst ? "paused-" : "");
        std::promise<void> heardEnd;
        auto ended = std::make_shared<bool>(false);
        onReport = [&, ended](const BackupProgress& p) {
            const bool last = p.phase.kind == PhaseKind::complete || p.phase.kind == PhaseKind::paused;
            if (!last || *ended) return;
            *ended = true;
            heardEnd.set_value();
            // The run's thread dawdles after telling its outcome, as a slow
            // drive's release would.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        };
        if (pausedFirst) {
            r.source.hook = [this, once = std::make_shared<bool>(false)](const std::string& call) {
                if (call.rfind("download", 0) == 0 && !*once) {
                    *once = true;
                    runner.pause();
                }
            };
        }
        ASSERT_TRUE(runner.start(plan.id()));
        heardEnd.get_future().wait();
        r.source.hook = nullptr;
        bool started = false;
        EXPECT_NO_THROW(started = runner.start(plan.id()));
        runner.waitUntilIdle();
        onReport = nullptr;
        // A complete plan does not start again; the paused one resumes and completes.
        EXPECT_EQ(started, pausedFirst);
        EXPECT_EQ(stored().state, PlanState::complete);
    }
}

TEST_F(BackupRunnerTest, APlanThatCannotBeSavedIsNeverReportedComplete) {
    hub.catalog().db().write([](SQLiteDatabase& db) {
        for (const char* change : {"INSERT", "UPDATE"})
            db.execute(std::string("CREATE TEMP TRIGGER planSaveFails") + change + " BEFORE " + change +
                       " ON main.backupPlan BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END");
    });
    runToEnd();
    // The run went on through every slot ...
    EXPECT_EQ(hub.imported().size(), 3u);
    // ... but the stored plan does not say complete, and neither does the run.
    EXPECT_NE(stored().state, PlanState::complete);
    EXPECT_EQ(runner.currentProgress().phase.kind, PhaseKind::failed);
}

/// Every regular file under `folder`, by path, with its inode.
std::map<std::string, std::uint64_t> filesWithInodes(const fs::path& folder) {
    std::map<std::string, std::uint64_t> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = test::inodeOf(entry.path());
    return files;
}

TEST_F(BackupRunnerTest, AFullDriveFoundBySizeHintOrByTheWriterEndsAsDriveFullAndTheResumeCopiesNothingTwice) {
    using Call = test::FaultInjectingFileSystem::Call;
    struct Case {
        const char* name;
        const char* armedAt;  // the download during which the drive fills
        bool bySizeHint;      // else the writer's next write meets ENOSPC
    };
    const std::vector<Case> cases{
        // January's last download leaves 1,005 free: February's slot starts
        // (1,005 ≥ the 1,000 reserve) but its first 12-byte file does not fit.
        {"size hint at the slot's first resource", "jan-2", true},
        {"ENOSPC at the slot's first resource", "feb-1", false},
        {"ENOSPC mid-slot", "feb-2", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "full" + std::to_string(round) + "-";
        freshRound(prefix);
        r.source.hook = [&, prefix](const std::string& call) {
            if (call != "download " + prefix + c.armedAt + " 0") return;
            if (c.bySizeHint) setDriveFree(1'005);
            else faulty.failCall(Call::write, 1, ENOSPC);
        };
        runToEnd();
        const BackupPlan after = stored();
        EXPECT_EQ(after.state, PlanState::driveFull) << c.name;
        EXPECT_EQ(after.lastError, BackupRunner::driveFullSentence("Drive")) << c.name;
        EXPECT_EQ(after.slots[0].state, SlotState::complete) << c.name;
        EXPECT_EQ(after.slots[1].state, SlotState::paused) << c.name;
        EXPECT_FALSE(after.slots[1].lastError) << c.name;
        ASSERT_TRUE(after.slots[1].chunkID) << c.name;
        EXPECT_EQ(r.stored(*after.slots[1].chunkID).state(), BackupChunk::State::failed) << c.name;
        EXPECT_EQ(after.slots[2].state, SlotState::pending) << c.name;
        EXPECT_EQ(runner.currentProgress().phase, BackupProgress::Phase::driveFull("Drive")) << c.name;

        // Space freed: the same chunk completes and every stored file stays the same file.
        r.source.hook = nullptr;
        setDriveFree(1'000'000);
        const auto before = filesWithInodes(r.folder);
        runToEnd();
        const BackupPlan resumed = stored();
        EXPECT_EQ(resumed.state, PlanState::complete) << c.name;
        EXPECT_EQ(resumed.slots[1].chunkID, after.slots[1].chunkID) << c.name;
        const auto now = filesWithInodes(r.folder);
        for (const auto& [path, inode] : before) {
            ASSERT_TRUE(now.contains(path)) << c.name << " " << path;
            EXPECT_EQ(now.at(path), inode) << c.name << " " << path;
        }
    }
}

TEST_F(BackupRunnerTest, WrittenThisRunCountsOnlyFilesThatReachedTheDrive) {
    using Call = test::FaultInjectingFileSystem::Call;
    // February's first file is still being proven when its second one is
    // downloaded and staged behind it; the drive fills up at the first one's
    // publish, and the second never reaches the drive.
    std::promise<void> secondStaged;
    const std::shared_future<void> staged = secondStaged.get_future().share();
    BackupProgress ended;
    BackupRunner gated{hub,
                       source,
                       std::nullopt,
                       space,
                       time.clock(),
                       wallClock,
                       access,
                       test::stagingExporter({},
                                             [staged](const ResourceFile& resource, std::stop_token) {
                                                 if (resource.originalFilename == "feb-1.jpg")
                                                     staged.wait_for(std::chrono::seconds(10));
                                             }),
                       [&](const BackupProgress& p) {
                           if (p.phase.endsRun()) ended = p;
                       }};
    r.source.hook = [&](const std::string& call) {
        if (call != "download feb-2 0") return;
        faulty.failCall(Call::write, 1, ENOSPC);
        secondStaged.set_value();
    };
    ASSERT_TRUE(gated.start(plan.id()));
    gated.waitUntilIdle();
    ASSERT_EQ(stored().state, PlanState::driveFull);
    ASSERT_EQ(r.source.downloads(), 5);  // January's three files and February's two
    // January's "january one", "january one alternate" and "january two"
    // reached the drive. February's two files are copied to the drive side by
    // side, so the failed write falls on either; one of them may have arrived.
    const BackupProgress first = ended;
    const std::set<std::pair<int64_t, int64_t>> possible{{11 + 21 + 11, 3}, {11 + 21 + 11 + 12, 4}};
    EXPECT_TRUE(possible.contains({first.bytesWritten, first.totalCopied}))
        << first.bytesWritten << " bytes in " << first.totalCopied << " files";

    // Space freed, the next run copies the rest, each file counted once.
    r.source.hook = nullptr;
    ASSERT_TRUE(gated.start(plan.id()));
    gated.waitUntilIdle();
    ASSERT_EQ(stored().state, PlanState::complete);
    EXPECT_EQ(first.bytesWritten + ended.bytesWritten, 11 + 21 + 11 + 12 + 12 + 9 + 9);
    EXPECT_EQ(first.totalCopied + ended.totalCopied, 7);
}

TEST_F(BackupRunnerTest, AnItemEditedOrRemovedInTheRunningMonthIsCopiedAsItIsNowOnResumeAndNothingProvenAgain) {
    struct Case {
        const char* name;
        const char* edited;     // the February item changed (without prefix)
        bool removed;           // else edited
        bool whileDownloading;  // else while the run is paused
        std::set<std::string> resumeDownloads;  // items (without prefix) the resume reads from the library
    };
    const std::vector<Case> cases{
        {"a copied item edited while paused", "feb-1", false, false, {"feb-1", "feb-2", "mar-1", "mar-2"}},
        {"an item not yet copied edited while paused", "feb-2", false, false, {"feb-2", "mar-1", "mar-2"}},
        {"an item edited while its file downloads", "feb-2", false, true, {"feb-2", "mar-1", "mar-2"}},
        {"an item not yet copied removed while paused", "feb-2", true, false, {"mar-1", "mar-2"}},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "edit" + std::to_string(round) + "-";
        freshRound(prefix);
        const std::string edited = prefix + c.edited;
        // February's first item is copied and proven when its second begins.
        r.source.hook = [&, prefix, edited](const std::string& call) {
            if (call != "download " + prefix + "feb-2 0") return;
            if (c.whileDownloading) r.source.rewrite(edited, "edited " + edited);
            else runner.pause();
        };
        runToEnd();
        const BackupPlan stopped = stored();
        ASSERT_TRUE(stopped.slots[1].chunkID) << c.name;
        EXPECT_EQ(r.stored(*stopped.slots[1].chunkID).receipts().size(), 1u) << c.name;
        if (c.whileDownloading) {
            EXPECT_EQ(stopped.state, PlanState::failed) << c.name;
            EXPECT_EQ(stopped.lastError,
                      std::string(BackupChunkError::description(BackupChunkError::Code::sourceChanged)))
                << c.name;
        } else {
            EXPECT_EQ(stopped.state, PlanState::paused) << c.name;
            if (c.removed) r.source.remove(edited);
            else r.source.rewrite(edited, "edited " + edited);
        }

        // Resume copies the item as it is now, and only what no receipt proves.
        std::mutex downloadsMutex;
        std::set<std::string> downloaded;
        r.source.hook = [&](const std::string& call) {
            if (call.rfind("download ", 0) != 0) return;
            std::lock_guard lock(downloadsMutex);
            downloaded.insert(call.substr(9, call.rfind(' ') - 9));
        };
        runToEnd();
        const BackupPlan resumed = stored();
        EXPECT_EQ(resumed.state, PlanState::complete) << c.name << ": " << resumed.lastError.value_or("");
        std::set<std::string> expected;
        for (const std::string& id : c.resumeDownloads) expected.insert(prefix + id);
        EXPECT_EQ(downloaded, expected) << c.name;
        ASSERT_TRUE(resumed.slots[1].chunkID) << c.name;
        EXPECT_EQ(resumed.slots[1].state, SlotState::complete) << c.name;
        EXPECT_EQ(resumed.slots[1].backedUpAssetCount, c.removed ? 1 : 2) << c.name;
        const std::optional<BackupChunk> imported = hub.catalog().chunk(*resumed.slots[1].chunkID);
        ASSERT_TRUE(imported) << c.name;
        const BackupChunk& february = *imported;
        EXPECT_EQ(february.state(), BackupChunk::State::complete) << c.name;
        EXPECT_EQ(february.receipts().size(), c.removed ? 1u : 2u) << c.name;
        if (!c.removed) {
            ASSERT_TRUE(february.receipts().contains(edited)) << c.name;
            EXPECT_EQ(february.receipts().at(edited).modificationDate, r.source.record(edited).modificationDate)
                << c.name;
            EXPECT_EQ(february.receipts().at(edited).resources.at(0).sha256, crypto::sha256Hex("edited " + edited))
                << c.name;
        }
        // Every receipt names a file that is on the drive with its digest.
        for (const auto& [id, receipt] : february.receipts())
            for (const ResourceFile& f : receipt.resources)
                EXPECT_EQ(crypto::sha256HexOfFile(r.folder / *f.relativePath), *f.sha256) << c.name << " " << id;
    }
}

TEST_F(BackupRunnerTest, AMonthPlannedAgainLeavesTheDriveHoldingEachCurrentFileOnceAndNoTemporaries) {
    struct Case {
        const char* name;
        bool killed;         // the run dies in the middle of a publish, else it is paused
        const char* edited;  // the February item changed while the run stood (without prefix)
    };
    const std::vector<Case> cases{
        {"a copied item edited while paused", false, "feb-1"},
        {"an item not yet copied edited while paused", false, "feb-2"},
        {"a copied item edited after a run killed while publishing", true, "feb-1"},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "again" + std::to_string(round) + "-";
        freshRound(prefix);
        // February's first item is copied when its second begins: the run
        // stops there, paused or killed at its next link.
        std::atomic<bool> armed{false};
        faulty.beforeEachCall([&](test::FaultInjectingFileSystem::Call call, int) {
            if (armed && call == test::FaultInjectingFileSystem::Call::link) {
                armed = false;
                faulty.crashAtCall(1);
            }
        });
        r.source.hook = [&, prefix](const std::string& call) {
            if (call != "download " + prefix + "feb-2 0") return;
            if (c.killed) armed = true;
            else runner.pause();
        };
        runToEnd();
        faulty.beforeEachCall(nullptr);
        if (c.killed) faulty.endCrash();
        const std::optional<UUID> earlier = stored().slots[1].chunkID;
        ASSERT_TRUE(earlier) << c.name;
        const fs::path resources = r.folder / "resources";
        const auto temporaries = [&] {
            int found = 0;
            for (const auto& entry : fs::recursive_directory_iterator(r.folder))
                if (entry.path().filename().string().starts_with(".pelorin-write-")) ++found;
            return found;
        };
        if (c.killed) {
            ASSERT_GT(temporaries(), 0) << c.name << ": the kill left no temporary file";
        }
        r.source.rewrite(prefix + c.edited, "edited " + prefix + c.edited);

        r.source.hook = nullptr;
        runToEnd();
        const BackupPlan resumed = stored();
        ASSERT_EQ(resumed.state, PlanState::complete) << c.name << ": " << resumed.lastError.value_or("");
        ASSERT_TRUE(resumed.slots[1].chunkID) << c.name;
        ASSERT_NE(*resumed.slots[1].chunkID, *earlier) << c.name << ": the month was not planned again";

        // The earlier chunk has ended; it is no longer a run to resume.
        const std::optional<BackupChunk> left = r.catalog.chunk(*earlier);
        if (left) {
            EXPECT_NE(left->state(), BackupChunk::State::running) << c.name;
            EXPECT_NE(left->state(), BackupChunk::State::paused) << c.name;
        }
        // February's photos on the drive, in the folders of both chunks (the
        // items' sidecars beside them aside): each current file once, nothing
        // of the earlier version, no temporary.
        std::map<std::string, int> february;
        for (const UUID& chunk : {*earlier, *resumed.slots[1].chunkID}) {
            const fs::path folder = resources / chunk.uuidString();
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                const std::string extension = entry.path().extension().string();
                if (entry.is_regular_file() && extension != ".json" && extension != ".xmp")
                    ++february[crypto::sha256HexOfFile(entry.path())];
            }
        }
        const std::string one = c.edited == std::string("feb-1") ? "edited " + prefix + "feb-1" : "february one";
        const std::string two = c.edited == std::string("feb-2") ? "edited " + prefix + "feb-2" : "february two";
        EXPECT_EQ(february, (std::map<std::string, int>{{crypto::sha256Hex(one), 1}, {crypto::sha256Hex(two), 1}}))
            << c.name;
        EXPECT_EQ(temporaries(), 0) << c.name;
        // What the completed month names is what is there.
        const BackupChunk done = r.stored(*resumed.slots[1].chunkID);
        for (const auto& [id, receipt] : done.receipts())
            for (const ResourceFile& f : receipt.resources)
                EXPECT_EQ(crypto::sha256HexOfFile(r.folder / *f.relativePath), *f.sha256) << c.name << " " << id;
    }
}

TEST_F(BackupRunnerTest, AWaitForThisComputersDiskHoldsTheRunStallsAndResumesOrEndsPaused) {
    constexpr int64_t floor = 20'000'000'000;
    constexpr int64_t hysteresis = 5'000'000'000;
    constexpr int64_t roomy = floor + hysteresis + 100;  // room for any of these small files
    const auto internal = std::make_shared<ScriptedVolumeSpace>();
    runner.setDiskGuard(InternalDiskGuard(InternalDiskPolicy(floor, hysteresis, 10, 30),
                                          {{"This computer", "/internal"}}, internal));
    struct Case {
        const char* name;
        std::vector<int64_t> freeAfterSleep;  // the n-th entry after the n-th poll
        bool pauseAtFirstPoll;
        size_t polls;
        bool stalls;
        PlanState plan;
    };
    const std::vector<Case> cases{
        {"resumes only at floor plus hysteresis", {floor + 1, roomy}, false, 2, false, PlanState::complete},
        {"stalls after 30 s without progress", {floor - 1, floor - 1, floor - 1, roomy}, false, 4, true,
         PlanState::complete},
        {"paused while waiting", {floor - 1}, true, 1, false, PlanState::paused},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "wait" + std::to_string(round) + "-";
        freshRound(prefix);
        internal->set("/internal", ScriptedVolumeSpace::Volume::free(floor - 1), "internal");
        auto slept = std::make_shared<size_t>(0);
        time.onSleep([&, slept](Date) {
            const size_t n = ++*slept;
            if (n <= c.freeAfterSleep.size())
                internal->set("/internal", ScriptedVolumeSpace::Volume::free(c.freeAfterSleep[n - 1]), "internal");
            if (c.pauseAtFirstPoll && n == 1) runner.pause();
        });
        {
            std::lock_guard lock(reportsMutex);
            reports.clear();
        }
        const int downloads = r.source.downloads();
        runToEnd();

        EXPECT_EQ(*slept, c.polls) << c.name;
        const BackupPlan after = stored();
        EXPECT_EQ(after.state, c.plan) << c.name;
        const std::vector<BackupProgress> seen = reported();
        const auto waiting = std::find_if(seen.begin(), seen.end(), [](const BackupProgress& p) {
            return p.phase.kind == PhaseKind::waitingForSpace;
        });
        ASSERT_NE(waiting, seen.end()) << c.name;
        EXPECT_EQ(waiting->spaceWait->volumeLabel, "This computer") << c.name;
        EXPECT_EQ(waiting->spaceWait->resumeAtBytes, floor + hysteresis) << c.name;
        EXPECT_EQ(std::any_of(seen.begin(), seen.end(),
                              [](const BackupProgress& p) { return p.spaceWait && p.spaceWait->stalled; }),
                  c.stalls)
            << c.name;
        const BackupProgress last = runner.currentProgress();
        EXPECT_FALSE(last.spaceWait) << c.name;
        // Scripted time moves only while waiting, and waiting is not active time.
        EXPECT_EQ(last.activeSeconds, 0.0) << c.name;
        if (c.plan == PlanState::complete) {
            EXPECT_EQ(last.phase.kind, PhaseKind::complete) << c.name;
            EXPECT_EQ(r.source.downloads() - downloads, 7) << c.name;
            // The wait ended by going back to copying.
            EXPECT_TRUE(std::any_of(waiting, seen.end(), [](const BackupProgress& p) {
                return p.phase.kind == PhaseKind::copying && !p.spaceWait;
            })) << c.name;
        } else {
            // Stopped before its first download: the slot waits for the next run.
            EXPECT_EQ(last.phase.kind, PhaseKind::paused) << c.name;
            EXPECT_EQ(r.source.downloads(), downloads) << c.name;
            EXPECT_EQ(after.slots[0].state, SlotState::paused) << c.name;
            EXPECT_TRUE(after.slots[0].chunkID) << c.name;
        }
    }
}

TEST_F(BackupRunnerTest, AStopBeforeTheFirstSlotStartsChangesNoSlotAndTheNextRunGoesOnFromThere) {
    onReport = [this](const BackupProgress& p) {
        if (p.phase.kind == PhaseKind::preparing && !p.slotTitle) runner.pause();
    };
    const size_t chunksBefore = r.catalog.chunks().size();
    runToEnd();
    onReport = nullptr;

    const BackupPlan after = stored();
    EXPECT_EQ(after.state, PlanState::paused);
    EXPECT_FALSE(after.lastError);
    EXPECT_EQ(runner.currentProgress().phase.kind, PhaseKind::paused);
    for (size_t i = 0; i < after.slots.size(); ++i) EXPECT_EQ(after.slots[i], plan.slots[i]) << "slot " << i;
    EXPECT_EQ(r.catalog.chunks().size(), chunksBefore);

    runToEnd();
    EXPECT_EQ(stored().state, PlanState::complete);
    EXPECT_EQ(hub.imported().size(), 3u);
}

/// The chunk name a plan run gives the slot titled `title`.
std::string chunkNameOf(const std::string& title) { return "Everything \u00B7 " + title; }

/// Calls `done` every few milliseconds until it holds or a generous limit
/// passed (which only bounds a failing case); whether it held.
bool becomesTrue(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(BackupRunnerTest, EachSlotIsImportedWhileTheNextIsCopiedOneImportAtATimeInSlotOrder) {
    const std::vector<std::string> titles{"January 1970", "February 1970", "March 1970"};
    struct Seen {
        std::string title;
        bool nextCompleteMeanwhile = false;  // the next month's chunk completed while this import ran
        bool slotNotYetComplete = false;     // the stored plan did not call the slot complete before its import ended
        bool runNotYetEnded = false;
    };
    std::mutex seenMutex;
    std::vector<Seen> seen;
    // Each import is held until the next month's chunk is complete on the
    // drive, which it only becomes if the run went on meanwhile; it then
    // lingers, so that an import started beside it, or its slot or the run
    // called complete before it ended, would be seen.
    hub.beforeImport = [&](const BackupChunk& chunk) {
        Seen one;
        const auto month = std::find_if(titles.begin(), titles.end(),
                                        [&](const std::string& t) { return chunk.name() == chunkNameOf(t); });
        ASSERT_NE(month, titles.end()) << chunk.name();
        one.title = *month;
        const size_t index = static_cast<size_t>(month - titles.begin());
        if (index + 1 < titles.size()) {
            one.nextCompleteMeanwhile = becomesTrue([&] {
                const std::vector<BackupChunk> onDrive = r.catalog.chunks();
                return std::any_of(onDrive.begin(), onDrive.end(), [&](const BackupChunk& c) {
                    return c.name() == chunkNameOf(titles[index + 1]) && c.state() == BackupChunk::State::complete;
                });
            });
        } else {
            one.nextCompleteMeanwhile = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const BackupPlan now = stored();
        one.slotNotYetComplete = now.slots[index].state != SlotState::complete && now.state != PlanState::complete;
        one.runNotYetEnded = !runner.currentProgress().phase.endsRun();
        std::lock_guard lock(seenMutex);
        seen.push_back(one);
    };
    runToEnd();
    hub.beforeImport = nullptr;

    const BackupPlan done = stored();
    ASSERT_EQ(done.state, PlanState::complete) << done.lastError.value_or("");
    EXPECT_EQ(hub.mostImportsAtOnce(), 1);
    std::vector<UUID> inSlotOrder;
    for (const BackupPlan::Slot& slot : done.slots) {
        EXPECT_EQ(slot.state, SlotState::complete) << slot.title;
        EXPECT_EQ(slot.backedUpAssetCount, 2) << slot.title;
        inSlotOrder.push_back(slot.chunkID.value_or(UUID()));
    }
    EXPECT_EQ(hub.imported(), inSlotOrder);
    ASSERT_EQ(seen.size(), titles.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].title, titles[i]);
        EXPECT_TRUE(seen[i].nextCompleteMeanwhile) << seen[i].title;
        EXPECT_TRUE(seen[i].slotNotYetComplete) << seen[i].title;
        EXPECT_TRUE(seen[i].runNotYetEnded) << seen[i].title;
    }
    EXPECT_EQ(runner.currentProgress().phase.kind, PhaseKind::complete);
    // A month still being imported counts as done in what is left to copy.
    std::map<std::string, int64_t> remainingAtStart;
    for (const BackupProgress& p : reported()) {
        if (p.slotTitle && p.phase.kind == PhaseKind::preparing)
            remainingAtStart.emplace(*p.slotTitle, p.remainingAssets);
    }
    const std::map<std::string, int64_t> expected{{titles[0], 6}, {titles[1], 4}, {titles[2], 2}};
    EXPECT_EQ(remainingAtStart, expected);
}

TEST_F(BackupRunnerTest, AFailedHubImportFailsTheRunForItsSlotAndTheNextRunImportsItAgain) {
    // The run hears of a failed import when it next waits for it: at the
    // next slot's end, when it ends otherwise, or before the plan's end.
    struct Case {
        const char* name;
        std::string failingImport;        // the title of the month whose import fails
        std::function<void()> inMarch;    // at March's first download, if set
        std::vector<SlotState> slots;     // after the failed run
        std::vector<bool> chunkComplete;  // each slot's chunk is complete on the drive then
        int resumeDownloads;              // files the next run reads from the library
    };
    const std::vector<Case> cases{
        {"January's import", "January 1970", nullptr, {SlotState::failed, SlotState::paused, SlotState::pending},
         {true, true, false}, 2},
        {"February's import", "February 1970", nullptr, {SlotState::complete, SlotState::failed, SlotState::paused},
         {true, true, true}, 0},
        {"the last import", "March 1970", nullptr, {SlotState::complete, SlotState::complete, SlotState::failed},
         {true, true, true}, 0},
        // The import's failure came first, and no stop caused it.
        {"February's import, then a March file", "February 1970", [] { throw std::runtime_error("unreadable"); },
         {SlotState::complete, SlotState::failed, SlotState::paused}, {true, true, false}, 2},
        {"February's import, then a pause", "February 1970", [this] { runner.pause(); },
         {SlotState::complete, SlotState::failed, SlotState::paused}, {true, true, false}, 2},
    };
    const std::string sentence = NativeStorageError::describe(std::runtime_error("the hub's disk failed"));
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "import" + std::to_string(round) + "-";
        freshRound(prefix);
        if (c.inMarch) {
            r.source.hook = [prefix, &c](const std::string& call) {
                if (call == "download " + prefix + "mar-1 0") c.inMarch();
            };
        }
        hub.beforeImport = [&c, once = std::make_shared<bool>(false)](const BackupChunk& chunk) {
            if (chunk.name() == chunkNameOf(c.failingImport) && !std::exchange(*once, true))
                throw std::runtime_error("the hub's disk failed");
        };
        const size_t importsBefore = hub.imported().size();
        runToEnd();
        r.source.hook = nullptr;

        const BackupPlan after = stored();
        EXPECT_EQ(after.state, PlanState::failed) << c.name;
        EXPECT_EQ(after.lastError, sentence) << c.name;
        EXPECT_EQ(runner.currentProgress().phase, BackupProgress::Phase::failed(sentence)) << c.name;
        for (size_t i = 0; i < after.slots.size(); ++i) {
            const BackupPlan::Slot& slot = after.slots[i];
            EXPECT_EQ(slot.state, c.slots[i]) << c.name << ": " << slot.title;
            const std::optional<std::string> slotError =
                slot.state == SlotState::failed ? std::optional(sentence) : std::nullopt;
            EXPECT_EQ(slot.lastError, slotError) << c.name << ": " << slot.title;
            const bool complete = slot.chunkID && r.stored(*slot.chunkID).state() == BackupChunk::State::complete;
            EXPECT_EQ(complete, c.chunkComplete[i]) << c.name << ": " << slot.title;
        }
        // Only the slots before the failing one reached the hub.
        const size_t failing = static_cast<size_t>(
            std::find(c.slots.begin(), c.slots.end(), SlotState::failed) - c.slots.begin());
        EXPECT_EQ(hub.imported().size(), importsBefore + failing) << c.name;

        // The next run imports the failed slot's chunk as it is on the drive,
        // and copies again only what never reached it.
        const int downloadsAfter = r.source.downloads();
        runToEnd();
        hub.beforeImport = nullptr;
        const BackupPlan resumed = stored();
        EXPECT_EQ(resumed.state, PlanState::complete) << c.name << ": " << resumed.lastError.value_or("");
        EXPECT_EQ(r.source.downloads() - downloadsAfter, c.resumeDownloads) << c.name;
        for (size_t i = 0; i < resumed.slots.size(); ++i) {
            const BackupPlan::Slot& slot = resumed.slots[i];
            EXPECT_EQ(slot.state, SlotState::complete) << c.name << ": " << slot.title;
            if (c.chunkComplete[i]) {
                EXPECT_EQ(slot.chunkID, after.slots[i].chunkID) << c.name << ": " << slot.title;
            }
            ASSERT_TRUE(slot.chunkID) << c.name;
            EXPECT_TRUE(hub.catalog().chunk(*slot.chunkID)) << c.name << ": " << slot.title;
        }
    }
}

TEST_F(BackupRunnerTest, ARunThatEndsWhileTheSlotBeforeIsImportedWaitsForTheImportAndSavesThatSlotComplete) {
    using Call = test::FaultInjectingFileSystem::Call;
    struct Case {
        const char* name;
        std::function<void()> end;  // at February's first download, January's import held
        PlanState plan;
        SlotState february;
        PhaseKind phase;
    };
    const std::vector<Case> cases{
        {"paused", [this] { runner.pause(); }, PlanState::paused, SlotState::paused, PhaseKind::paused},
        {"drive full", [this] { faulty.failCall(Call::write, 1, ENOSPC); }, PlanState::driveFull, SlotState::paused,
         PhaseKind::driveFull},
        {"an unreadable item", [] { throw std::runtime_error("unreadable"); }, PlanState::failed, SlotState::failed,
         PhaseKind::failed},
    };
    int round = 0;
    for (const auto& c : cases) {
        const std::string prefix = round++ == 0 ? "" : "held" + std::to_string(round) + "-";
        freshRound(prefix);
        auto ended = std::make_shared<std::promise<void>>();
        std::shared_future<void> endedFuture = ended->get_future().share();
        r.source.hook = [&c, prefix, ended](const std::string& call) {
            if (call != "download " + prefix + "feb-1 0") return;
            struct Told {
                std::promise<void>& promise;
                ~Told() { promise.set_value(); }
            } told{*ended};
            c.end();
        };
        // January's import runs on until February's run has been made to
        // end, then lingers: a run that did not wait for it would report its
        // end meanwhile.
        std::atomic<bool> heldUntilTheEnd = false;
        std::atomic<bool> endReportedDuringImport = false;
        hub.beforeImport = [&](const BackupChunk& chunk) {
            if (chunk.name() != chunkNameOf("January 1970")) return;
            heldUntilTheEnd = endedFuture.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            endReportedDuringImport = runner.currentProgress().phase.endsRun();
        };
        const size_t chunksBefore = r.catalog.chunks().size();
        const size_t importsBefore = hub.imported().size();
        runToEnd();
        r.source.hook = nullptr;
        hub.beforeImport = nullptr;

        EXPECT_TRUE(heldUntilTheEnd) << c.name;
        EXPECT_FALSE(endReportedDuringImport) << c.name;
        const BackupPlan after = stored();
        EXPECT_EQ(after.state, c.plan) << c.name;
        EXPECT_EQ(after.lastError.has_value(), c.plan != PlanState::paused) << c.name;
        EXPECT_EQ(runner.currentProgress().phase.kind, c.phase) << c.name;
        EXPECT_EQ(after.slots[0].state, SlotState::complete) << c.name;
        EXPECT_EQ(after.slots[0].backedUpAssetCount, 2) << c.name;
        ASSERT_TRUE(after.slots[0].chunkID) << c.name;
        EXPECT_TRUE(hub.catalog().chunk(*after.slots[0].chunkID)) << c.name;
        EXPECT_EQ(after.slots[1].state, c.february) << c.name;
        EXPECT_TRUE(after.slots[1].chunkID) << c.name;
        EXPECT_EQ(after.slots[2], plan.slots[2]) << c.name;
        EXPECT_EQ(r.catalog.chunks().size(), chunksBefore + 2) << c.name;
        EXPECT_EQ(hub.imported().size(), importsBefore + 1) << c.name;

        // The next run goes on from February's chunk and leaves January alone.
        runToEnd();
        const BackupPlan resumed = stored();
        EXPECT_EQ(resumed.state, PlanState::complete) << c.name << ": " << resumed.lastError.value_or("");
        EXPECT_EQ(resumed.slots[0].chunkID, after.slots[0].chunkID) << c.name;
        EXPECT_EQ(resumed.slots[1].chunkID, after.slots[1].chunkID) << c.name;
        EXPECT_EQ(hub.imported().size(), importsBefore + 3) << c.name;
    }
}

TEST_F(BackupRunnerTest, TheEstimateWaitsForTwentyResourcesAndThirtySecondsThenCountsWhatIsLeft) {
    struct Case {
        int64_t copied;
        double active;
        int64_t remaining;
        double perAsset;
        int64_t doneInSlot;
        std::optional<double> eta;
    };
    const std::vector<Case> cases{
        {19, 60, 10, 1, 0, std::nullopt},
        {20, 29.9, 10, 1, 0, std::nullopt},
        {20, std::nan(""), 10, 1, 0, std::nullopt},
        {20, 30, 0, 1, 0, std::nullopt},
        {20, 30, 10, 1.5, 5, 15.0},  // 10 left at 2/3 s each
        {20, 30, 2, 1, 5, 0.0},
    };
    for (const auto& c : cases) {
        BackupProgress p;
        p.totalCopied = c.copied;
        p.activeSeconds = c.active;
        p.remainingAssets = c.remaining;
        p.resourcesPerAsset = c.perAsset;
        p.resourcesDone = c.doneInSlot;
        EXPECT_EQ(BackupRunner::etaSeconds(p), c.eta) << c.copied << " " << c.active << " " << c.remaining;
    }
}

TEST_F(BackupRunnerTest, ADriveUnmountedOrMovedMidSlotIsReportedAsDisconnectedNotAsAnUnreadableItem) {
    const fs::path moved = r.folder.parent_path() / "Backups moved";
    // Reading the photo fails as the drive goes: its staging place went with it.
    r.source.hook = [&](const std::string& call) {
        if (call != "download feb-1 0") return;
        fs::rename(r.folder, moved);
        throw std::runtime_error("No such file or directory");
    };
    runToEnd();
    const BackupPlan after = stored();
    EXPECT_EQ(after.state, PlanState::failed);
    EXPECT_EQ(after.lastError.value_or(""), NativeStorageError::destinationOffline("Drive").what());

    // Put back, the drive takes the rest.
    r.source.hook = nullptr;
    fs::rename(moved, r.folder);
    runToEnd();
    EXPECT_EQ(stored().state, PlanState::complete);
}

// A refusal of what is on the drive names the drive, and ends with what the
// run had done to it: nothing, when it came before the run wrote anything;
// what was copied and verified, once the run had begun writing.
TEST_F(BackupRunnerTest, ADrivesRefusalSaysNothingChangedOnlyUntilTheRunHasWrittenToIt) {
    const std::string on = "The backup on \u201CDrive\u201D can't be used: ";

    // January's chunk, planned by an earlier run, is damaged in the drive's
    // catalog: the run refuses it before writing anything.
    const BackupChunk january = r.plan({"jan-1", "jan-2"});
    plan.slots[0].chunkID = january.id();
    hub.catalog().saveBackupPlan(plan);
    r.catalog.db().write([&](SQLiteDatabase& db) {
        auto damage = db.prepare("UPDATE backupChunk SET record = '{\"id\": ' WHERE id = ?");
        damage.bindAll(january.id().uuidString());
        damage.run();
    });
    const std::vector<std::string> namesBefore = test::namesIn(r.folder);
    runToEnd();
    EXPECT_EQ(stored().state, PlanState::failed);
    EXPECT_EQ(stored().lastError.value_or(""),
              on + "a record on it is damaged or is not one Pelorin Photos writes. Nothing on it was changed.");
    EXPECT_EQ(test::namesIn(r.folder), namesBefore);

    // January copied and verified, the folder of chunk records is replaced by
    // a link before February's record is written.
    freshRound("again-");
    const test::TempDir elsewhere;
    onReport = [&](const BackupProgress& p) {
        if (p.slotTitle != "February 1970" || p.phase.kind != PhaseKind::preparing) return;
        if (fs::is_symlink(r.folder / "chunks")) return;
        fs::rename(r.folder / "chunks", elsewhere.path() / "chunks");
        fs::create_directory_symlink(elsewhere.path() / "chunks", r.folder / "chunks");
    };
    runToEnd();
    const BackupPlan after = stored();
    EXPECT_EQ(after.state, PlanState::failed);
    EXPECT_EQ(after.slots[0].state, SlotState::complete);
    EXPECT_EQ(after.lastError.value_or(""),
              on + "a file on it is a link or not a plain file, and is never followed. What this backup copied and "
                   "verified on it so far is kept.");
    EXPECT_EQ(runner.currentProgress().phase, BackupProgress::Phase::failed(*after.lastError));
}

} // namespace
} // namespace pelorin
