// Plan rows and the cards of this computer's disk as widgets: the buttons a
// plan row offers and what they ask for, a real plan followed to its end in
// one row, the month grid kept open across updates, the floor stepper's
// bounds against a real controller, and the space-wait block.

#include "App/Views/Backup/Page/MacDiskCard.h"
#include "App/Views/Backup/Page/MacDiskTexts.h"
#include "App/Views/Backup/Page/PlanRow.h"
#include "App/Views/Backup/Page/SpaceWaitDetail.h"
#include "App/Views/Backup/Shared/PhotosAssessmentLine.h"
#include "App/Views/Backup/Shared/StatusBadge.h"
#include "App/Views/Backup/Shared/SymbolView.h"
#include "App/Views/Backup/Shared/ToneLabel.h"
#include "Backup/BackupEngineSupport.h"
#include "Backup/BackupTextSupport.h"
#include "Backup/BackupWidgetSupport.h"
#include "ScreenGrab.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QToolButton>
#include <gtest/gtest.h>

namespace pelorin {
namespace {

using test::BackupEngine;
using test::english;
using Tone = StatusTone;
using test::allChildren;
using test::child;
using test::grabAt;
using test::textOf;
using Phase = BackupProgress::Phase::Kind;

// Feeds plan rows, disk cards and space-wait details with values, then reads back what their child
// widgets show, finding many of them by object name. Rows and details go by what setValues or
// setWait last gave them, so a changed plan or wait must be handed over again before checking. The
// disk card instead follows the controller it was built on and writes the floor back to it. Steps
// within a test build on one another, since one widget is updated repeatedly to show what
// survives.
BackupPlan threeMonths() {
    auto plan = test::planWithSlots({test::monthSlot("2024-01", "2024-01-01T00:00:00Z", "2024-01-31T00:00:00Z", 1'200),
                                     test::monthSlot("2024-02", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z", 30),
                                     test::monthSlot("2024-03", "2024-03-01T00:00:00Z", "2024-03-31T00:00:00Z", 4)});
    plan.slots[0].title = "January 2024";
    plan.slots[1].title = "February 2024";
    plan.slots[2].title = "March 2024";
    return plan;
}

// ---- plan rows ---------------------------------------------------------------------

TEST(PlanRowView, TheButtonsShownAreTheOnesTheRulesGiveAndEachAsksForItsAction) {
    PlanRow row(english());
    // Spies count from the moment they are connected, so they come before the first click. Nothing
    // else listens to the row here: a click reports a request and changes no plan.
    QSignalSpy started(&row, &PlanRow::startRequested);
    QSignalSpy paused(&row, &PlanRow::pauseRequested);
    QSignalSpy removed(&row, &PlanRow::removeRequested);
    const auto online = test::destinationStatus("Photo Drive", true);

    auto plan = threeMonths();
    plan.state = BackupPlan::State::paused;
    // The context's second value says this plan is executing right now, and it wins over the
    // stored state: a plan saved as paused still reads Running and offers Pause.
    row.setValues(plan, PlanRowContext{online, true, false, false});
    EXPECT_EQ(row.stateBadge()->text(), "Running");
    EXPECT_EQ(row.stateBadge()->tone(), Tone::indigo);
    // isHidden asks about the widget's own flag; isVisible would be false for a row not yet on
    // screen, whatever the rules decided.
    EXPECT_FALSE(row.pauseButton()->isHidden());
    EXPECT_TRUE(row.startButton()->isHidden());
    EXPECT_TRUE(row.removeButton()->isHidden());
    row.pauseButton()->click();
    EXPECT_EQ(paused.count(), 1);

    plan.state = BackupPlan::State::driveFull;
    row.setValues(plan, PlanRowContext{online, false, false, true});
    EXPECT_TRUE(row.pauseButton()->isHidden());
    EXPECT_FALSE(row.startButton()->isHidden());
    EXPECT_EQ(row.startButton()->text(), "Resume on this drive");
    EXPECT_TRUE(row.startButton()->isEnabled());
    EXPECT_FALSE(row.removeButton()->isHidden());
    EXPECT_TRUE(row.removeButton()->isEnabled());
    EXPECT_EQ(row.removeButton()->toolTip(),
              "Forgets this plan only. Copies already made stay on the destination and in your library.");
    // click() does nothing on a disabled button but does act on a hidden one, so the checks above
    // on both properties are needed besides the counts.
    row.startButton()->click();
    row.removeButton()->click();
    EXPECT_EQ(started.count(), 1);
    EXPECT_EQ(removed.count(), 1);

    // Offline: start disabled and the orange note; closed: neither.
    row.setValues(plan, PlanRowContext{test::destinationStatus("Photo Drive", false), false, false, true});
    EXPECT_FALSE(row.startButton()->isEnabled());
    EXPECT_FALSE(child(row, "planOffline")->isHidden());
    EXPECT_EQ(child<ToneLabel>(row, "planOffline")->tone(), Tone::orange);
    plan.state = BackupPlan::State::continued;
    plan.lastError = "The drive is full.";
    row.setValues(plan, PlanRowContext{test::destinationStatus("Photo Drive", false), false, false, true});
    // A plan continued elsewhere has nothing to start here, so the offline note goes too, although
    // the status is still offline. Its last error stays readable.
    EXPECT_TRUE(row.startButton()->isHidden());
    EXPECT_TRUE(child(row, "planOffline")->isHidden());
    EXPECT_FALSE(child<QWidget>(row, "planContinued")->isHidden());
    EXPECT_TRUE(child<QWidget>(row, "planContinuedFrom")->isHidden());
    EXPECT_EQ(textOf(row, "planError"), "The drive is full.");
    EXPECT_FALSE(child(row, "planError")->isHidden());
    EXPECT_EQ(row.stateBadge()->text(), "Continued on another drive");
    grabAt(row, "plan-row-continued", 600);

    // Complete, with the library's undated items left out: the row says how
    // many, and where the drive was renamed, its new name.
    BackupPlan dated("Jan 2024 \u2013 Mar 2024 \u2192 Old Drive", test::randomUUID(), test::randomUUID(),
                     BackupSelection::days(test::utc("2024-01-01T12:00:00Z"), test::utc("2024-03-31T12:00:00Z"),
                                           Calendar::gregorianUTC(), false),
                     threeMonths().slots, false, 0, BackupOrder::oldestFirst, Date(5'000), test::systemIdentifiers());
    for (auto& slot : dated.slots) slot.state = BackupPlan::Slot::State::complete;
    dated.state = BackupPlan::State::complete;
    PlanRowContext complete{online, false, false, true};
    // The undated count comes from the library through the context, not from the plan, whose
    // selection leaves such items out.
    complete.libraryUndated = 3;
    row.setValues(dated, complete);
    EXPECT_FALSE(child(row, "planUndatedLeftOut")->isHidden());
    EXPECT_TRUE(textOf(row, "planUndatedLeftOut").startsWith("3 items without a capture date"));
    // The stored name still ends in Old Drive; the part after the arrow is taken from the
    // context's status, which is named Photo Drive.
    EXPECT_EQ(textOf(row, "planName"), "Jan 2024 \u2013 Mar 2024 \u2192 Photo Drive");
    grabAt(row, "plan-row-undated-left-out", 600);
}

TEST(PlanRowView, AnUpdateKeepsTheOpenGridAndTheCellsOfTheSameMonths) {
    PlanRow row(english());
    auto plan = threeMonths();
    row.setValues(plan, PlanRowContext{});
    EXPECT_FALSE(row.expanded()) << "closed when first shown";
    EXPECT_TRUE(child<QWidget>(row, "planMonths")->isHidden());
    row.monthsToggle()->click();
    ASSERT_TRUE(row.expanded());
    EXPECT_FALSE(child<QWidget>(row, "planMonths")->isHidden());

    // The pointers are kept to tell, after the update, a reused cell from a rebuilt one.
    QWidget* january = row.monthCell("2024-01");
    QWidget* march = row.monthCell("2024-03");
    ASSERT_TRUE(january && march);
    EXPECT_EQ(january->toolTip(), "pending");
    // A pending month shows its planned count without digit grouping, while the row's summary does
    // group: 1200 here, 1,237 below.
    EXPECT_EQ(january->findChild<QLabel*>("monthCount")->text(), "1200");
    grabAt(row, "plan-row-open", 600);

    // The page's refresh: January done, February failed, March gone, April new.
    plan.slots[0].state = BackupPlan::Slot::State::complete;
    // Zero differs from the planned 1,200, so a cell that took 0 for a missing count and fell back
    // to the plan would be caught.
    plan.slots[0].backedUpAssetCount = 0;
    plan.slots[1].state = BackupPlan::Slot::State::failed;
    plan.slots[1].lastError = "The drive was disconnected.";
    plan.slots.pop_back();
    plan.slots.push_back(test::monthSlot("2024-04", "2024-04-01T00:00:00Z", "2024-04-30T00:00:00Z", 7));
    // QPointer resets itself when its widget is destroyed; the raw march pointer would dangle
    // after setValues.
    QPointer<QWidget> gone = march;
    row.setValues(plan, PlanRowContext{});
    EXPECT_TRUE(row.expanded());
    EXPECT_FALSE(child<QWidget>(row, "planMonths")->isHidden());
    EXPECT_EQ(row.monthCell("2024-01"), january);
    EXPECT_EQ(january->toolTip(), "complete");
    EXPECT_EQ(january->findChild<QLabel*>("monthCount")->text(), "0") << "the backed-up count, also when 0";
    EXPECT_EQ(january->findChild<SymbolView*>("monthSymbol")->symbol(), "checkmark.circle.fill");
    // A failed month puts its own error in the tooltip, where the pending and complete ones showed
    // the state's name.
    EXPECT_EQ(row.monthCell("2024-02")->toolTip(), "The drive was disconnected.");
    EXPECT_EQ(row.monthCell("2024-03"), nullptr);
    // Read with no turn of the event loop after setValues, so a deletion merely queued with
    // deleteLater would leave the pointer set.
    EXPECT_TRUE(gone.isNull()) << "a month that left the plan takes its cell with it";
    EXPECT_NE(row.monthCell("2024-04"), nullptr);
    // January alone is complete, hence 1 of 3. The items are those planned, 1,200 + 30 + 7 =
    // 1,237, whatever January's backed-up count says.
    EXPECT_EQ(textOf(row, "planCount"), "1 of 3 months done · 1,237 items planned");
}

TEST(PlanRowView, ARealPlanStartedFromItsRowEndsComplete) {
    BackupEngine engine;
    auto controller = engine.makeController();
    const BackupPreflight preflight = engine.hub->preflight(engine.destination, BackupSelection::all(),
                                                            engine.library(), 0, Calendar::gregorianUTC(), "en_US", {});
    // The plan is created directly in the hub, so the controller has to be refreshed before
    // plans() can be relied on to list it.
    engine.hub->createPlan(preflight, "Everything", false, BackupOrder::newestFirst, false, engine.wallClock);
    BackupEngine::refresh(*controller);
    ASSERT_EQ(controller->plans().size(), 1u);

    // The page's wiring, for one row.
    PlanRow row(english());
    // Looks the plan up afresh on each call, as a refresh may replace the list. Executing needs
    // both a running controller and this plan's id in the progress, because the run could belong
    // to another plan; the last value then still tells the row that no start is possible.
    const auto show = [&] {
        const BackupPlan& plan = controller->plans()[0];
        const bool executing = controller->isRunning() && controller->progress().planID == plan.id();
        row.setValues(plan, PlanRowContext{controller->status(plan.destinationID()), executing,
                                           controller->isInterrupted(plan), !controller->isRunning()});
    };
    QObject::connect(&row, &PlanRow::startRequested, [&] { controller->start(controller->plans()[0].id()); });
    show();
    // Taken while the grid is closed, so the equality at the end also shows that opening it adds
    // no child widgets.
    const auto kids = allChildren(row);
    EXPECT_EQ(textOf(row, "planName"), "Everything");
    EXPECT_EQ(textOf(row, "planScope"), "All dates, including undated → Photo Drive");
    EXPECT_EQ(row.stateBadge()->text(), "Not started");
    EXPECT_EQ(row.startButton()->text(), "Start");
    ASSERT_TRUE(row.startButton()->isEnabled());
    const qsizetype months = static_cast<qsizetype>(controller->plans()[0].slots.size());
    EXPECT_EQ(textOf(row, "planCount"), QStringLiteral("0 of %1 months done · 24 items planned").arg(months));
    row.monthsToggle()->click();
    grabAt(row, "plan-row-ready", 600);

    row.startButton()->click();
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == Phase::complete; }));
    // The row does not watch the controller: the controller rereads its plans first, then show
    // passes the finished one on.
    BackupEngine::refresh(*controller);
    show();
    EXPECT_EQ(row.stateBadge()->text(), "Complete");
    EXPECT_EQ(row.stateBadge()->tone(), Tone::green);
    EXPECT_TRUE(row.startButton()->isHidden());
    EXPECT_FALSE(row.removeButton()->isHidden());
    EXPECT_EQ(textOf(row, "planCount"),
              QStringLiteral("%1 of %1 months done · 24 items planned").arg(months));
    // The bar counts months, so a finished plan stands at its number of slots, not at 100 or at
    // the 24 items.
    EXPECT_EQ(child<QProgressBar>(row, "planProgress")->value(), months);
    EXPECT_TRUE(row.expanded()) << "the grid stays open across the run";
    EXPECT_EQ(allChildren(row), kids);
    grabAt(row, "plan-row-complete", 600);
}

// ---- this computer's disk ---------------------------------------------------------------

TEST(MacDiskCardView, FollowsTheControllersDisksFloorAndEstimate) {
    BackupEngine engine;
    auto controller = engine.makeController();
    MacDiskCard card(*controller, english());
    const auto kids = allChildren(card);
    EXPECT_EQ(card.objectName(), "macDiskCard");
    EXPECT_EQ(textOf(card, "macDiskFreeSpace"), "80 GB free");
    EXPECT_EQ(card.pill()->text(), "Room to work");
    EXPECT_EQ(card.pill()->tone(), Tone::green);
    EXPECT_EQ(card.floorStepper()->value(), 30);
    EXPECT_EQ(card.floorStepper()->text(), "30 GB free");
    // The resume point lies 5 GB above the floor: 30 gives 35 here, and 100 gives 105 further
    // down.
    EXPECT_TRUE(textOf(card, "macDiskExplanation").contains("resumes on its own above 35 GB."));
    EXPECT_TRUE(card.assessmentLine()->isHidden());
    grabAt(card, "mac-disk-card", 560);

    // A floor above the free space: the controller stores it and the card
    // follows the controller, not its own stepper.
    card.floorStepper()->setValue(100);
    // The controller has the new floor as soon as setValue returns, but the pill may follow later,
    // hence the wait. With 80 GB free, a floor of 100 puts the disk below the pause point.
    EXPECT_EQ(controller->macFloorGB(), 100);
    ASSERT_TRUE(test::processUntil([&] { return card.pill()->text() == "Below pause point"; }));
    EXPECT_EQ(card.pill()->tone(), Tone::orange);
    EXPECT_TRUE(textOf(card, "macDiskExplanation").contains("above 105 GB."));
    controller->setMacFloorGB(45);
    EXPECT_EQ(card.floorStepper()->value(), 45);

    controller->setPhotosAssessment(PhotosStorageAssessment(40, 3, 1'000, std::nullopt, std::nullopt, 1));
    // The line is part of the card from the start and hidden until there is an assessment, so
    // showing it leaves the child list unchanged.
    EXPECT_FALSE(card.assessmentLine()->isHidden());
    EXPECT_EQ(card.assessmentLine()->symbolView()->symbol(), "icloud");
    EXPECT_EQ(allChildren(card), kids);
    grabAt(card, "mac-disk-card-estimate", 560);
}

TEST(MacDiskCardView, TheFloorStepperKeepsTo15Through500InStepsOf5) {
    BackupEngine engine;
    auto controller = engine.makeController();
    MacDiskCard card(*controller, english());
    QSpinBox& stepper = *card.floorStepper();
    EXPECT_EQ(stepper.minimum(), 15);
    EXPECT_EQ(stepper.maximum(), 500);
    EXPECT_EQ(stepper.singleStep(), 5);
    // Besides plain steps, one case lands exactly on a bound (30 - 3 × 5 = 15) and others would
    // pass it: 20 - 2 × 5 = 10 is held at 15, and 495 + 2 × 5 = 505 at 500.
    const struct {
        int from;
        int steps;  // positive up, negative down
        int expected;
    } cases[] = {
        {15, -1, 15}, {15, 1, 20}, {30, 1, 35}, {30, -3, 15}, {20, -2, 15}, {500, 1, 500}, {500, -1, 495}, {495, 2, 500},
    };
    for (const auto& c : cases) {
        // The start value goes in through the controller so that both sides agree before stepping;
        // otherwise the expected sums would mean nothing.
        controller->setMacFloorGB(c.from);
        ASSERT_EQ(stepper.value(), c.from);
        stepper.stepBy(c.steps);
        EXPECT_EQ(stepper.value(), c.expected) << c.from << " by " << c.steps;
        EXPECT_EQ(controller->macFloorGB(), c.expected) << c.from << " by " << c.steps;
    }
    // A stored floor outside the stepper's range is shown at its bound.
    controller->setMacFloorGB(900);
    // QSpinBox clamps 900 to its maximum of 500. The shown and the stored floor then differ, and
    // code that needs the true setting must ask the controller.
    EXPECT_EQ(stepper.value(), 500);
    EXPECT_EQ(controller->macFloorGB(), 900) << "showing it does not rewrite the setting";
}

TEST(SpaceWaitDetailView, TwoLinesWhileWaitingAndTheAdviceOnceStalled) {
    SpaceWaitDetail detail(english());
    // The three amounts are free space, pause floor and resume point in bytes, with 10^9 bytes to
    // the GB: 12'300'000'000 reads 12.3 GB. The last value is the stalled flag.
    SpaceWait wait{"This Mac", 12'300'000'000, 30'000'000'000, 35'000'000'000, Date(0), false};
    detail.setWait(wait);
    const auto kids = allChildren(detail);
    EXPECT_EQ(textOf(detail, "spaceWaitSummary"),
              "This computer has 12.3 GB free. Pelorin pauses below 30 GB and continues by itself above 35 GB.");
    EXPECT_FALSE(child(detail, "spaceWaitClearing")->isHidden());
    EXPECT_TRUE(child<QWidget>(detail, "spaceWaitStalled")->isHidden());
    grabAt(detail, "space-wait", 480);

    // The detail does not judge for itself when a wait has stalled; it follows this flag.
    wait.stalled = true;
    wait.freeBytes = 12'000'000'000;
    detail.setWait(wait);
    EXPECT_FALSE(child<QWidget>(detail, "spaceWaitStalled")->isHidden());
    EXPECT_EQ(textOf(detail, "spaceWaitAdvice0"), "Free space hasn't grown for a while. You can:");
    EXPECT_TRUE(child(detail, "spaceWaitAdvice0")->font().bold());
    EXPECT_EQ(child<ToneLabel>(detail, "spaceWaitAdvice3")->tone(), Tone::orange);
    // A whole number of GB loses its decimals: 12'000'000'000 reads 12 GB, not 12.0 GB.
    EXPECT_TRUE(textOf(detail, "spaceWaitSummary").startsWith("This computer has 12 GB free."));
    // The advice widgets existed before the stall and were merely hidden, so the child list
    // matches the one taken while waiting.
    EXPECT_EQ(allChildren(detail), kids);
    grabAt(detail, "space-wait-stalled", 480);
}

} // namespace
} // namespace pelorin
