// What the cleanup refuses before it deletes anything, and how a batch that
// cannot be recorded or is refused by the library ends with nothing moved.

#include "CleanupWorld.h"

#include <chrono>
#include <optional>
#include <utility>

namespace pelorin {
namespace {

using test::CleanupWorld;

void setClock(ScriptedWallClock& clock, Date at) {
    clock.set(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(at.secondsSince1970))));
}

TEST(CleanupRefusals, ConfirmationAndCheckTable) {
    CleanupWorld world(3);
    world.backUpEverything();
    const auto preview = world.check();
    ASSERT_EQ(preview.eligible.size(), 3u);
    const auto single = world.check(CleanupPolicy{1, true, 100});
    const auto empty = world.engine().preview(BackupSelection::days(test::at("2030-01-01T00:00:00Z"),
                                                                    test::at("2030-01-02T00:00:00Z"),
                                                                    Calendar::gregorianUTC(), false),
                                              CleanupPolicy::recommended())
                           .get();
    using Code = CleanupError::Code;
    struct Case {
        const char* name;
        std::function<std::pair<CleanupPreview, CleanupConfirmation>()> make;
        Code expected;
    };
    const auto with = [&](const CleanupPreview& p, std::function<void(CleanupConfirmation&)> change) {
        return [&p, change] {
            auto c = CleanupWorld::confirmationOf(p);
            change(c);
            return std::pair(p, c);
        };
    };
    const Date created = preview.createdAt;
    const std::vector<Case> cases{
        {"lower-case phrase", with(preview, [](auto& c) { c.typedPhrase = "delete 3"; }), Code::confirmationMismatch},
        {"phrase of another count", with(preview, [](auto& c) { c.typedPhrase = "DELETE 4"; }),
         Code::confirmationMismatch},
        {"no sync acknowledgement", with(preview, [](auto& c) { c.understandsSyncsToAllDevices = false; }),
         Code::confirmationMismatch},
        {"no Recently Deleted acknowledgement", with(preview, [](auto& c) { c.understandsRecentlyDeleted = false; }),
         Code::confirmationMismatch},
        {"single copy not acknowledged", with(single, [](auto& c) { c.understandsSingleCopyRisk = false; }),
         Code::confirmationMismatch},
        {"a forged check",
         [&] {
             auto forged = preview;
             forged.eligible[0].copies.pop_back();
             return std::pair(forged, CleanupWorld::confirmationOf(forged));
         },
         Code::confirmationMismatch},
        {"a check of another engine",
         [&] {
             auto forged = preview;
             forged.id = test::randomUUID();
             return std::pair(forged, CleanupWorld::confirmationOf(forged));
         },
         Code::confirmationMismatch},
        {"nothing eligible", with(empty, [](auto&) {}), Code::nothingEligible},
        {"3600.001 s old",
         [&] {
             setClock(world.clock, created.adding(3600.001));
             return std::pair(preview, CleanupWorld::confirmationOf(preview));
         },
         Code::previewExpired},
        {"made in the future",
         [&] {
             setClock(world.clock, created.adding(-1));
             return std::pair(preview, CleanupWorld::confirmationOf(preview));
         },
         Code::previewExpired},
    };
    for (const auto& c : cases) {
        const auto [p, confirmation] = c.make();
        try {
            world.engine().execute(p, confirmation, {}).get();
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const CleanupError& e) {
            EXPECT_EQ(e.code(), c.expected) << c.name << ": " << e.what();
        }
        setClock(world.clock, created);
        EXPECT_EQ(world.target.ids().size(), 3u) << c.name;
        EXPECT_TRUE(world.hub.catalog().cleanupRuns().empty()) << c.name;
        EXPECT_FALSE(world.hub.catalog().meta("cleanupPreviewUsed." + p.id.uuidString())) << c.name;
        EXPECT_FALSE(world.engine().isBusy());
    }

    // Exactly an hour old still runs.
    setClock(world.clock, created.adding(3600));
    const auto run = world.run(preview);
    EXPECT_EQ(run.state, CleanupRunState::finished) << run.lastError.value_or("");
    world.expectNothingHeld();
}

/// The drive whose identifier sorts first or last, and the other one.
std::pair<UUID, UUID> driveAndOther(const CleanupWorld& w, bool first) {
    const bool aFirst = w.destA.uuidString() < w.destB.uuidString();
    return aFirst == first ? std::pair{w.destA, w.destB} : std::pair{w.destB, w.destA};
}

TEST(CleanupRefusals, ABatchThatCannotBeRecordedOrIsRefusedMovesNothing) {
    struct Case {
        const char* name;
        std::function<void(CleanupWorld&)> arrange;
        CleanupRunState state;
        std::string errorStart;
        std::string note;
        std::optional<bool> refusingDriveIsFirst; // a drive refuses: the first or the last
    };
    const std::vector<Case> cases{
        // The drives take the pending file side by side: whichever refuses,
        // the other takes it, and then needs its closing record.
        {"the first drive refuses the pending file",
         [](CleanupWorld& w) { std::ofstream(w.drive(driveAndOther(w, true).first) / "ledger") << "in the way"; },
         CleanupRunState::failed, "Pelorin couldn't record the deletion on every drive",
         "Not deleted: the ledger couldn't be written to every drive.", true},
        {"the last drive refuses the pending file",
         [](CleanupWorld& w) { std::ofstream(w.drive(driveAndOther(w, false).first) / "ledger") << "in the way"; },
         CleanupRunState::failed, "Pelorin couldn't record the deletion on every drive",
         "Not deleted: the ledger couldn't be written to every drive.", false},
        {"the library refuses the move",
         [](CleanupWorld& w) { w.target.refuseMoves = "The change was declined."; }, CleanupRunState::stopped,
         "Photos didn't delete the batch (The change was declined.)",
         "Photos didn't delete it: The change was declined.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanupWorld world(3);
        world.backUpEverything();
        const auto preview = world.check(CleanupPolicy{2, false, 2});
        ASSERT_EQ(preview.eligible.size(), 3u);
        c.arrange(world);
        const auto run = world.run(preview);
        EXPECT_EQ(run.state, c.state);
        EXPECT_TRUE(run.lastError && run.lastError->starts_with(c.errorStart)) << run.lastError.value_or("");
        EXPECT_EQ(world.target.ids().size(), 3u);
        EXPECT_TRUE(world.target.recentlyDeleted().empty());
        const auto entries = world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id);
        ASSERT_EQ(entries.size(), 2u); // the first batch only: nothing runs after it
        for (const auto& e : entries) {
            EXPECT_EQ(e.state, CleanupEntryState::notDeleted);
            EXPECT_EQ(e.note, c.note);
        }
        EXPECT_EQ(run.notDeleted, 2);
        // A drive that did not refuse took the pending file.
        for (const UUID& d : {world.destA, world.destB}) {
            const bool refused = c.refusingDriveIsFirst && d == driveAndOther(world, *c.refusingDriveIsFirst).first;
            EXPECT_TRUE(refused || world.ledgerFiles(d, run.id).contains("batch-0-pending.json"));
        }
        // Every drive holding a pending file holds its closing record too.
        for (const UUID& d : {world.destA, world.destB}) {
            const auto files = world.ledgerFiles(d, run.id);
            EXPECT_EQ(files.contains("batch-0-pending.json"), files.contains("batch-0-outcome.json"));
        }
        // The check was used, even though the run failed.
        try {
            world.run(preview);
            ADD_FAILURE() << "ran twice";
        } catch (const CleanupError& e) {
            EXPECT_EQ(e.code(), CleanupError::Code::previewAlreadyUsed);
        }
        world.expectNothingHeld();
    }
}

// Between the check and the move the user changes an item: its record, or
// only its file's bytes (an editor saving in place). It stays, with the
// reason; the rest of its batch goes.
TEST(CleanupRefusals, AnItemChangedBetweenTheCheckAndTheMoveStays) {
    // The fixture's item 1 and its photo file in the library.
    const std::string edited = "FIXTURE-001/L0/001";
    const auto editFile = [](CleanupWorld& w) {
        CleanupWorld::flipByte(FixturePhotoSource::mediaFile(w.library.directory(), 1, MediaKind::photo));
    };
    struct Case {
        const char* name;
        /// Called at each of the batch's live-state reads with its number
        /// (1: the proof of the copies, 2: the last look before the move).
        std::function<void(CleanupWorld&, int)> atRead;
        /// Backs up drive B only after this, when given.
        std::function<void(CleanupWorld&)> betweenBackups;
        std::string note;
    };
    const std::vector<Case> cases{
        {"its record changes before the last look",
         [&](CleanupWorld& w, int read) {
             if (read != 2) return;
             auto state = *w.target.item(edited);
             state.record.isFavorite = !state.record.isFavorite;
             w.target.set(edited, state);
         },
         {}, "Changed in Photos while Pelorin was checking it; not deleted."},
        {"its file is saved again after the last look, its record unchanged",
         [&](CleanupWorld& w, int read) {
             if (read == 2) editFile(w);
         },
         {}, "Not deleted: IMG_1001.JPG in Photos isn't the version on the drives."},
        {"its file was saved again before the check, between the two drives' backups",
         [](CleanupWorld&, int) {}, editFile,
         "Not deleted: its copies on the drives aren't the same version."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CleanupWorld world(3);
        if (c.betweenBackups) {
            world.backUp(world.destA);
            c.betweenBackups(world);
            world.backUp(world.destB);
            world.target.add(world.library.allRecords());
        } else {
            world.backUpEverything();
        }
        const auto preview = world.check();
        ASSERT_EQ(preview.eligible.size(), 3u);
        int reads = 0;
        world.target.beforeLiveState = [&](const std::vector<std::string>&) { c.atRead(world, ++reads); };
        const auto run = world.run(preview);
        EXPECT_EQ(run.state, CleanupRunState::finished) << run.lastError.value_or("");
        EXPECT_EQ(run.deleted, 2);
        EXPECT_EQ(run.notDeleted, 1);
        EXPECT_EQ(world.target.ids(), std::set<std::string>{edited});
        const auto entry = world.hub.catalog().ledgerEntries(std::nullopt, std::vector<std::string>{edited}).at(0);
        EXPECT_EQ(entry.state, CleanupEntryState::notDeleted);
        EXPECT_EQ(entry.note, c.note);
        world.expectNothingHeld();
    }
}

TEST(CleanupRefusals, ASecondOperationWhileOneRunsIsBusyAndTheFirstFinishes) {
    CleanupWorld world(2);
    world.backUpEverything();
    const auto preview = world.check();
    std::optional<CleanupError::Code> seen;
    bool stopWasForgotten = false;
    world.engine().requestStop(); // asked while nothing runs: forgotten
    world.target.beforeMove = [&](const std::vector<std::string>&) {
        stopWasForgotten = true;
        try {
            world.engine().preview(BackupSelection::all(), CleanupPolicy::recommended());
        } catch (const CleanupError& e) {
            seen = e.code();
        }
        EXPECT_TRUE(world.engine().isBusy());
    };
    const auto run = world.run(preview);
    EXPECT_EQ(seen, CleanupError::Code::busy);
    EXPECT_TRUE(stopWasForgotten);
    EXPECT_EQ(run.state, CleanupRunState::finished);
    EXPECT_FALSE(world.engine().isBusy());
}

} // namespace
} // namespace pelorin
