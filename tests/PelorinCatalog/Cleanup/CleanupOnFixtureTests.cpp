// The cleanup and the restore end to end on the generated fixture library
// itself as their target: backed up by the real runner onto two scripted
// devices, then checked, moved and put back under each deletion outcome the
// fixture can script.

#include "CleanupWorld.h"

namespace pelorin {
namespace {

using test::CleanupWorld;
using Behavior = FixturePhotoSource::DeleteBehavior;

// Six dated photos, the first a live photo and the next two one burst.
class FixtureWorld {
public:
    FixtureWorld() {
        const auto records = world.library.allRecords();
        livePhoto = records[0].id;
        world.library.makeLivePhoto(livePhoto);
        world.library.setBurst({records[1].id, records[2].id}, "BURST-1");
        world.backUp(world.destA);
        world.backUp(world.destB);
    }
    ICloudCleanupEngine& engine() {
        if (!engine_)
            engine_ = std::make_unique<ICloudCleanupEngine>(world.hub, world.library, world.space, world.clock,
                                                            world.access);
        return *engine_;
    }
    CleanupRun runAll() {
        const auto preview = engine().preview(BackupSelection::all(), CleanupPolicy::recommended()).get();
        EXPECT_EQ(preview.eligible.size(), 6u);
        return engine().execute(preview, CleanupWorld::confirmationOf(preview), [](const CleanupProgress&) {}).get();
    }
    std::map<std::string, CleanupEntryState> ledger(const UUID& run) {
        std::map<std::string, CleanupEntryState> states;
        for (const auto& e : world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run))
            states[e.assetID] = e.state;
        return states;
    }

    CleanupWorld world{6};
    std::string livePhoto;

private:
    std::unique_ptr<ICloudCleanupEngine> engine_;
};

TEST(CleanupOnFixture, EachDeletionOutcomeLeavesTheLedgerAgreeingWithTheLibrary) {
    struct Case {
        const char* what;
        std::function<Behavior(const std::vector<AssetRecord>&)> behavior;
        size_t moved;
        bool failed;
    };
    const std::vector<Case> cases{
        {"deleteAll", [](auto&) { return Behavior::deleteAll(); }, 6, false},
        {"keep", [](auto& records) { return Behavior::keep({records[3].id, records[5].id}); }, 4, false},
        {"userCancels", [](auto&) { return Behavior::userCancels(); }, 0, true},
        // The engine re-checks after a failed move, finds every item gone
        // and records them as deleted: the run ends without an error.
        {"failAfterDeleting", [](auto&) { return Behavior::failAfterDeleting(); }, 6, false},
    };
    for (const Case& c : cases) {
        FixtureWorld fixture;
        const auto records = fixture.world.library.allRecords();
        fixture.world.library.setDeleteBehavior(c.behavior(records));
        const CleanupRun run = fixture.runAll();
        const auto moved = fixture.world.library.recentlyDeleted();
        EXPECT_EQ(moved.size(), c.moved) << c.what;
        EXPECT_EQ(run.lastError.has_value(), c.failed) << c.what << ": " << run.lastError.value_or("");
        if (std::string(c.what) == "userCancels") {
            EXPECT_NE(run.lastError.value_or("").find("The user declined the deletion in Photos."),
                      std::string::npos)
                << run.lastError.value_or("");
        }
        // Every item the ledger calls deleted is in Recently Deleted, and
        // every item in Recently Deleted is deleted in the ledger.
        for (const auto& [assetID, state] : fixture.ledger(run.id)) {
            const bool isMoved = moved.contains(assetID);
            EXPECT_EQ(state == CleanupEntryState::deleted, isMoved) << c.what << " " << assetID;
            if (!isMoved) {
                EXPECT_NE(state, CleanupEntryState::pending) << c.what << " " << assetID;
            }
        }
        EXPECT_EQ(run.deleted, static_cast<int64_t>(c.moved)) << c.what;
        EXPECT_FALSE(fixture.world.library.deletionRequests().empty()) << c.what;
        fixture.world.expectNothingHeld();
    }
}

TEST(CleanupOnFixture, DeletedItemsComeBackAsNewItemsWithTheirRoles) {
    FixtureWorld fixture;
    const CleanupRun run = fixture.runAll();
    ASSERT_EQ(run.deleted, 6) << run.lastError.value_or("");
    std::vector<std::string> entries;
    for (const auto& e : fixture.world.hub.catalog().ledgerEntries(std::nullopt, std::nullopt, run.id))
        entries.push_back(e.id());
    const auto results =
        fixture.engine().restore(entries, fixture.world.library, fixture.world.hub.stagingDirectory()).get();
    ASSERT_EQ(results.size(), 6u);
    for (const auto& [entry, result] : results) {
        ASSERT_EQ(result.kind, CleanupRestoreResult::Kind::restored) << entry << ": " << result.text;
        EXPECT_TRUE(result.text.starts_with("RESTORED-") && result.text.ends_with("/L0/001")) << result.text;
        EXPECT_EQ(fixture.world.library.liveState({result.text}).size(), 1u) << result.text;
    }
    EXPECT_EQ(fixture.world.library.restoreRequests().size(), 6u);
    EXPECT_EQ(fixture.world.library.restoredRoles().at(fixture.livePhoto),
              (std::vector<ResourceRole>{ResourceRole::original, ResourceRole::pairedVideo}));
    // The originals stay in Recently Deleted; the new items are the library.
    EXPECT_EQ(fixture.world.library.recentlyDeleted().size(), 6u);
    fixture.world.expectNothingHeld();
}

} // namespace
} // namespace pelorin
