// The cleanup's main-thread controller over a real engine, hub and drives.

#include "App/Services/ICloudCleanupController.h"
#include "Cleanup/CleanupWorld.h"
#include "QtTestSupport.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::CleanupWorld;

// Target, restorer and clock are pointers into `world`, so the world must outlive each controller
// made from this setup. Target and restorer are the same object, which lets a restore bring back
// what a deletion took away there.
CleanupController::Setup setupOf(CleanupWorld& world, bool available) {
    CleanupController::Setup setup{.hub = world.hub, .devices = world.space};
    setup.target = &world.target;
    setup.restorer = &world.target;
    setup.available = available;
    setup.clock = &world.clock;
    setup.access.emplace(world.access);
    // Starts as a call that does nothing; the first test replaces it with a counter.
    setup.beginSession = [] {};
    return setup;
}

TEST(ICloudCleanupControllerTest, CheckRefusedConfirmationDeleteAndRestore) {
    CleanupWorld world(3);
    world.backUpEverything();
    int sessions = 0;
    auto setup = setupOf(world, true);
    setup.beginSession = [&] { ++sessions; };
    ICloudCleanupController controller(std::move(setup));
    ASSERT_TRUE(controller.isAvailable());
    ASSERT_TRUE(test::processUntil([&] { return !controller.engine()->isBusy(); })); // the start-up settling

    controller.check(BackupSelection::all(), CleanupPolicy::recommended());
    // checking() is already true when check() returns, before the event loop has turned, so the
    // wait on the next line can't end before the check has begun.
    EXPECT_TRUE(controller.checking());
    ASSERT_TRUE(test::processUntil([&] { return !controller.checking(); }));
    ASSERT_TRUE(controller.preview()) << controller.error().value_or("");
    EXPECT_EQ(controller.preview()->eligible.size(), 3u);
    EXPECT_EQ(sessions, 1);

    // A mistyped phrase: the sentence, and the check stays for a second try.
    auto confirmation = CleanupWorld::confirmationOf(*controller.preview());
    // Everything but the phrase still matches the preview, so the refusal below can come only from
    // the phrase.
    confirmation.typedPhrase = "delete 3";
    controller.deleteItems(confirmation);
    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    EXPECT_EQ(controller.error(), "The confirmation doesn't match. Nothing was deleted.");
    // A refused deletion must leave the preview in place, because the next confirmation is built
    // from it; without this stop the test would dereference an empty value.
    ASSERT_TRUE(controller.preview());

    // Attached only now, so the count below covers the accepted deletion and not the check or the
    // refused attempt.
    QSignalSpy changes(&controller, &ICloudCleanupController::changed);
    controller.deleteItems(CleanupWorld::confirmationOf(*controller.preview()));
    EXPECT_TRUE(controller.running());
    // Starting a new deletion clears the sentence of the refused one at once, not when the run
    // ends.
    EXPECT_FALSE(controller.error());
    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    // Calls posted just before running() turned false may still be queued; running them first
    // gives the results and the signal count their final values.
    test::drainEvents();
    ASSERT_TRUE(controller.lastRun());
    EXPECT_EQ(controller.lastRun()->state, CleanupRunState::finished);
    // A finished deletion uses up its check, while the refused attempt above kept it.
    EXPECT_FALSE(controller.preview());
    EXPECT_EQ(controller.progress().phase, "finished");
    EXPECT_EQ(controller.runs().size(), 1u);
    EXPECT_EQ(controller.ledger().size(), 3u);
    EXPECT_GT(changes.count(), 3);

    // A check and a deletion while running are ignored; restore brings all back.
    std::vector<std::string> ids;
    for (const auto& e : controller.ledger()) ids.push_back(e.id());
    controller.restore(ids);
    // No event loop turn lies between restore() and this call, so the controller cannot have heard
    // of the restore's end yet and still counts as running.
    controller.check(BackupSelection::all(), CleanupPolicy::recommended());
    EXPECT_FALSE(controller.checking());
    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    EXPECT_EQ(controller.restoreMessage(), "Restored 3 to the library.");
    for (const auto& e : controller.ledger()) EXPECT_EQ(e.state, CleanupEntryState::restored);
}

TEST(ICloudCleanupControllerTest, WithoutTheFeatureNothingRunsButTheHistoryLoads) {
    CleanupWorld world(1);
    // Only the id and the start are set, so the state keeps its default, which reads back below as
    // running: the same record a process that died in mid-run would leave.
    CleanupRun open;
    open.id = test::randomUUID();
    open.startedAt = Date(100);
    world.hub.catalog().saveCleanupRun(open);
    ICloudCleanupController off(setupOf(world, false));
    EXPECT_FALSE(off.isAvailable());
    off.check(BackupSelection::all(), CleanupPolicy::recommended());
    off.restore({"x"});
    off.stop();
    EXPECT_FALSE(off.checking());
    EXPECT_FALSE(off.running());
    // The event loop hasn't run since the controller was made, so the history is there without
    // waiting.
    ASSERT_EQ(off.runs().size(), 1u);
    // A controller without the feature shows the open run as it was stored and doesn't settle it.
    EXPECT_EQ(off.runs()[0].state, CleanupRunState::running);

    // With the feature, the start settles the run the process never ended.
    ICloudCleanupController on(setupOf(world, true));
    // Settling ends at some later turn of the event loop. The test for an empty list comes first
    // because runs()[0] needs at least one run.
    ASSERT_TRUE(test::processUntil([&] { return !on.runs().empty() && on.runs()[0].state != CleanupRunState::running; }));
    EXPECT_EQ(on.runs()[0].state, CleanupRunState::interrupted);
}

TEST(ICloudCleanupControllerTest, RestoreMessages) {
    using R = CleanupRestoreResult;
    struct Case {
        std::map<std::string, R> results;
        const char* message;
    };
    // Six results make the second message: three restored, one already in the library, and two, no
    // copy and failed, counted together as not restored. A part whose count is zero is left out,
    // except the restored count, which is named even at 0.
    const std::vector<Case> cases{
        {{}, "Restored 0 to the library."},
        {{{"a", R::restored("n1")}, {"b", R::restored("n2")}, {"c", R::restored("n3")}, {"d", R::alreadyInPhotos()},
          {"e", R::noCopyAvailable()}, {"f", R::failed("x")}},
         "Restored 3 to the library. 1 already back in the library (put back from Recently Deleted). 2 couldn't be restored "
         "\u2014 connect the drives listed and try again."},
        {{{"a", R::notRestorable("It wasn't deleted.")}},
         "Restored 0 to the library. 1 couldn't be restored \u2014 connect the drives listed and try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(ICloudCleanupController::restoreMessageFor(c.results), c.message);
}

} // namespace
} // namespace pelorin
