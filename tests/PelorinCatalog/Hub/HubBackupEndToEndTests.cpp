// The backup runner against the real hub: a destination registered on a
// folder of a fake volume, three months of a generated library backed up
// through the hub, then what the hub knows afterwards, what a second run
// copies (nothing), what a fresh hub learns from the drive alone, and what a
// drive that filled up holds beyond its complete chunks.

#include "ArchiveTestSupport.h"
#include "CatalogTestSupport.h"
#include "Execution/ExecutionTestSupport.h"
#include "PelorinCatalog/Catalog/Catalog.h"
#include "PelorinCatalog/Execution/BackupRunner.h"
#include "PelorinCatalog/Hub/DriveChunkMemos.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "PelorinCore/Backup/ChunkDecodeTally.h"
#include "PelorinCatalog/Sources/FixturePhotoSource.h"
#include "PelorinCore/Backup/ScriptedBackupClock.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "Platform/Time/WallClock.h"
#include "Platform/Volumes/ScriptedVolumeSpace.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace fs = std::filesystem;

namespace pelorin {
namespace {

using HubPlanState = BackupPlan::State;
using HubSlotState = BackupPlan::Slot::State;

/// The library as a run reads it, with a drive that fills up: the download
/// numbered `fillAt` (from 1) runs `fill` as it starts, so it still reaches
/// the drive and the next one finds the drive full.
class FillingSource final : public NativeBackupSource {
public:
    FillingSource(NativeBackupSource& library, int64_t fillAt, std::function<void()> fill)
        : library_(library), fillAt_(fillAt), fill_(std::move(fill)) {}

    UUID sourceLibraryID() const override { return library_.sourceLibraryID(); }
    void validate() override { library_.validate(); }
    std::vector<AssetRecord> scan(const std::set<std::string>& assetIDs) override { return library_.scan(assetIDs); }
    void download(const AssetRecord& asset, std::int64_t resourceIndex, const std::filesystem::path& destination,
                  std::stop_token stop) override {
        if (++started_ == fillAt_) fill_();
        library_.download(asset, resourceIndex, destination, stop);
    }
    std::string displayName() const override { return library_.displayName(); }
    std::optional<ClosedDateRange> captureDateBounds() override { return library_.captureDateBounds(); }
    std::vector<AssetRecord> records(Date from, Date until) override { return library_.records(from, until); }
    std::vector<AssetRecord> undatedRecords() override { return library_.undatedRecords(); }

private:
    NativeBackupSource& library_;
    const int64_t fillAt_;
    const std::function<void()> fill_;
    std::atomic<int64_t> started_{0};
};

class HubBackupEndToEndTest : public ::testing::Test {
protected:
    test::FakeVolumes volumes;
    FolderBookmarks folders = volumes.folders();
    ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), folders};
    fs::path drive = volumes.mountPoint("A") / "Photo Drive";
    test::TempDir home;
    StorageHub hub{home.path() / "Library Hub", access};
    test::TempDir libraryFolder;
    FixturePhotoSource library{test::systemFiles(), test::systemIdentifiers(), hub.sourceLibraryID(),
                               libraryFolder.path(), 97, 0, 0};
    UUID destination;
    ScriptedBackupClock time{Date(10'000)};
    ScriptedWallClock wallClock;
    std::shared_ptr<ScriptedVolumeSpace> space = std::make_shared<ScriptedVolumeSpace>();

    void SetUp() override {
        fs::create_directories(drive);
        destination = hub.addDestination(drive, "Photo Drive").root.identity.destinationID;
        space->set(drive, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
        library.makeLivePhoto(library.allRecords().front().id);
    }

    /// The slot of one calendar month of 2021 (from 1).
    static BackupPlan::Slot month(int m) { return monthSpan(m, m); }

    /// The slot of the calendar months `from` through `through` of 2021 (from 1).
    static BackupPlan::Slot monthSpan(int from, int through) {
        const auto first = [](int n) {
            return *Date::parseISO8601(n > 12 ? std::string("2022-01-01T00:00:00Z")
                                              : "2021-" + std::string(n < 10 ? "0" : "") + std::to_string(n) +
                                                    "-01T00:00:00Z",
                                       false);
        };
        const std::string key = "2021-" + std::to_string(from) + "-" + std::to_string(through);
        return BackupPlan::Slot(key, "Months " + key,
                                BackupSelection::days(first(from), first(through + 1).adding(-1),
                                                      Calendar::gregorianUTC(), false),
                                0);
    }

    /// Runs a new plan of the first three months of 2021 through the real hub
    /// to its end; returns the stored plan.
    BackupPlan runPlan() { return runPlan({month(1), month(2), month(3)}, library); }

    /// Runs a new plan of `slots` onto the drive, reading `source`, to its end.
    BackupPlan runPlan(std::vector<BackupPlan::Slot> slots, NativeBackupSource& source) {
        const BackupPlan plan("Everything", hub.sourceLibraryID(), destination, BackupSelection::all(),
                              std::move(slots), false, 1'000, BackupOrder::oldestFirst, Date(5'000), test::identifiers);
        hub.catalog().saveBackupPlan(plan);
        return run(plan.id(), source);
    }

    /// Whether each resource is downloaded only after the one before it was
    /// stored, for a source that counts its downloads in the chunk's order.
    bool inChunkOrder = false;

    /// Runs the stored plan to its end; returns it as stored then.
    BackupPlan run(const UUID& planID, NativeBackupSource& source) {
        BackupRunner runner(hub, source, std::nullopt, space, time.clock(), wallClock, access,
                            archiveResourceExporter(test::systemFiles(), test::systemIdentifiers()),
                            [](const BackupProgress&) {});
        if (inChunkOrder) runner.setLookahead(test::oneAtATime());
        EXPECT_TRUE(runner.start(planID));
        runner.waitUntilIdle();
        return *hub.catalog().backupPlan(planID);
    }

    static int64_t resourceCount(const std::vector<AssetRecord>& records) {
        int64_t count = 0;
        for (const AssetRecord& r : records) count += static_cast<int64_t>(r.resources.size());
        return count;
    }

    /// The library's current records of each of the three months.
    std::vector<std::vector<AssetRecord>> monthRecords() {
        std::vector<std::vector<AssetRecord>> months;
        for (int m = 1; m <= 3; ++m) months.push_back(hub.records(month(m), library));
        return months;
    }

    static std::set<std::string> idsOf(const std::vector<AssetRecord>& records) {
        std::set<std::string> ids;
        for (const AssetRecord& r : records) ids.insert(r.id);
        return ids;
    }

    /// Every regular file on the drive, with its inode.
    std::map<std::string, std::uint64_t> driveFiles() {
        std::map<std::string, std::uint64_t> files;
        for (const auto& entry : fs::recursive_directory_iterator(drive)) {
            if (!entry.is_regular_file() || entry.path().filename().string().starts_with("archive.sqlite")) continue;
            files[fs::relative(entry.path(), drive).string()] = test::inodeOf(entry.path());
        }
        return files;
    }

    /// The replica rows the hub holds for one chunk, as (item, position).
    std::set<std::pair<std::string, int64_t>> replicaRows(Catalog& catalog, const UUID& chunkID) {
        std::set<std::pair<std::string, int64_t>> rows;
        catalog.db().read([&](SQLiteDatabase& db) {
            auto s = db.prepare("SELECT assetID, resourceIndex FROM resourceReplica WHERE chunkID=? AND destinationID=?");
            s.bindAll(chunkID.uuidString(), destination.uuidString());
            while (s.step()) rows.emplace(s.text(0), s.int64(1));
        });
        return rows;
    }
};

TEST_F(HubBackupEndToEndTest, APlanRunThroughTheHubLeavesItKnowingWhatTheDriveHoldsAndASecondRunCopiesNothing) {
    const BackupPlan done = runPlan();
    ASSERT_EQ(done.state, HubPlanState::complete) << done.lastError.value_or("");

    // The hub holds each month's complete chunk as the drive does, with one
    // replica row per stored resource.
    const OpenedArchive opened = hub.openArchive(destination);
    for (const BackupPlan::Slot& slot : done.slots) {
        EXPECT_EQ(slot.state, HubSlotState::complete) << slot.title;
        ASSERT_TRUE(slot.chunkID) << slot.title;
        const BackupChunk onDrive = *opened.catalog->chunk(*slot.chunkID);
        ASSERT_EQ(onDrive.state(), BackupChunk::State::complete);
        EXPECT_EQ(hub.catalog().chunk(onDrive.id()), onDrive);
        std::set<std::pair<std::string, int64_t>> expected;
        for (const auto& [id, receipt] : onDrive.receipts())
            for (size_t i = 0; i < receipt.resources.size(); ++i) expected.emplace(id, static_cast<int64_t>(i));
        EXPECT_EQ(replicaRows(hub.catalog(), onDrive.id()), expected) << slot.title;
        EXPECT_GE(expected.size(), 2u) << slot.title;
    }

    // Every item of the three months counts as stored.
    const std::vector<std::vector<AssetRecord>> months = monthRecords();
    for (const auto& records : months) EXPECT_EQ(hub.storedOnDestination(records, destination), idsOf(records));

    // A second plan over the same months finds everything stored and copies nothing.
    const std::map<std::string, std::uint64_t> before = driveFiles();
    const int64_t downloads = library.downloadCount();
    const BackupPlan again = runPlan();
    ASSERT_EQ(again.state, HubPlanState::complete) << again.lastError.value_or("");
    for (const BackupPlan::Slot& slot : again.slots) {
        EXPECT_EQ(slot.state, HubSlotState::alreadyStored) << slot.title;
        EXPECT_FALSE(slot.chunkID) << slot.title;
    }
    EXPECT_EQ(library.downloadCount(), downloads);
    EXPECT_EQ(driveFiles(), before);

    // An item edited since is no longer stored; the rest of its month still is.
    const std::string edited = months[1].front().id;
    library.makeEdited(edited, true, false);
    std::set<std::string> rest = idsOf(months[1]);
    rest.erase(edited);
    EXPECT_EQ(hub.storedOnDestination(hub.records(month(2), library), destination), rest);

    // Forgotten, the drive holds nothing as far as the hub knows.
    hub.forgetDestination(destination);
    for (const auto& records : months) EXPECT_TRUE(hub.storedOnDestination(records, destination).empty());
}

/// How many times each chunk was decoded since the tally `before`.
std::map<UUID, int64_t> decodedSince(const std::map<UUID, int64_t>& before) {
    std::map<UUID, int64_t> since;
    for (const auto& [id, count] : chunkDecodesSoFar()) {
        const auto earlier = before.find(id);
        const int64_t added = count - (earlier == before.end() ? 0 : earlier->second);
        if (added > 0) since[id] = added;
    }
    return since;
}

TEST_F(HubBackupEndToEndTest, ARunDecodesEachMonthsManifestAtMostTwice) {
    // A month's manifest holds every record of the month, each with its
    // metadata trees: a run that reads it again at every step spends more
    // on that than on the month's small files.
    std::map<UUID, int64_t> before = chunkDecodesSoFar();
    const BackupPlan first = runPlan();
    ASSERT_EQ(first.state, HubPlanState::complete) << first.lastError.value_or("");
    std::map<UUID, int64_t> decoded = decodedSince(before);
    for (const BackupPlan::Slot& slot : first.slots) {
        ASSERT_TRUE(slot.chunkID) << slot.title;
        EXPECT_LE(decoded[*slot.chunkID], 2) << slot.title;
    }
    for (const auto& [id, count] : decoded) EXPECT_LE(count, 2) << id.uuidString();
    // The tally sees a decode: a fresh handle on the drive's catalog reads the month once.
    before = chunkDecodesSoFar();
    ASSERT_TRUE(hub.openArchive(destination).catalog->chunk(*first.slots[0].chunkID));
    EXPECT_EQ(decodedSince(before), (std::map<UUID, int64_t>{{*first.slots[0].chunkID, 1}}));

    // The next day, with one item of the second month edited since.
    library.makeEdited(monthRecords()[1].front().id, true, false);
    before = chunkDecodesSoFar();
    const BackupPlan second = runPlan();
    ASSERT_EQ(second.state, HubPlanState::complete) << second.lastError.value_or("");
    ASSERT_TRUE(second.slots[1].chunkID) << "the edited month is copied again";
    decoded = decodedSince(before);
    for (const auto& [id, count] : decoded) EXPECT_LE(count, 2) << id.uuidString();
}

TEST_F(HubBackupEndToEndTest, AFreshHubOfTheSameLibraryLearnsFromTheDriveWhatTheRunningHubKnew) {
    ASSERT_EQ(runPlan().state, HubPlanState::complete);
    library.makeEdited(monthRecords()[0].back().id, true, false);  // one item changed since the run
    const std::vector<std::vector<AssetRecord>> months = monthRecords();

    const fs::path freshFolder = home.path() / "Fresh Hub";
    {
        fs::create_directories(freshFolder);
        Catalog(test::systemFiles(), freshFolder / "hub.sqlite")
            .setMeta(StorageHub::sourceLibraryKey, hub.sourceLibraryID().uuidString());
    }
    StorageHub fresh(freshFolder, access);
    ASSERT_EQ(fresh.sourceLibraryID(), hub.sourceLibraryID());
    for (const auto& records : months) EXPECT_TRUE(fresh.storedOnDestination(records, destination).empty());

    // Registering the drive again adopts its marker and imports its chunks.
    EXPECT_EQ(fresh.registerDestination(drive, "Photo Drive", false).root.identity.destinationID, destination);
    for (const auto& records : months) {
        const std::set<std::string> known = hub.storedOnDestination(records, destination);
        EXPECT_EQ(fresh.storedOnDestination(records, destination), known);
        EXPECT_FALSE(known.empty());
    }
    EXPECT_EQ(fresh.storedOnDestination(months[0], destination).size(), months[0].size() - 1);

    // Importing again counts the three chunks and changes no answer.
    EXPECT_EQ(fresh.importCompletedChunks(*fresh.openArchive(destination).catalog), 3);
    for (const auto& records : months)
        EXPECT_EQ(fresh.storedOnDestination(records, destination), hub.storedOnDestination(records, destination));
}

TEST_F(HubBackupEndToEndTest, ADriveThatFilledUpCountsTheCopiesItsUnfinishedMonthHoldsEachOnce) {
    // Two spans of 2021 with a few items each.
    const std::vector<BackupPlan::Slot> spans{monthSpan(1, 4), monthSpan(5, 12)};
    const std::vector<AssetRecord> early = hub.records(spans[0], library);
    const std::vector<AssetRecord> late = hub.records(spans[1], library);
    ASSERT_GT(early.size(), 4u);
    ASSERT_GT(late.size(), 4u);
    const auto fillDrive = [&] { space->set(drive, ScriptedVolumeSpace::Volume::free(0)); };

    // The drive fills up at the later span's third download: the early one
    // is complete there, the later one holds the items proven before.
    FillingSource filling(library, resourceCount(early) + 3, fillDrive);
    inChunkOrder = true;
    const BackupPlan full = runPlan(spans, filling);
    inChunkOrder = false;
    ASSERT_EQ(full.state, HubPlanState::driveFull) << full.lastError.value_or("");
    ASSERT_EQ(full.slots[1].state, HubSlotState::paused);
    const BackupChunk unfinished = *hub.openArchive(destination).catalog->chunk(*full.slots[1].chunkID);
    ASSERT_NE(unfinished.state(), BackupChunk::State::complete);
    ASSERT_FALSE(unfinished.receipts().empty());
    ASSERT_LT(unfinished.receipts().size(), late.size());
    StorageHub::UnfinishedChunkCopies proven;
    for (const auto& [key, receipt] : unfinished.receipts()) {
        ++proven.assets;
        proven.resources += static_cast<int64_t>(receipt.resources.size());
        for (const ResourceFile& resource : receipt.resources) proven.bytes += *resource.byteSize;
    }
    EXPECT_GT(proven.bytes, 0);

    // The plan goes on on another drive, which takes both spans.
    const fs::path other = volumes.mountPoint("B") / "Travel Drive";
    fs::create_directories(other);
    const UUID travel = hub.addDestination(other, "Travel Drive").root.identity.destinationID;
    space->set(other, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
    const BackupPlan next = hub.continuePlan(full.id(), travel, *space, wallClock);
    ASSERT_EQ(run(next.id(), library).state, HubPlanState::complete);

    // The full drive holds the early span's complete chunk and the later
    // span's proven copies; only the latter are beyond its replica rows.
    std::map<UUID, StorageHub::UnfinishedChunkCopies> copies = hub.copiesInUnfinishedChunks();
    EXPECT_EQ(copies, (std::map<UUID, StorageHub::UnfinishedChunkCopies>{{destination, proven}}));
    // Nothing that relies on a verified copy sees them.
    EXPECT_TRUE(hub.storedOnDestination(late, destination).empty());

    // A screen refreshing its figures keeps the decoded chunk: refreshed
    // again with nothing changed on the drive, it decodes nothing.
    DriveChunkMemos kept;
    EXPECT_EQ(hub.copiesInUnfinishedChunks(kept), copies);
    EXPECT_EQ(kept.decodes(), 1);
    EXPECT_EQ(hub.copiesInUnfinishedChunks(kept), copies);
    EXPECT_EQ(kept.decodes(), 1);

    // Items edited since are copied again in a run that fills the drive once
    // more: they are in a complete chunk there already and count once.
    space->set(drive, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
    for (size_t i = 1; i <= 3; ++i) library.touch(early[i].id, Date(20'000));
    FillingSource again(library, 2, fillDrive);
    inChunkOrder = true;
    const BackupPlan earlyAgain = runPlan({spans[0]}, again);
    inChunkOrder = false;
    ASSERT_EQ(earlyAgain.state, HubPlanState::driveFull);
    ASSERT_FALSE(hub.openArchive(destination).catalog->chunk(*earlyAgain.slots[0].chunkID)->receipts().empty());
    copies = hub.copiesInUnfinishedChunks();
    EXPECT_EQ(copies, (std::map<UUID, StorageHub::UnfinishedChunkCopies>{{destination, proven}}));
    // Through the kept memo: the same figures, only the new chunk decoded.
    EXPECT_EQ(hub.copiesInUnfinishedChunks(kept), copies);
    EXPECT_EQ(kept.decodes(), 2);

    // A chunk finished since is no longer asked about, nor kept.
    space->set(drive, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
    ASSERT_EQ(run(earlyAgain.id(), library).state, HubPlanState::complete);
    EXPECT_EQ(hub.copiesInUnfinishedChunks(kept), hub.copiesInUnfinishedChunks());
    EXPECT_EQ(kept.byDestination.at(destination).size(), 1u);

    // Unplugged, the drive tells nothing of them.
    fs::rename(drive, drive.string() + " unplugged");
    EXPECT_TRUE(hub.copiesInUnfinishedChunks().empty());
    EXPECT_TRUE(hub.copiesInUnfinishedChunks(kept).empty());
}

} // namespace
} // namespace pelorin
