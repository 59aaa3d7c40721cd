// The cleanup engine end to end over a generated library backed up by the
// real runner to two drives.

#include "CleanupWorld.h"
#include "CodingSupport.h"
#include "FaultInjectingFileSystem.h"
#include "PelorinCore/Coding/JSONCoding.h"
#include "Platform/Volumes/VolumeSpaceProvider.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

namespace pelorin {
namespace {

using Reason = CleanupSkipReason;
using test::CleanupWorld;

// The four items are backed up, but their copies amount to one device, so each is skipped for too
// few copies.
TEST(CleanupEngineEndToEnd, OneDeviceIsNotEnoughAndNothingCanRun) {
    CleanupWorld world(4, true);
    world.backUpEverything();
    const auto preview = world.check();
    EXPECT_TRUE(preview.eligible.empty());
    ASSERT_EQ(preview.skipped.size(), 4u);
    for (const auto& s : preview.skipped) {
        EXPECT_EQ(s.reason, Reason::tooFewCopies) << s.assetID;
        EXPECT_TRUE(s.detail && s.detail->starts_with("1 of 2 separate drives verified")) << s.detail.value_or("");
    }
    // Executing a check with nothing eligible throws before it leaves a trace: no item moves and
    // the catalog records no run.
    EXPECT_THROW(world.run(preview), CleanupError);
    EXPECT_TRUE(world.target.recentlyDeleted().empty());
    EXPECT_TRUE(world.hub.catalog().cleanupRuns().empty());
    world.expectNothingHeld();
}

TEST(CleanupEngineEndToEnd, TwoDevicesCheckConfirmAndMoveInRecordedBatches) {
    CleanupWorld world(5);
    world.backUpEverything();
    // Two copies are required and a batch holds two items, so the five items go in batches of 2, 2
    // and 1.
    const auto preview = world.check(CleanupPolicy{2, false, 2});
    ASSERT_EQ(preview.eligible.size(), 5u) << (preview.skipped.empty() ? "" : preview.skipped[0].detail.value_or(""));
    EXPECT_TRUE(preview.skipped.empty());
    EXPECT_TRUE(preview.unavailableDestinations.empty());
    // The histogram maps a number of copies to the number of items having it: here five items with
    // two copies each.
    EXPECT_EQ(preview.copiesHistogram(), (std::map<int64_t, int64_t>{{2, 5}}));
    // The check compares sizes only. The run verifies the copies again by digest, which is why the
    // ledger entries further down say "sha256".
    for (const auto& c : preview.eligible)
        for (const auto& copy : c.copies) EXPECT_EQ(copy.verifiedBy, "size");
    // Candidates come oldest first; equal dates are allowed, and each one must be dated for the
    // dereference to hold.
    for (size_t i = 1; i < preview.eligible.size(); ++i)
        EXPECT_LE(*preview.eligible[i - 1].creationDate, *preview.eligible[i].creationDate);

    std::vector<CleanupProgress> progress;
    const CleanupRun run = world.run(preview, &progress);
    EXPECT_EQ(run.state, CleanupRunState::finished) << run.lastError.value_or("");
    EXPECT_EQ(run.deleted, 5);
    EXPECT_EQ(run.notDeleted, 0);
    // Moved items leave the library's listing but stay in Recently Deleted, so both sides are
    // counted.
    EXPECT_EQ(world.target.recentlyDeleted().size(), 5u);
    EXPECT_TRUE(world.target.ids().empty());
    EXPECT_EQ(world.hub.catalog().cleanupRuns().at(0), run);

    // Three batches: every drive holds each batch's pending and outcome files.
    const std::set<std::string> files{"batch-0-pending.json", "batch-0-outcome.json", "batch-1-pending.json",
                                      "batch-1-outcome.json", "batch-2-pending.json", "batch-2-outcome.json"};
    EXPECT_EQ(world.ledgerFiles(world.destA, run.id), files);
    EXPECT_EQ(world.ledgerFiles(world.destB, run.id), files);
    const auto pendingFile = test::decoded<CleanupLedgerFile>(
        test::readFile(world.driveA / "ledger/icloud-deletions" / run.id.uuidString() / "batch-0-pending.json"));
    EXPECT_EQ(pendingFile.kind, "pending");
    EXPECT_EQ(pendingFile.sourceLibraryID, world.hub.sourceLibraryID());
    // The first batch is a full one. Its pending file says "pending" and names no drives, whereas
    // the catalog's entries, read after the run, are settled and name both drives for the pending
    // and the outcome file.
    ASSERT_EQ(pendingFile.entries.size(), 2u);
    EXPECT_EQ(pendingFile.entries[0].state, CleanupEntryState::pending);
    EXPECT_TRUE(pendingFile.entries[0].pendingWrittenTo.empty());

    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
    ASSERT_EQ(entries.size(), 5u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.state, CleanupEntryState::deleted);
        EXPECT_EQ(e.note, "Moved to Recently Deleted in Photos.");
        EXPECT_EQ(e.pendingWrittenTo.size(), 2u);
        EXPECT_EQ(e.outcomeWrittenTo.size(), 2u);
        for (const auto& copy : e.candidate.copies) EXPECT_EQ(copy.verifiedBy, "sha256");
    }

    ASSERT_GE(progress.size(), 2u);
    // The first two numbers are batches done and batches in all, the third is items deleted: from
    // 0 of 3 with none gone to 3 of 3 with five gone.
    EXPECT_EQ(progress.front(), (CleanupProgress{0, 3, 0, 0, 0, "Starting"}));
    EXPECT_EQ(progress.back(), (CleanupProgress{3, 3, 5, 0, 0, "finished"}));
    // One report at the start, two for each of the three batches and one at the end make eight.
    EXPECT_EQ(progress.size(), 1u + 3 * 2 + 1);

    // The check was used; a second execution is refused.
    try {
        // Caught by hand, not with EXPECT_THROW, because the error's code matters: any other
        // CleanupError would be the wrong refusal.
        world.run(preview);
        ADD_FAILURE() << "a used check ran again";
    } catch (const CleanupError& e) {
        EXPECT_EQ(e.code(), CleanupError::Code::previewAlreadyUsed);
    }
    // What went is now already deleted.
    const auto again = world.check();
    // The library no longer lists these five, yet the check still accounts for each of them as
    // already deleted instead of dropping it silently.
    EXPECT_TRUE(again.eligible.empty());
    EXPECT_EQ(again.skippedCount(Reason::alreadyDeleted), 5);
    world.expectNothingHeld();
}

// Only drives on known, separate devices count, and a burst goes whole:
// copies on a device that cannot be told count for no device (two such
// folders may be one disk), and a burst whose members the library does not
// list stays.
TEST(CleanupEngineEndToEnd, WhatCountsAsSeparateDrivesAndAWholeBurst) {
    // The devices the check asks, after the backups: only these drives' are known.
    const auto devicesKnownOnly = [](CleanupWorld& w, const std::vector<std::filesystem::path>& known) {
        // The new space knows no volume until one is set, so a drive left out of `known` has no
        // device identifier. The two names differ, so that two known drives would count as two
        // devices.
        w.space = std::make_shared<ScriptedVolumeSpace>();
        for (const auto& drive : known)
            w.space->set(drive, ScriptedVolumeSpace::Volume::free(int64_t(1) << 40),
                         drive == w.driveA ? "disk-a" : "disk-b");
    };
    // The reason and detail are expected of both photos, as the burst stays or goes as one. They
    // are not read when `eligible` is above zero, so the first case's values there have no effect.
    struct Case {
        const char* name;
        CleanupPolicy policy;
        std::function<void(CleanupWorld&)> arrange;
        size_t eligible;
        CleanupSkipReason reason;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"both drives on known separate devices", CleanupPolicy::recommended(), [](CleanupWorld&) {}, 2,
         Reason::tooFewCopies, ""},
        {"one drive's device unknown", CleanupPolicy::recommended(),
         [&](CleanupWorld& w) { devicesKnownOnly(w, {w.driveB}); }, 0, Reason::tooFewCopies,
         "1 of 2 separate drives verified"},
        {"both drives' devices unknown, one copy accepted", CleanupPolicy{1, true, 100},
         [&](CleanupWorld& w) { devicesKnownOnly(w, {}); },
         0, Reason::tooFewCopies, "0 of 1 separate drives verified"},
        {"a burst whose members the library lists as none", CleanupPolicy::recommended(),
         [](CleanupWorld& w) { w.target.burstAnswer = std::set<std::string>{}; }, 0, Reason::burstIncomplete,
         "Photos didn't list every photo of this burst"},
        {"a burst listed with a member the check doesn't hold", CleanupPolicy::recommended(),
         [](CleanupWorld& w) {
             // The first two are the photos of this world; "elsewhere" is the one the check has no
             // record of, and the detail counts it as the 1 other photo. It keeps both known
             // members in the library.
             w.target.burstAnswer = std::set<std::string>{"FIXTURE-000/L0/001", "FIXTURE-001/L0/001", "elsewhere"};
         },
         0, Reason::burstIncomplete, "1 other photo(s) of this burst aren't eligible"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanupWorld world(2);
        // With the two photos in one burst, the only possible outcomes are both eligible or both
        // skipped, which is what the counts below expect.
        world.library.setBurst({"FIXTURE-000/L0/001", "FIXTURE-001/L0/001"}, "BURST-1");
        world.backUpEverything();
        c.arrange(world);
        const CleanupPreview preview = world.check(c.policy);
        EXPECT_EQ(preview.eligible.size(), c.eligible);
        if (c.eligible > 0) continue;
        EXPECT_EQ(preview.skipped.size(), 2u);
        for (const CleanupSkip& skip : preview.skipped) {
            EXPECT_EQ(skip.reason, c.reason) << skip.assetID;
            EXPECT_EQ(skip.detail.value_or(""), c.detail) << skip.assetID;
        }
    }
}

// A run reads each drive's catalog, from batch to batch, as the file its
// path names then: one replaced between two batches (here by a copy without
// its chunk records) is read anew, and proves nothing of the later batch.
TEST(CleanupEngineEndToEnd, ADriveCatalogReplacedBetweenBatchesIsReadAnew) {
    CleanupWorld world(4);
    world.backUpEverything();
    // Four items in batches of two give a first batch that meets the original catalog and a second
    // that meets the replaced one.
    const auto preview = world.check(CleanupPolicy{2, false, 2});
    ASSERT_EQ(preview.eligible.size(), 4u);
    const std::filesystem::path catalog = world.driveB / StorageHub::archiveCatalogPath;
    bool replaced = false;
    // The hook is called when a batch is about to be moved, after its copies were verified. The
    // first batch therefore still goes, and the replacement can only affect the one after it.
    world.target.beforeMove = [&](const std::vector<std::string>&) {
        // `std::exchange` returns the old value while setting the flag, so the catalog is replaced
        // at the first move and later calls leave it alone.
        if (std::exchange(replaced, true)) return;
        const std::filesystem::path copy = catalog.string() + ".new";
        // VACUUM INTO writes a complete database to a new file and leaves the source as it was, so
        // the edit below never touches the file the engine may have open.
        SQLiteDatabase(catalog).execute("VACUUM INTO '" + copy.string() + "'");
        {
            // The inner block closes this connection before the rename, so the copy is complete
            // and no longer in use when it takes the catalog's name.
            SQLiteDatabase edited(copy);
            edited.setTrustedSchema(true);
            edited.execute("DELETE FROM backupChunk");
        }
        // The rename puts a different file under the same path. A connection opened earlier would
        // go on reading the old file with its chunk records, so the change shows only to a reader
        // that opens the path again.
        std::filesystem::rename(copy, catalog);
    };

    const CleanupRun run = world.run(preview);
    // Items skipped at deletion don't make the run fail: it finishes with two deleted and two
    // kept.
    EXPECT_EQ(run.state, CleanupRunState::finished) << run.lastError.value_or("");
    EXPECT_EQ(run.deleted, 2);
    ASSERT_EQ(run.skippedAtDeletion.size(), 2u);
    for (const CleanupSkip& skip : run.skippedAtDeletion) {
        EXPECT_EQ(skip.reason, Reason::tooFewCopies) << skip.assetID;
        // Drive A still proves its copy, but one is fewer than the two required; the detail names
        // the drive that fell short and why.
        EXPECT_NE(skip.detail.value_or("").find("Drive B: backup record missing on the drive"), std::string::npos)
            << skip.detail.value_or("");
    }
    EXPECT_EQ(world.target.ids().size(), 2u);
    world.expectNothingHeld();
}

// The damage comes after the check, and a flipped byte leaves the file's size unchanged, so only
// the digest taken during the run can find it.
TEST(CleanupEngineEndToEnd, AFlippedByteKeepsThatItemAndTheRestOfItsBatchGoes) {
    CleanupWorld world(4);
    world.backUpEverything();
    const auto preview = world.check();
    ASSERT_EQ(preview.eligible.size(), 4u);
    const std::string damaged = preview.eligible[1].assetID;
    CleanupWorld::flipByte(world.storedFile(world.destB, damaged));

    const CleanupRun run = world.run(preview);
    EXPECT_EQ(run.state, CleanupRunState::finished);
    // The other three of the four still have two good copies. The damaged item has one left, on
    // drive A, and stays in the library.
    EXPECT_EQ(run.deleted, 3);
    ASSERT_EQ(run.skippedAtDeletion.size(), 1u);
    EXPECT_EQ(run.skippedAtDeletion[0].assetID, damaged);
    EXPECT_EQ(run.skippedAtDeletion[0].reason, Reason::tooFewCopies);
    EXPECT_NE(run.skippedAtDeletion[0].detail.value_or("").find("Drive B: the file "), std::string::npos)
        << run.skippedAtDeletion[0].detail.value_or("");
    EXPECT_NE(run.skippedAtDeletion[0].detail.value_or("").find("doesn't match its checksum"), std::string::npos);
    EXPECT_EQ(world.target.ids(), std::set<std::string>{damaged});
}

// The hub's replica rows decide where copies are looked for: an item with
// none is not backed up, and a drive without rows for an item is no copy.
TEST(CleanupEngineEndToEnd, TheHubsReplicaRowsDecideWhereCopiesAreLookedFor) {
    // Only drive A is backed up at first, so the hub holds replica rows for one destination.
    CleanupWorld world(3);
    world.backUp(world.destA);
    const std::vector<AssetRecord> records = world.library.allRecords();
    // The same record under an ID that no backup has seen: the library lists it, but the hub has
    // no replica row for it.
    AssetRecord added = records[0];
    added.id = "added/after the backup";
    world.target.add(records);
    world.target.add({added});

    const CleanupPreview onOne = world.check();
    EXPECT_TRUE(onOne.eligible.empty());
    // The four items split by cause: the added one has no copy anywhere, the three others have one
    // where two are needed.
    EXPECT_EQ(onOne.skippedCount(Reason::notBackedUp), 1);
    EXPECT_EQ(onOne.skippedCount(Reason::tooFewCopies), 3);
    for (const CleanupSkip& skip : onOne.skipped)
        if (skip.assetID == added.id)
            EXPECT_EQ(skip.reason, Reason::notBackedUp);
        else
            EXPECT_EQ(skip.detail.value_or(""), "1 of 2 separate drives verified");

    // The added item was never put in the library being backed up, so the second backup makes the
    // first three eligible and leaves this one as not backed up.
    world.backUp(world.destB);
    const CleanupPreview onTwo = world.check();
    EXPECT_EQ(onTwo.eligible.size(), 3u);
    for (const CleanupCandidate& candidate : onTwo.eligible) {
        ASSERT_EQ(candidate.copies.size(), 2u) << candidate.assetID;
        // Two copies on the same destination would not do; they must come from different ones.
        EXPECT_NE(candidate.copies[0].destinationID, candidate.copies[1].destinationID);
    }
    ASSERT_EQ(onTwo.skipped.size(), 1u);
    EXPECT_EQ(onTwo.skipped[0].assetID, added.id);
    EXPECT_EQ(onTwo.skipped[0].reason, Reason::notBackedUp);
    world.expectNothingHeld();
}

// A power cut after a run keeps every ledger file it wrote: the run's new
// folder, and on a drive's first run the ledger folders above it, must be
// durable under their names, not only the files inside them. Drive A already
// holds the ledger folders from an earlier run; drive B has none yet.
TEST(CleanupEngineEndToEnd, APowerCutAfterARunKeepsEveryLedgerFileOnEveryDrive) {
    CleanupWorld world(4);
    world.backUpEverything();
    std::filesystem::create_directories(world.driveA / ICloudCleanupEngine::ledgerFolder);
    // Only the engine below works through this file system. The backups were made before it
    // existed, so what it drops later can only concern the cleanup's own writes.
    test::FaultInjectingFileSystem files(test::systemFiles());
    files.skipRealSyncs(true);
    // The engine is built here and not through `world.run`, so that its archive access uses the
    // fault-injecting files while the hub, target, space and clock remain the world's.
    ICloudCleanupEngine engine(world.hub, world.target, world.space, world.clock,
                               ArchiveRoot::Access{files, test::systemIdentifiers(), world.folders});
    const auto preview = engine.preview(BackupSelection::all(), CleanupPolicy{2, false, 2}).get();
    ASSERT_EQ(preview.eligible.size(), 4u);
    const CleanupRun run =
        engine.execute(preview, CleanupWorld::confirmationOf(preview), [](const CleanupProgress&) {}).get();
    // The run has to finish first; otherwise a missing ledger file could mean that it was never
    // written, not that it was lost.
    ASSERT_EQ(run.state, CleanupRunState::finished) << run.lastError.value_or("");

    // Acts out the power cut: what was written but not synced is lost. A file whose folder entry
    // was not synced would then be missing from the listings below, even if its own content was.
    files.dropUnsyncedData();
    // Four items in batches of two make two batches, each with a pending and an outcome file.
    const std::set<std::string> expected{"batch-0-pending.json", "batch-0-outcome.json", "batch-1-pending.json",
                                         "batch-1-outcome.json"};
    EXPECT_EQ(world.ledgerFiles(world.destA, run.id), expected);
    EXPECT_EQ(world.ledgerFiles(world.destB, run.id), expected);
}

/// The world's devices, swapping drive B for a copy of its marker the moment
/// the check asks for its device: after its root was proven, before any of
/// its files is read.
class SwappingDevices final : public VolumeSpaceProvider {
public:
    // Holds the world by reference, so the world must outlive this object.
    explicit SwappingDevices(CleanupWorld& world) : world_(world) {}
    std::optional<int64_t> availableBytes(const std::filesystem::path& at) const override {
        return world_.space->availableBytes(at);
    }
    std::optional<std::string> volumeIdentifier(const std::filesystem::path& at) const override {
        return world_.space->volumeIdentifier(at);
    }
    std::optional<std::string> physicalDeviceIdentifier(const std::filesystem::path& at) const override {
        // The swap happens once, on the first question about drive B; later ones pass straight
        // through. The method is const, hence the mutable flag.
        if (at == world_.driveB && !swapped_) {
            swapped_ = true;
            // The marker is read before the rename takes it away with the folder. The new folder
            // then holds the marker and nothing else, so it still looks like drive B by its marker
            // but has none of the backup.
            const std::string marker = test::readFile(world_.driveB / ArchiveRoot::markerName);
            std::filesystem::rename(world_.driveB, aside());
            std::filesystem::create_directory(world_.driveB);
            std::ofstream(world_.driveB / ArchiveRoot::markerName) << marker;
        }
        // The answer is the same before and after the swap, so the device identifier alone doesn't
        // give the swap away.
        return world_.space->physicalDeviceIdentifier(at);
    }
    // A sibling of the drive's folder, which lets a plain rename move it there and back.
    std::filesystem::path aside() const { return world_.driveB.string() + " (aside)"; }

private:
    CleanupWorld& world_;
    mutable bool swapped_ = false;
};

TEST(CleanupEngineEndToEnd, ADriveSwappedWhileItsCopiesAreReadCountsForNothing) {
    CleanupWorld world(3);
    world.backUpEverything();
    // The test keeps its own pointer next to the engine's, as it needs `aside()` to undo the swap
    // at the end.
    auto devices = std::make_shared<SwappingDevices>(world);
    ICloudCleanupEngine engine(world.hub, world.target, devices, world.clock, world.access);
    const CleanupPreview preview = engine.preview(BackupSelection::all(), CleanupPolicy::recommended()).get();
    EXPECT_TRUE(preview.eligible.empty());
    ASSERT_EQ(preview.skipped.size(), 3u);
    for (const CleanupSkip& skip : preview.skipped) {
        EXPECT_EQ(skip.reason, Reason::tooFewCopies) << skip.assetID;
        // Drive A's copy still counts, which gives 1 of 2, and the detail goes on to name drive B.
        EXPECT_NE(skip.detail.value_or("").find("1 of 2 separate drives verified"), std::string::npos)
            << skip.detail.value_or("");
        EXPECT_NE(skip.detail.value_or("").find("Drive B: "), std::string::npos) << skip.detail.value_or("");
    }
    // The swapped-in folder holds the marker, and a rename can't replace a folder that isn't
    // empty, so it is removed before the real drive returns to its path.
    std::filesystem::remove_all(world.driveB);
    std::filesystem::rename(devices->aside(), world.driveB);
}

} // namespace
} // namespace pelorin
