// Putting deleted items back from drive copies, and settling what an
// interrupted run left open.

#include "CleanupWorld.h"
#include "PelorinCore/Foundation/Crypto.h"
#include "Platform/Files/TemporaryNames.h"

namespace pelorin {
namespace {

using test::CleanupWorld;
using RestoreKind = CleanupRestoreResult::Kind;

// Order and duplicates are kept, so ids[i] belongs to entries[i] and the callers can index both
// lists alike.
std::vector<std::string> entryIDs(const std::vector<CleanupLedgerEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id());
    return ids;
}

// Four items are backed up to both drives and deleted by a run, then restored from the copies the
// ledger names. Two entries are disturbed first: entries[0] has its first copy damaged, so the
// second must serve, and entries[1] is back in the library, so nothing may be made for it. That
// leaves three new items. Both sides are then checked, the stored ledger entries and the requests
// the library received.
TEST(CleanupRestore, ItemsComeBackFromAVerifiedCopyWithTheirRecord) {
    CleanupWorld world(4);
    world.backUpEverything();
    // Set after the backup, and the records are handed to the target again, so the isFavorite
    // comparison below has a set flag that a restore could lose.
    world.library.setFavorite(world.library.allRecords()[0].id, true);
    world.target.add(world.library.allRecords());
    const auto all = world.target.ids();
    // Taken before the run deletes anything; these records are what the restored ones are compared
    // with at the end.
    const auto before = world.target.liveState({all.begin(), all.end()});
    const auto preview = world.check();
    const auto run = world.run(preview);
    ASSERT_EQ(run.deleted, 4) << run.lastError.value_or("");
    // The first two filters are left open and the run's id alone selects, so this list holds the
    // entries as they stood before the restore. The ledger is read again into stored afterwards.
    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);

    // The first copy of one item is damaged; one item is back in the library.
    const CleanupLedgerEntry& damaged = entries[0];
    const CleanupCopy& firstCopy = damaged.candidate.copies.at(0);
    // One byte changes and the size stays, so the copy can be told as bad by its content but not
    // by its length.
    CleanupWorld::flipByte(world.drive(firstCopy.destinationID) / *firstCopy.resources.at(0).relativePath);
    world.target.putBack(entries[1].assetID);

    // Six ids go in: four entries, one of them repeated, and one that names nothing. The results
    // are keyed by entry id, so the repeat folds into one answer and the unknown id gets none,
    // which leaves 4.
    auto ids = entryIDs(entries);
    ids.push_back(ids[0]); // asked twice, answered once
    ids.push_back("no such entry");
    const auto results = world.engine().restore(ids, world.target, world.hub.stagingDirectory()).get();
    ASSERT_EQ(results.size(), 4u);
    // An item already in the library is answered without a restore, and its entry stays deleted,
    // as the loop over stored checks below.
    EXPECT_EQ(results.at(entries[1].id()), CleanupRestoreResult::alreadyInPhotos());
    std::set<std::string> restoredAs;
    for (const auto& e : entries) {
        if (e.assetID == entries[1].assetID) continue;
        const auto& r = results.at(e.id());
        ASSERT_EQ(r.kind, RestoreKind::restored) << e.assetID << ": " << r.text;
        restoredAs.insert(r.text);
    }
    // A set drops equal names, so a size of 3 shows that the three entries were given three
    // different new items.
    EXPECT_EQ(restoredAs.size(), 3u);
    const auto stored = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
    for (const auto& e : stored) {
        if (e.assetID == entries[1].assetID) {
            EXPECT_EQ(e.state, CleanupEntryState::deleted);
            continue;
        }
        EXPECT_EQ(e.state, CleanupEntryState::restored);
        EXPECT_TRUE(e.restoredAs && restoredAs.contains(*e.restoredAs));
        // Copies are tried in the order the entry lists them. An undamaged item therefore names
        // copies[0] in its note, while the damaged one must name copies[1], the next in the list.
        const std::string expectedDrive =
            e.assetID == damaged.assetID ? damaged.candidate.copies.at(1).destinationName : e.candidate.copies[0].destinationName;
        EXPECT_EQ(e.note, "Restored to Photos from " + expectedDrive + ".");
    }

    // What the library was given: the item's record and its files, byte for byte.
    const auto requests = world.target.restores();
    // Runs parallel to requests: files[i] holds the bytes given with requests[i], keyed by file
    // name. They are compared from here because the staging folder of a restore is gone by now, as
    // expectNothingHeld checks.
    const auto files = world.target.restoredFiles();
    ASSERT_EQ(requests.size(), 3u);
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        const AssetRecord& original = before.at(request.originalAssetID).record;
        EXPECT_EQ(request.record.creationDate, original.creationDate);
        EXPECT_EQ(request.record.location, original.location);
        EXPECT_EQ(request.record.isFavorite, original.isFavorite);
        EXPECT_EQ(request.record.isHidden, original.isHidden);
        EXPECT_EQ(ICloudCleanupEngine::albumIDs(request.record), ICloudCleanupEngine::albumIDs(original));
        ASSERT_EQ(request.resources.size(), original.resources.size());
        for (size_t r = 0; r < request.resources.size(); ++r) {
            const auto& bytes = files[i].at(request.resources[r].file.filename().string());
            crypto::Sha256 hash;
            hash.update(bytes);
            const auto entry = std::find_if(entries.begin(), entries.end(),
                                            [&](const auto& e) { return e.assetID == request.originalAssetID; });
            // The expected hash is the one the ledger recorded for the first copy, not a hash of
            // the file now on the drive. It holds for the damaged item too, since its bytes came
            // from the other copy and must equal what was backed up. A resource without a hash
            // falls back to a question mark, which no hex digest equals.
            EXPECT_EQ(hash.finishHex(), entry->candidate.copies[0].resources[r].sha256.value_or("?"))
                << request.originalAssetID;
            EXPECT_EQ(request.resources[r].role, original.resources[r].role);
        }
    }

    // A second restore changes nothing.
    const auto again = world.engine().restore(entryIDs(entries), world.target, world.hub.stagingDirectory()).get();
    // The ledger entry's restored state is what stops the second request, and the count of three
    // restores confirms that the library was not asked again.
    EXPECT_EQ(again.at(entries[0].id()), CleanupRestoreResult::notRestorable("Already restored."));
    EXPECT_EQ(world.target.restores().size(), 3u);
    world.expectNothingHeld();
}

// Two ways a restore can end with nothing made: no drive can be read, or the library refuses the
// item. Neither may change an entry, so both can be asked for again later.
TEST(CleanupRestore, UnreachableDrivesAndRefusalsCreateNothing) {
    CleanupWorld world(2);
    world.backUpEverything();
    const auto run = world.run(world.check());
    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
    ASSERT_EQ(entries.size(), 2u);
    {
        // Both drives busy with a writer: passed over without a word.
        ArchiveWriter a(world.hub.location(world.destA).root, false, world.access);
        ArchiveWriter b(world.hub.location(world.destB).root, false, world.access);
        const auto results = world.engine().restore({entries[0].id()}, world.target, world.hub.stagingDirectory()).get();
        // Both writers are still in scope here and hold their drives' leases. The answer is that
        // no copy is available, which is kept apart from a failed restore.
        EXPECT_EQ(results.at(entries[0].id()), CleanupRestoreResult::noCopyAvailable());
    }
    // The block above has closed and released both drives, so this failure can come from the
    // library alone.
    world.target.refuseRestores = "Photos refused it.";
    const auto refused = world.engine().restore({entries[0].id()}, world.target, world.hub.stagingDirectory()).get();
    // The library's own message reaches the result unchanged.
    EXPECT_EQ(refused.at(entries[0].id()), CleanupRestoreResult::failed("Photos refused it."));
    EXPECT_TRUE(world.target.restores().empty());
    EXPECT_EQ(world.hub.catalog().ledgerEntries(CleanupEntryState::deleted).size(), 2u);
    world.expectNothingHeld();
}

// Before the library is asked to make an item, an intent is noted in the catalog under a key built
// from the entry's id. The test writes such intents by hand to stand for a process killed on
// either side of the create. The next restore must take up the item that exists, make the one that
// does not, and clear both intents.
TEST(CleanupRestore, ARestoreCutOffAroundTheLibrarysCreateIsFinishedWithoutASecondItem) {
    CleanupWorld world(2);
    world.backUpEverything();
    const auto run = world.run(world.check());
    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
    ASSERT_EQ(entries.size(), 2u);
    // Empty once no intent is stored for the entry, which is what the loop below expects after the
    // restore.
    const auto intentOf = [&](const CleanupLedgerEntry& e) {
        return world.hub.catalog().meta(std::string(ICloudCleanupEngine::restoreIntentKey) + e.id());
    };
    // As a process killed after the library made the first entry's item
    // left it: the intent noted, the item made, the entry still deleted.
    world.hub.catalog().setMeta(std::string(ICloudCleanupEngine::restoreIntentKey) + entries[0].id(), "Drive B");
    // The request carries the ledger entry's id beside the asset's, so the item made here belongs
    // to entries[0] in the same way as one the engine would have made.
    RestoreRequest cut{entries[0].assetID, AssetRecord{}, {}, entries[0].id()};
    cut.record.id = entries[0].assetID;
    const auto staged = world.home.path() / "0-resource.jpeg";
    std::ofstream(staged) << "jpeg";
    cut.resources.push_back({ResourceRole::original, staged, "IMG.JPG", std::nullopt});
    // Called on the target directly and not through the engine, so the item exists while the
    // ledger entry still says deleted. It also counts as the first of the two restores expected
    // below.
    const std::string made = world.target.restore(cut);
    // And one killed before the library made the second's.
    world.hub.catalog().setMeta(std::string(ICloudCleanupEngine::restoreIntentKey) + entries[1].id(), "Drive A");

    const auto results =
        world.engine().restore({entries[0].id(), entries[1].id()}, world.target, world.hub.stagingDirectory()).get();
    // The answer must be the name the library gave earlier; any other name would mean a second
    // item was created.
    EXPECT_EQ(results.at(entries[0].id()), CleanupRestoreResult::restored(made));
    ASSERT_EQ(results.at(entries[1].id()).kind, RestoreKind::restored) << results.at(entries[1].id()).text;
    // One item per entry: the first was adopted, only the second was made now.
    EXPECT_EQ(world.target.restores().size(), 2u);
    for (const auto& e : world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id)) {
        EXPECT_EQ(e.state, CleanupEntryState::restored) << e.assetID;
        if (e.assetID == entries[0].assetID) {
            EXPECT_EQ(e.restoredAs, made);
            // The drive's name comes from the stored intent, which was written as Drive B above,
            // since this restore read no copy for the entry.
            EXPECT_EQ(e.note, "Restored to Photos from Drive B.");
        }
        EXPECT_FALSE(intentOf(e)) << e.assetID;
    }
    const auto again =
        world.engine().restore({entries[0].id(), entries[1].id()}, world.target, world.hub.stagingDirectory()).get();
    EXPECT_EQ(again.at(entries[0].id()), CleanupRestoreResult::notRestorable("Already restored."));
    EXPECT_EQ(world.target.restores().size(), 2u);
    world.expectNothingHeld();
}

// The library's create and the ledger's update are two separate steps, and here the second one
// fails for both entries. The first restore must report the failure and say which item now exists.
// Once writes work again, the second restore must record those same items instead of making new
// ones.
TEST(CleanupRestore, ALedgerThatCannotBeSavedIsRetriedAndTheNextRestoreMakesNoSecondItem) {
    CleanupWorld world(2);
    world.backUpEverything();
    const auto run = world.run(world.check());
    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
    ASSERT_EQ(entries.size(), 2u);
    // The hub refuses every write that would mark an entry restored, as a
    // full or failing disk would, after the library has made the item.
    world.hub.catalog().db().write([](SQLiteDatabase& db) {
        // A temporary trigger belongs to the connection and is not stored in the hub's file. The
        // condition on NEW.state lets other ledger writes through, so nothing but the final step
        // to restored is refused.
        db.execute(R"(CREATE TEMP TRIGGER refuseRestoredEntries BEFORE INSERT ON main.cleanupLedger
WHEN NEW.state = 'restored' BEGIN
    SELECT RAISE(ABORT, 'disk I/O error');
END)");
    });
    const auto failed = world.engine().restore(entryIDs(entries), world.target, world.hub.stagingDirectory()).get();
    // Both items were made even though neither could be recorded.
    ASSERT_EQ(world.target.restores().size(), 2u);
    for (const auto& e : entries) {
        const auto& r = failed.at(e.id());
        EXPECT_EQ(r.kind, RestoreKind::failed) << e.assetID;
        // The message names the new item, so the user can find it although the ledger does not
        // know it yet.
        EXPECT_TRUE(r.text.starts_with("Restored to Photos as restored-")) << r.text;
        EXPECT_NE(r.text.find("the deletion record couldn't be updated"), std::string::npos) << r.text;
    }
    EXPECT_EQ(world.hub.catalog().ledgerEntries(CleanupEntryState::deleted).size(), 2u);

    // The disk recovers: the next restore records the items already made.
    world.hub.catalog().db().write([](SQLiteDatabase& db) { db.execute("DROP TRIGGER temp.refuseRestoredEntries"); });
    const auto results = world.engine().restore(entryIDs(entries), world.target, world.hub.stagingDirectory()).get();
    std::set<std::string> made;
    for (const auto& e : entries) {
        const auto& r = results.at(e.id());
        ASSERT_EQ(r.kind, RestoreKind::restored) << e.assetID << ": " << r.text;
        made.insert(r.text);
    }
    // These are the names handed out during the failed attempt. A restore that created again would
    // bring further names and raise the count of restores above 2.
    EXPECT_EQ(made, (std::set<std::string>{"restored-1", "restored-2"}));
    EXPECT_EQ(world.target.restores().size(), 2u);
    for (const auto& e : world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id)) {
        EXPECT_EQ(e.state, CleanupEntryState::restored) << e.assetID;
        EXPECT_TRUE(e.restoredAs && made.contains(*e.restoredAs)) << e.assetID;
        EXPECT_TRUE(e.note.value_or("").starts_with("Restored to Photos from ")) << e.note.value_or("");
    }
    world.expectNothingHeld();
}

// The staged name is the resource's index, then "-resource", then an extension when the type is a
// known one: index 2 with public.jpeg gives 2-resource.jpeg. With no type, or an unknown one, the
// extension is left off rather than made up.
TEST(CleanupRestore, StagedNamesTakeASafeExtensionOnly) {
    struct Case {
        std::optional<std::string> uti;
        const char* expected;
    };
    for (const auto& c : {Case{"public.jpeg", "2-resource.jpeg"}, Case{std::nullopt, "2-resource"},
                          Case{"com.example.unknown", "2-resource"}, Case{"public.heic", "2-resource.heic"}}) {
        ResourceFile file;
        file.uti = c.uti;
        EXPECT_EQ(ICloudCleanupEngine::stagedName(2, file), c.expected) << c.uti.value_or("none");
    }
}

// A run moves its items out of the library and then fails before it can confirm the outcome, so
// three entries stay pending. Reconciling asks the library about each one: the item put back
// becomes notDeleted, and the two that are gone become deleted.
TEST(CleanupReconcile, PendingEntriesAreSettledAndRecordedOnTheDrivesThatHoldThem) {
    CleanupWorld world(3);
    world.backUpEverything();
    const auto preview = world.check();
    // The library cannot be read after the move: the entries stay pending.
    int reads = 0;
    // Set after check(), so the count covers the run's own reads, the third being the one after
    // the move. A change in how often the engine reads before that point has to be matched here.
    world.target.beforeLiveState = [&](const std::vector<std::string>&) {
        if (++reads == 3) throw std::runtime_error("Photos stopped answering.");
    };
    const auto failed = world.run(preview);
    // Cleared so that reconciling can read the library again.
    world.target.beforeLiveState = nullptr;
    EXPECT_EQ(failed.state, CleanupRunState::failed);
    EXPECT_EQ(failed.lastError, "Photos stopped answering.");
    auto pending = world.hub.catalog().ledgerEntries(CleanupEntryState::pending);
    ASSERT_EQ(pending.size(), 3u);
    // As after a crash between the pending files and their record: where
    // they went is not recorded.
    for (auto& e : pending) e.pendingWrittenTo.clear();
    // The entries keep their ids, so this replaces the stored ones. Reconciling must then find the
    // drives without the list of where the pending files went.
    world.hub.catalog().saveLedger(pending);
    world.target.putBack(pending[0].assetID);
    // And a run the process never ended.
    CleanupRun open = failed;
    // A copy of the failed run under a new id, still running and without an end time. It has no
    // ledger entries of its own, so it adds nothing to the count returned below.
    open.id = test::randomUUID();
    open.state = CleanupRunState::running;
    open.finishedAt.reset();
    world.hub.catalog().saveCleanupRun(open);

    // The result counts settled entries, not runs: one notDeleted and two deleted make 3.
    EXPECT_EQ(world.engine().reconcileInterrupted().get(), 3);
    const auto settled = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, failed.id);
    for (const auto& e : settled) {
        if (e.assetID == pending[0].assetID) {
            EXPECT_EQ(e.state, CleanupEntryState::notDeleted);
            EXPECT_EQ(e.note, "The run was interrupted before Photos deleted it.");
            EXPECT_FALSE(e.deletedAt);
        } else {
            EXPECT_EQ(e.state, CleanupEntryState::deleted);
            EXPECT_EQ(e.note, "Gone from Photos; confirmed after an interrupted run.");
            EXPECT_TRUE(e.deletedAt);
        }
        // Both drives took the outcome, although the record of where the pending files went had
        // been cleared.
        EXPECT_EQ(e.outcomeWrittenTo.size(), 2u);
    }
    // One file per drive covers all three entries, and a second one would mean the outcome was
    // written twice.
    for (const UUID& d : {world.destA, world.destB}) {
        const auto files = world.ledgerFiles(d, failed.id);
        EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.starts_with("reconciled-"); }),
                  1)
            << d.uuidString();
    }
    const auto runs = world.hub.catalog().cleanupRuns();
    // A run that had already ended as failed keeps that state. The one left running becomes
    // interrupted and is given an end time.
    for (const auto& r : runs) {
        if (r.id == failed.id) {
            EXPECT_EQ(r.state, CleanupRunState::failed);
        } else {
            EXPECT_EQ(r.state, CleanupRunState::interrupted);
            EXPECT_TRUE(r.finishedAt);
        }
    }
    // Nothing is pending any more, so a second call settles nothing.
    EXPECT_EQ(world.engine().reconcileInterrupted().get(), 0);
    world.expectNothingHeld();
}


// Temporary files carry a known prefix, which is how a later run tells them from finished records.
// The leftovers are planted in the first run's folder and in the folder above it, so the sweep
// must reach beyond the new run's own folder.
TEST(CleanupReconcile, TheNextRunSweepsWhatACutOffLedgerWriteLeftOnADrive) {
    CleanupWorld world(4);
    world.backUpEverything();
    const auto first = world.run(world.check());
    ASSERT_EQ(first.state, CleanupRunState::finished) << first.lastError.value_or("");
    // A kill while drive B took a batch's pending file leaves its temporary
    // file beside the others, and another one left in the ledger folder itself.
    const auto runFolder = world.driveB / "ledger/icloud-deletions" / first.id.uuidString();
    const auto cutInRun = runFolder / (std::string(TemporaryNames::writePrefix) + test::randomUUID().uuidString());
    const auto cutAbove =
        world.driveB / "ledger/icloud-deletions" / (std::string(TemporaryNames::writePrefix) + test::randomUUID().uuidString());
    std::ofstream(cutInRun) << std::string(9'484, 'x');
    std::ofstream(cutAbove) << "{";
    // Read after the leftovers were planted, so it includes the name of cutInRun. The other one
    // lies a folder higher and is not listed.
    const auto before = world.ledgerFiles(world.destB, first.id);

    // Two items recovered from Recently Deleted: the next run has work.
    const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, first.id);
    world.target.putBack(entries.at(0).assetID);
    world.target.putBack(entries.at(1).assetID);
    const auto next = world.run(world.check());
    EXPECT_EQ(next.state, CleanupRunState::finished) << next.lastError.value_or("");
    EXPECT_FALSE(std::filesystem::exists(cutInRun));
    EXPECT_FALSE(std::filesystem::exists(cutAbove));
    // Only our temporaries went: the run's own records stay.
    auto after = before;
    // What should remain is the earlier list less the one temporary name. Comparing whole sets
    // also shows that the next run added no file to this folder.
    after.erase(cutInRun.filename().string());
    EXPECT_EQ(world.ledgerFiles(world.destB, first.id), after);
    world.expectNothingHeld();
}

} // namespace
} // namespace pelorin
