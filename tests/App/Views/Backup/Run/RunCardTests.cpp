// The run card over a real backup: the ring and badge follow the run, Pause
// and Resume drive it to its end, the card's widgets survive every update,
// and it is grabbed in light and dark.

#include "App/Views/Backup/Run/RunCard.h"

#include "App/Views/Backup/Run/PhaseBadgeView.h"
#include "App/Views/Backup/Run/ProgressRing.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "Backup/StorageViewsFixture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

namespace pelorin {
namespace {

using test::child;

using PhaseKind = BackupProgress::Phase::Kind;

// Locale and zone are fixed so that texts compared below don't vary with the machine. The plans,
// the controller and the refresh come from the fixture base.
class RunCardTest : public test::StorageViewsTest {
protected:
    LocaleFormats formats{"en_US", "UTC"};
};

TEST_F(RunCardTest, ARealRunAdvancesTheRingPausesResumesAndEndsComplete) {
    const BackupPlan plan = storePlan(destination, "Family");
    auto controller = makeController();
    RunCard card(*controller, formats);
    card.resize(720, 220);

    // The children are looked up once, before the run starts, and the same pointers are used to
    // the end. Had the card rebuilt its widgets on an update, these pointers would dangle.
    auto* ring = child<ProgressRing>(card, "runProgressRing");
    auto* badge = child<PhaseBadgeView>(card, "runPhaseBadge");
    auto* pause = child<QPushButton>(card, "pauseBackupButton");
    auto* resume = child<QPushButton>(card, "resumeBackupButton");
    auto* detail = child<QLabel>(card, "runDetailLine");
    auto* planName = child<QLabel>(card, "runPlanName");

    controller->start(plan.id());
    // Waiting for the first finished file, not just for isRunning(), makes sure the report is past
    // its preparing phase, so the badge and the file line have their copying texts.
    ASSERT_TRUE(test::processUntil([&] { return controller->isRunning() && controller->progress().resourcesDone > 0; }));
    EXPECT_EQ(badge->text(), "Copying originals");
    EXPECT_EQ(planName->text(), "Family");
    EXPECT_FALSE(pause->isHidden());
    EXPECT_TRUE(resume->isHidden());
    EXPECT_FALSE(detail->isHidden());
    EXPECT_TRUE(detail->text().endsWith("files copied and verified")) << detail->text().toStdString();
    // The ring counts months, not files: the stored plan has two.
    EXPECT_EQ(ring->total(), 2);

    pause->click();
    // Pausing takes effect in two steps: the report turns to paused, and the run itself ends
    // afterwards. Resume appears only once the run is over, so the second wait must come before
    // the button checks.
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == PhaseKind::paused; }));
    test::processUntil([&] { return !controller->isRunning(); });
    EXPECT_EQ(badge->text(), "Paused");
    EXPECT_TRUE(pause->isHidden());
    EXPECT_FALSE(resume->isHidden()) << "a paused plan is open";
    EXPECT_TRUE(detail->isHidden()) << "the file line belongs to a running plan";

    resume->click();
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == PhaseKind::complete; }));
    // The ring takes its finished count from the listed plan and not from the report, so the plans
    // are refreshed before the count is compared with 2.
    refresh(*controller);
    EXPECT_EQ(badge->text(), "Complete");
    EXPECT_EQ(ring->finished(), 2);
    EXPECT_DOUBLE_EQ(ring->fraction(), 1.0);
    EXPECT_TRUE(pause->isHidden() && resume->isHidden()) << "a completed plan offers no button";
    EXPECT_TRUE(child<QLabel>(card, "runBytesWritten")->text().endsWith(" written this run"));
    EXPECT_TRUE(child<QLabel>(card, "backupETA")->isHidden());

    // The same widgets were updated throughout, never made anew.
    EXPECT_EQ(card.findChild<ProgressRing*>("runProgressRing"), ring);
    // The pointer comparison is the proof that Pause was hidden and shown again through two runs
    // without being replaced.
    EXPECT_EQ(card.findChild<QPushButton*>("pauseBackupButton"), pause);
    test::grabScreens(card, "run-card-complete");
}

TEST_F(RunCardTest, TheFocusStaysOnTheCardWhenItsButtonsChangePlaces) {
    // The card above another card's field, as on the Backup page: a focused
    // Pause or Resume that goes never hands the focus on to that field.
    const BackupPlan plan = storePlan(destination, "Family");
    auto controller = makeController();
    // Declared after the controller and therefore destroyed before it. The window owns the card
    // and the field through Qt's parent relation, so the card is gone before the controller it
    // refers to.
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* card = new RunCard(*controller, formats, &window);
    column->addWidget(card);
    // Stands in for the neighbouring card's input: it accepts the keyboard focus and follows the
    // card, which makes it the natural next stop when a focused button is hidden.
    auto* field = new QSpinBox(&window);
    column->addWidget(field);
    window.resize(720, 300);
    window.show();
    window.activateWindow();
    // QApplication::focusWidget() reports a widget only in the active window, so without this wait
    // the focus checks below would say nothing about the card.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    auto* pause = child<QPushButton>(*card, "pauseBackupButton");
    auto* resume = child<QPushButton>(*card, "resumeBackupButton");

    controller->start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return controller->isRunning() && !pause->isHidden(); }));
    // The focus is set explicitly because click() only triggers the button and does not move the
    // focus to it as a mouse press might.
    pause->setFocus();
    pause->click();
    // Both conditions are awaited: the run has to be over and Resume has to be shown before it can
    // take the focus.
    ASSERT_TRUE(test::processUntil([&] { return !controller->isRunning() && !resume->isHidden(); }));
    EXPECT_EQ(QApplication::focusWidget(), resume) << "Resume stands where Pause was";

    resume->click();
    ASSERT_TRUE(test::processUntil([&] { return controller->progress().phase.kind == PhaseKind::complete; }));
    refresh(*controller);
    ASSERT_TRUE(pause->isHidden() && resume->isHidden());
    // Checked only as "not the field": which widget of the card holds the focus once both buttons
    // are hidden is left open.
    EXPECT_NE(QApplication::focusWidget(), field) << "with no button left the card keeps the focus";
}

TEST_F(RunCardTest, APausedRunIsGrabbedWithItsRingPartlyFilled) {
    BackupPlan plan = storePlan(destination, "Holidays");
    // The first month is marked complete and the plan saved as paused before the controller is
    // made, so the run starts from a plan that is already partly done.
    plan.slots[0].state = BackupPlan::Slot::State::complete;
    plan.state = BackupPlan::State::paused;
    hub->catalog().saveBackupPlan(plan);
    auto controller = makeController();
    RunCard card(*controller, formats);
    card.resize(720, 220);
    // Nothing has run in this process: the card shows the ready state of no
    // plan until a report names one.
    EXPECT_EQ(card.content().badge.text, "Ready");
    EXPECT_FALSE(card.content().planName);

    controller->start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return controller->isRunning(); }));
    controller->pause();
    // The wait also asks for a plan id, because until a report names the plan the card can show
    // neither its finished months nor Resume.
    ASSERT_TRUE(test::processUntil([&] { return !controller->isRunning() && controller->progress().planID; }));
    refresh(*controller);
    // At least one, not exactly one: the month marked above counts for sure, and the run may
    // finish more work before the pause takes hold.
    EXPECT_GE(card.content().finished, 1);
    EXPECT_EQ(card.content().button, RunCardContent::Button::resume);
    test::grabScreens(card, "run-card-paused");
}

} // namespace
} // namespace pelorin
