// The Free Up iCloud Space screen over a real controller, engine, hub and
// two drives: its cards through a whole cleanup, step 1's refusals, the
// preview's lists and the deletion record. Each state is grabbed to PNG.

#include "App/Controllers/NativeStorageController.h"
#include "App/Services/BatchConfirmation.h"
#include "App/Services/ICloudCleanupController.h"
#include "App/Views/Cleanup/CleanupCards.h"
#include "App/Views/Cleanup/ICloudCleanupView.h"
#include "Cleanup/CleanupWorld.h"
#include "ChildWidgets.h"
#include "Platform/Photos/PhotoLibrary.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Volumes/ScriptedVolumeInfo.h"
#include "QtTestSupport.h"
#include "ScreenGrab.h"
#include "VisibleTexts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <future>

namespace pelorin {
namespace {

using test::child;

// Drives the real cleanup screen over a real engine and a backed-up world, and checks both what a
// user sees and what happens to the library. CleanupScreen builds the world, then the controllers,
// then the view, and takes the view down first. Tests work widgets by object name, let
// processUntil run the event loop until background work has come back, and then compare cards,
// texts and the world's target. In the fixture a batch waits on a shared BatchConfirmation before
// it moves. Some tests skip the engine and hand a preview or a ledger straight to the controller
// or card.
const LocaleFormats kEnglish("en_US", "UTC");

// A missing widget and a hidden one both count as not shown, and neither fails the test. That
// suits cards that are built only in some states; child() is for widgets that have to exist.
bool shown(const QWidget& view, const char* name) {
    const QWidget* widget = view.findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisible();
}

// The marker text keeps a missing label apart from one that is there but empty. Visibility isn't
// looked at, so a test that cares about it calls shown() as well.
QString textOf(const QWidget& view, const char* name) {
    const QLabel* label = view.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<none>");
}

/// A backed-up world, its controller and storage controller, and the screen.
class CleanupScreen {
public:
    // The order matters: the backups have to exist before the storage controller reads its plans,
    // and both controllers have to exist before the view, which is given raw pointers to them. The
    // two waits let each controller finish its first work, so that a test starts from a settled
    // screen.
    explicit CleanupScreen(int64_t items = 6, bool available = true) : world(items) {
        world.backUpEverything();
        CleanupController::Setup setup{.hub = world.hub, .devices = world.space};
        setup.target = &world.target;
        setup.restorer = &world.target;
        setup.available = available;
        setup.clock = &world.clock;
        setup.access.emplace(world.access);
        setup.beginSession = [] {};
        // The controller and the beforeMove hook below share this one object. That is how an
        // answer given on the screen reaches the batch that is waiting for it.
        setup.confirmations = confirmations;
        // The photo library asks before each batch moves, as the folder library does.
        world.target.beforeMove = [asked = confirmations](const std::vector<std::string>& ids) {
            // ask holds the batch until somebody answers. A no becomes the userCancelled error,
            // which leaves the items where they are and ends the run.
            if (!asked->ask(ids))
                throw photos::PhotoLibraryError(photos::PhotoLibraryError::Code::userCancelled,
                                                "The change was declined.");
        };
        controller = std::make_unique<ICloudCleanupController>(std::move(setup));
        // A controller that isn't available may have no engine, and then there is nothing to wait
        // for.
        if (controller->engine()) {
            EXPECT_TRUE(test::processUntil([&] { return !controller->engine()->isBusy(); }));
        }
        // Reports 2 to the power of 40 bytes free, or 1,099,511,627,776, for the home folder. The
        // cast comes before the shift because shifting a 32-bit int by 40 places is undefined.
        world.space->set(world.home.path(), ScriptedVolumeSpace::Volume::free(int64_t(1) << 40));
        NativeStorageController::Services services{world.access,
                                                   archiveResourceExporter(test::systemFiles(), test::systemIdentifiers()),
                                                   world.space,
                                                   volumeInfo,
                                                   world.backupWallClock,
                                                   bootClock};
        storage = std::make_unique<NativeStorageController>(
            world.hub, world.library, true, settings, std::move(services),
            std::vector<WatchedVolume>{{"This computer", world.home.path()}}, std::nullopt, 0.01, 1200);
        // One plan for each of the two drives. The backup picker is filled from these, so going on
        // earlier could show an empty or half-filled list.
        EXPECT_TRUE(test::processUntil([&] { return storage->plans().size() == 2; }));
        // The last input is a fixed present, 15 January 2027 in UTC, so the default date range
        // doesn't move with the day the tests are run.
        view = std::make_unique<ICloudCleanupView>(
            ICloudCleanupView::Inputs{controller.get(), storage.get(), kEnglish, Calendar::gregorianUTC(),
                                      Date(1'800'000'000)});
        view->resize(1000, 1500);
        view->show();
        test::drainEvents();
    }

    // The resets are written out because the last check has to run after the controllers have let
    // go of the world; left to the members' own destruction, it would run too early. The view goes
    // first, since it points at both controllers. A test may already have reset some of these, and
    // a second reset does nothing.
    ~CleanupScreen() {
        view.reset();
        storage.reset();
        controller.reset();
        world.expectNothingHeld();
    }

    void click(const char* name) { QTest::mouseClick(child<QPushButton>(*view, name), Qt::LeftButton); }

    /// Checks the completed backup and confirms Move as the user would.
    void checkAndMove() {
        // The index is set in code, so this works whatever was chosen before. Any later failed
        // ASSERT here returns from this helper only, not from the test that called it.
        child<QComboBox>(*view, "cleanupPlanPicker")->setCurrentIndex(0);
        click("checkCleanupButton");
        // The check finishes in the background and reports through the event loop, so the preview
        // can't be read straight after the click.
        ASSERT_TRUE(test::processUntil([&] { return !controller->checking(); }));
        ASSERT_TRUE(controller->preview()) << controller->error().value_or("");
        tick("ackSyncToggle");
        tick("ackRecentlyDeletedToggle");
        // The phrase is taken from the preview, so the helper works for any number of items. Typed
        // keys are added to what the field holds, so it relies on a new check starting with an
        // empty field.
        QTest::keyClicks(child<QLineEdit>(*view, "cleanupConfirmField"),
                         QString::fromStdString(controller->preview()->confirmationPhrase()));
        // The click only starts the run. The method returns while the batch is still to be asked
        // about, and the caller waits for the question.
        click("deleteFromICloudButton");
    }
    // Sets the state instead of clicking, so repeating a call with the same value changes nothing.
    // The box is looked up each time because cards can be replaced between calls.
    void tick(const char* name, bool on = true) { child<QCheckBox>(*view, name)->setChecked(on); }

    /// Which of the page's items show, and the pictures of this state.
    void expectCards(const char* state, std::set<std::string> expected) {
        // Pending events are handled first, so cards that are about to appear or go are counted in
        // their new state.
        test::drainEvents();
        std::set<std::string> visible;
        for (const char* card : {"cleanupErrorBanner", "cleanupRunningCard", "cleanupBatchQuestion", "cleanupResult",
                                 "cleanupChoose", "cleanupPreview", "cleanupConfirmation", "cleanupHistory"})
            if (shown(*view, card)) visible.insert(card);
        // Whole sets are compared, so an unexpected extra card fails just as a missing one does.
        // The order of the cards on the page isn't checked.
        EXPECT_EQ(visible, expected) << state;
        EXPECT_EQ(test::visibleMacWords(), std::vector<std::string>{}) << state;
        // The state is part of the picture's name, as in cleanup-idle, so each state needs a name
        // of its own to keep its picture.
        test::grabScreens(*view, QStringLiteral("cleanup-") + QString::fromLatin1(state));
    }

    // Declared first and so destroyed last: the controllers and the view below work on this
    // world's hub, library and target.
    test::CleanupWorld world;
    std::shared_ptr<BatchConfirmation> confirmations = std::make_shared<BatchConfirmation>();
    std::shared_ptr<ScriptedVolumeInfo> volumeInfo = std::make_shared<ScriptedVolumeInfo>();
    SystemBootClock bootClock;
    // Has to stand before settings, whose initializer asks this folder for its path.
    test::TempDir settingsFolder;
    SettingsStore settings{test::systemFiles(), test::systemIdentifiers(), settingsFolder.path() / "settings.json"};
    std::unique_ptr<ICloudCleanupController> controller;
    std::unique_ptr<NativeStorageController> storage;
    std::unique_ptr<ICloudCleanupView> view;
};

// Follows one run from idle through checked, confirming, running and finished to restored. Each
// part starts from the state the part before it left, so the steps can't be reordered or run
// alone.
TEST(ICloudCleanupViewTest, AWholeCleanupThroughTheScreensStates) {
    CleanupScreen screen;
    ICloudCleanupView& view = *screen.view;
    ICloudCleanupController& controller = *screen.controller;
    screen.expectCards("idle", {"cleanupChoose", "cleanupHistory"});
    EXPECT_EQ(textOf(view, "historyEmpty"), "Nothing has been removed yet.");
    auto* picker = child<QComboBox>(view, "cleanupPlanPicker");
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), "Everything \u2192 Drive A");

    // Nothing chosen yet: the sentence, and no check starts.
    screen.click("checkCleanupButton");
    // Read straight after the click, before any wait: the refusal is decided at once and no
    // background work begins.
    EXPECT_FALSE(controller.checking());
    EXPECT_EQ(textOf(view, "cleanupRangeError"), "Choose a completed backup.");

    picker->setCurrentIndex(0);
    screen.click("checkCleanupButton");
    EXPECT_FALSE(shown(view, "cleanupRangeError"));
    // No events have been handled since the click, so the result can't have arrived yet. This is
    // the moment to see the button's busy text and its disabled state.
    EXPECT_TRUE(controller.checking());
    EXPECT_EQ(child<QPushButton>(view, "checkCleanupButton")->text(), "Checking\u2026");
    EXPECT_FALSE(child<QPushButton>(view, "checkCleanupButton")->isEnabled());
    ASSERT_TRUE(test::processUntil([&] { return !controller.checking(); }));
    ASSERT_TRUE(controller.preview()) << controller.error().value_or("");
    screen.expectCards("checked", {"cleanupChoose", "cleanupPreview", "cleanupConfirmation", "cleanupHistory"});
    EXPECT_EQ(textOf(view, "statEligible"), "6");
    EXPECT_EQ(textOf(view, "statSkipped"), "0");
    // All 6 items were backed up to both drives, so the histogram has one group only. That also
    // meets the recommended policy, which is why nothing is skipped.
    EXPECT_EQ(textOf(view, "copiesHistogram"), "2 separate drives: 6 items");
    auto* move = child<QPushButton>(view, "deleteFromICloudButton");
    EXPECT_EQ(move->text(), "Move 6 Items to Recently Deleted");
    EXPECT_EQ(child<QLineEdit>(view, "cleanupConfirmField")->placeholderText(), "DELETE 6");
    // Uses findChild directly because child() would record a failure for a missing box, and here
    // it has to be missing: the third acknowledgement belongs to the single-copy policy.
    EXPECT_EQ(view.findChild<QCheckBox*>(QStringLiteral("ackSingleCopyToggle")), nullptr);

    // Move follows the acknowledgements and the phrase.
    EXPECT_FALSE(move->isEnabled());
    screen.tick("ackSyncToggle");
    screen.tick("ackRecentlyDeletedToggle");
    QTest::keyClicks(child<QLineEdit>(view, "cleanupConfirmField"), "delete 6");
    EXPECT_FALSE(move->isEnabled());
    // setText replaces the refused lower-case phrase, where more key clicks would be added to it.
    // The space at the end is deliberate and must not stop the match.
    child<QLineEdit>(view, "cleanupConfirmField")->setText(QStringLiteral("DELETE 6 "));
    EXPECT_TRUE(move->isEnabled());
    // Taking one acknowledgement back has to disable Move again, even though the phrase is still
    // right.
    screen.tick("ackSyncToggle", false);
    EXPECT_FALSE(move->isEnabled());
    screen.tick("ackSyncToggle");
    screen.expectCards("confirming", {"cleanupChoose", "cleanupPreview", "cleanupConfirmation", "cleanupHistory"});

    // Held inside its batch, the run shows its card; Stop stays, Check and Move wait.
    std::promise<void> release;
    // The hook waits on this future, and set_value further down lets it go on. The hook captures
    // these locals by reference, so the run has to end before the test returns.
    std::shared_future<void> released = release.get_future().share();
    // Atomic because the hook sets it on another thread while this one keeps running the event
    // loop. If the hook ran on this thread, its wait could never end.
    std::atomic<bool> inMove = false;
    // Replaces the hook that asks the user, so no batch question appears in this test and the run
    // stands still inside its move. It has to be in place before the click that starts the run.
    screen.world.target.beforeMove = [&](const std::vector<std::string>&) {
        inMove = true;
        released.wait();
    };
    screen.click("deleteFromICloudButton");
    // Both conditions are needed: the flag proves that the batch has reached the library, and the
    // card proves that the screen has caught up.
    ASSERT_TRUE(test::processUntil([&] { return inMove && shown(view, "cleanupRunningCard"); }));
    EXPECT_TRUE(child<QPushButton>(view, "stopCleanupButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(view, "checkCleanupButton")->isEnabled());
    EXPECT_FALSE(move->isEnabled());
    // Only the start is compared, because the words after the dot name the current step of the
    // batch.
    EXPECT_TRUE(textOf(view, "cleanupRunTitle").startsWith("Batch 1 of 1 \u00B7 ")) << textOf(view, "cleanupRunTitle").toStdString();
    screen.expectCards("running",
                       {"cleanupRunningCard", "cleanupChoose", "cleanupPreview", "cleanupConfirmation", "cleanupHistory"});
    release.set_value();

    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    // Finishing takes the preview and its confirmation away, so the same check can't be confirmed
    // a second time. The result card takes the place of the running card.
    screen.expectCards("finished", {"cleanupResult", "cleanupChoose", "cleanupHistory"});
    EXPECT_EQ(textOf(view, "lastRunTitle"), "Done");
    EXPECT_EQ(textOf(view, "lastRunCounts"),
              "6 moved to Recently Deleted \u00B7 0 kept in the library \u00B7 0 skipped at the final check");
    EXPECT_EQ(textOf(view, "historyCount"), "6 items removed from the library by Pelorin");
    EXPECT_EQ(screen.world.target.recentlyDeleted().size(), 6u);
    // Items are labelled from the hub catalog.
    EXPECT_TRUE(textOf(view, "historyItem-0").contains(QStringLiteral(" \u00B7 "))) << textOf(view, "historyItem-0").toStdString();

    // Restore one: the selection empties and the row reads restored.
    auto* restore = child<QPushButton>(view, "restoreToPhotosButton");
    EXPECT_FALSE(restore->isEnabled());
    screen.tick("restoreToggle-0");
    // Looked up again, so the test doesn't depend on the card keeping the same button after a
    // pick.
    restore = child<QPushButton>(view, "restoreToPhotosButton");
    EXPECT_EQ(restore->text(), "Restore 1 to the Library");
    screen.click("restoreToPhotosButton");
    // Waits for the message as well as for the end of the run, since the message is what the next
    // lines compare.
    ASSERT_TRUE(test::processUntil([&] { return !controller.running() && controller.restoreMessage(); }));
    test::drainEvents();
    EXPECT_EQ(textOf(view, "restoreMessage"), "Restored 1 to the library.");
    EXPECT_EQ(child<QPushButton>(view, "restoreToPhotosButton")->text(), "Restore 0 to the Library");
    EXPECT_FALSE(child<QPushButton>(view, "restoreToPhotosButton")->isEnabled());
    // The restored item keeps its row but can't be picked again, so exactly one of the six boxes
    // is disabled. Counting them avoids relying on which row it is.
    int restoredRows = 0;
    for (int i = 0; i < 6; ++i) {
        const auto* box = view.findChild<QCheckBox*>(QStringLiteral("restoreToggle-%1").arg(i));
        ASSERT_NE(box, nullptr);
        EXPECT_FALSE(box->isChecked());
        if (!box->isEnabled()) ++restoredRows;
    }
    EXPECT_EQ(restoredRows, 1);
    screen.expectCards("restored", {"cleanupResult", "cleanupChoose", "cleanupHistory"});
}

// The picker has to follow a rename in two ways: on a screen that is already open, and on one
// built afterwards.
TEST(ICloudCleanupViewTest, TheBackupChooserNamesARenamedDriveByItsNewName) {
    CleanupScreen screen;
    // Finds the picker anew on each call, because the view is replaced halfway through the test.
    // Sorting keeps the check free of the order in which the plans arrive.
    const auto offered = [&] {
        auto* picker = child<QComboBox>(*screen.view, "cleanupPlanPicker");
        QStringList texts;
        for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
        texts.sort();
        return texts;
    };
    EXPECT_EQ(offered(), (QStringList{"Everything \u2192 Drive A", "Everything \u2192 Drive B"}));

    // Renamed while the screen is open, and on the screen opened afterwards.
    screen.world.hub.renameDestination(screen.world.destA, "Family Archive");
    // The new name was given to the hub, so the storage controller has to read it again before the
    // screen can show it. The wait below ends once a status carries that name.
    screen.storage->refresh();
    ASSERT_TRUE(test::processUntil([&] {
        for (const DestinationStatus& status : screen.storage->statuses())
            if (status.location.name == "Family Archive") return true;
        return false;
    }));
    test::drainEvents();
    EXPECT_EQ(offered(), (QStringList{"Everything \u2192 Drive B", "Everything \u2192 Family Archive"}));
    // The new view is built before the assignment destroys the old one, so for a moment both exist
    // over the same controllers.
    screen.view = std::make_unique<ICloudCleanupView>(ICloudCleanupView::Inputs{
        screen.controller.get(), screen.storage.get(), kEnglish, Calendar::gregorianUTC(), Date(1'800'000'000)});
    screen.view->show();
    test::drainEvents();
    EXPECT_EQ(offered(), (QStringList{"Everything \u2192 Drive B", "Everything \u2192 Family Archive"}));
}

TEST(ICloudCleanupViewTest, TheBackupListHoldsBackupsOnlySoNoKeyBlanksTheChoice) {
    CleanupScreen screen;
    auto* picker = child<QComboBox>(*screen.view, "cleanupPlanPicker");
    // Nothing is chosen at first, and the box says so without an entry
    // that looks like a folder chooser.
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(picker->currentText(), "");
    EXPECT_EQ(picker->placeholderText(), "Select a backup");
    ASSERT_EQ(picker->count(), 2);
    for (int i = 0; i < picker->count(); ++i) {
        SCOPED_TRACE(picker->itemText(i).toStdString());
        EXPECT_TRUE(picker->itemText(i).startsWith("Everything \u2192 Drive"));
        // Each entry carries a value that isn't empty, so no row stands for having no choice and a
        // key press can't land on one.
        EXPECT_FALSE(picker->itemData(i).toString().isEmpty());
    }

    // Down picks the first backup; Up, Home and Page Up leave it chosen,
    // and the check starts on it.
    picker->setFocus();
    // From no selection, Down lands on the first entry. Up, Home and Page Up then have nowhere
    // higher to go, which is what the loop below relies on.
    QTest::keyClick(picker, Qt::Key_Down);
    const QString chosen = picker->currentText();
    EXPECT_TRUE(chosen.startsWith("Everything \u2192 Drive")) << chosen.toStdString();
    for (const Qt::Key key : {Qt::Key_Up, Qt::Key_Home, Qt::Key_PageUp}) {
        QTest::keyClick(picker, key);
        EXPECT_EQ(picker->currentText(), chosen) << key;
    }
    screen.click("checkCleanupButton");
    EXPECT_FALSE(shown(*screen.view, "cleanupRangeError"));
    EXPECT_TRUE(screen.controller->checking());
    ASSERT_TRUE(test::processUntil([&] { return !screen.controller->checking(); }));
}

// One screen goes through a declined run and then a confirmed one, which also shows that a refusal
// doesn't keep the same items from being moved later.
TEST(ICloudCleanupViewTest, EachBatchWaitsForTheUsersAnswerOnTheScreen) {
    CleanupScreen screen;
    ICloudCleanupView& view = *screen.view;
    ICloudCleanupController& controller = *screen.controller;
    // Declined: the batch stays in the library and the run stops.
    screen.checkAndMove();
    ASSERT_TRUE(test::processUntil([&] { return shown(view, "cleanupBatchQuestion"); }));
    // The 100 comes from the recommended policy. With six items there is a single batch, so one
    // answer decides the whole run.
    EXPECT_TRUE(textOf(view, "batchNote").startsWith(QStringLiteral("You confirm each batch of up to 100 items")))
        << textOf(view, "batchNote").toStdString();
    EXPECT_EQ(textOf(view, "batchQuestionTitle"), "Move 6 items to Recently Deleted?");
    EXPECT_TRUE(textOf(view, "batchQuestionText").contains(QStringLiteral("Recently Deleted folder")));
    EXPECT_EQ(child<QPushButton>(view, "moveBatchButton")->text(), "Move to Recently Deleted");
    EXPECT_EQ(child<QPushButton>(view, "keepBatchButton")->text(), "Keep Them");
    // The question appears beside the running card, not in its place: the run is still going while
    // it waits for the answer.
    screen.expectCards("batch-question", {"cleanupRunningCard", "cleanupBatchQuestion", "cleanupChoose",
                                          "cleanupPreview", "cleanupConfirmation", "cleanupHistory"});
    screen.click("keepBatchButton");
    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    test::drainEvents();
    EXPECT_FALSE(shown(view, "cleanupBatchQuestion"));
    // A declined batch reads as stopped, not as done, and the banner tells of it as an error. The
    // checks below prove that all six items stayed in the library and that the record remained
    // empty.
    EXPECT_EQ(textOf(view, "lastRunTitle"), "Stopped \u2014 nothing more will be deleted");
    EXPECT_TRUE(shown(view, "cleanupErrorBanner"));
    EXPECT_TRUE(screen.world.target.recentlyDeleted().empty());
    EXPECT_EQ(screen.world.target.ids().size(), 6u);
    EXPECT_EQ(textOf(view, "historyEmpty"), "Nothing has been removed yet.");

    // Confirmed: the same items move.
    screen.checkAndMove();
    // checkAndMove has made a new check and filled in a new confirmation, so this question belongs
    // to the second run.
    ASSERT_TRUE(test::processUntil([&] { return shown(view, "cleanupBatchQuestion"); }));
    screen.click("moveBatchButton");
    ASSERT_TRUE(test::processUntil([&] { return !controller.running(); }));
    test::drainEvents();
    EXPECT_FALSE(shown(view, "cleanupBatchQuestion"));
    EXPECT_EQ(textOf(view, "lastRunTitle"), "Done");
    // The six items that were kept the first time have now moved, and the record counts them once:
    // the declined run added nothing to it.
    EXPECT_EQ(screen.world.target.recentlyDeleted().size(), 6u);
    EXPECT_EQ(textOf(view, "historyCount"), "6 items removed from the library by Pelorin");
}

TEST(ICloudCleanupViewTest, AScreenClosedWhileABatchWaitsDeclinesIt) {
    CleanupScreen screen;
    screen.checkAndMove();
    ASSERT_TRUE(test::processUntil([&] { return shown(*screen.view, "cleanupBatchQuestion"); }));
    // Closing waits for the engine, which waits for the answer: the closing
    // controller declines the batch rather than hang.
    screen.view.reset();
    // Returns only once the waiting batch has been declined and the engine has finished, so the
    // library can be read right after it. The fixture's destructor then finds both pointers
    // already empty.
    screen.controller.reset();
    EXPECT_TRUE(screen.world.target.recentlyDeleted().empty());
    EXPECT_EQ(screen.world.target.ids().size(), 6u);
}

// The off page has to appear in two cases: with no controller at all, and with a controller whose
// setup never made it available.
TEST(ICloudCleanupViewTest, OffWithoutAnAvailableController) {
    test::CleanupWorld world(1);
    CleanupController::Setup setup{.hub = world.hub, .devices = world.space};
    ICloudCleanupController off(std::move(setup));
    // The cast gives both entries one pointer type; a bare nullptr beside &off would leave the
    // list without a common type.
    for (ICloudCleanupController* controller : {static_cast<ICloudCleanupController*>(nullptr), &off}) {
        ICloudCleanupView view(ICloudCleanupView::Inputs{controller, nullptr, kEnglish, Calendar::gregorianUTC(),
                                                         Date(1'800'000'000)});
        view.resize(900, 600);
        view.show();
        test::drainEvents();
        EXPECT_TRUE(view.showsOff());
        EXPECT_EQ(textOf(view, "cleanupOffTitle"), "Free Up iCloud Space is off");
        EXPECT_EQ(textOf(view, "cleanupOffDescription"), "It isn't available in this mode on this computer.");
        // The first card isn't merely hidden but was not built, so there is nothing on the off
        // page to start a check with.
        EXPECT_EQ(view.findChild<QWidget*>(QStringLiteral("cleanupChoose")), nullptr);
        EXPECT_EQ(test::visibleMacWords(), std::vector<std::string>{});
        // Both rounds show the same page, so one picture is enough.
        if (controller) test::grabScreens(view, QStringLiteral("cleanup-off"));
    }
}

TEST(ICloudCleanupViewTest, StepOneRefusesWhatItCannotCheck) {
    CleanupScreen screen;
    ICloudCleanupView& view = *screen.view;
    // Dates: ten and nine years back by default; reversed days are refused.
    QTest::mouseClick(child<QPushButton>(view, "rangeDatesSegment"), Qt::LeftButton);
    auto* from = child<QDateEdit>(view, "cleanupFromPicker");
    auto* through = child<QDateEdit>(view, "cleanupThroughPicker");
    EXPECT_TRUE(from->isVisible());
    EXPECT_FALSE(shown(view, "cleanupPlanPicker"));
    // The fixture's present is 15 January 2027, so ten years back gives 2017 and nine years back
    // gives 2018. Both dates would shift if that fixed present were changed.
    EXPECT_EQ(from->date(), QDate(2017, 1, 15));
    EXPECT_EQ(through->date(), QDate(2018, 1, 15));
    // The start is one day after the end, the smallest reversed range. It is refused at the click
    // and no check starts.
    from->setDate(QDate(2022, 3, 2));
    through->setDate(QDate(2022, 3, 1));
    screen.click("checkCleanupButton");
    EXPECT_EQ(textOf(view, "cleanupRangeError"), "Choose a start date on or before the end date.");
    EXPECT_FALSE(screen.controller->checking());

    // One day is a whole day; a range over everything finds every item.
    through->setDate(QDate(2022, 3, 2));
    screen.click("checkCleanupButton");
    EXPECT_FALSE(shown(view, "cleanupRangeError"));
    ASSERT_TRUE(test::processUntil([&] { return !screen.controller->checking(); }));
    // Wide enough to take in all six items, so the count of eligible ones further down depends on
    // the policy and not on the dates.
    from->setDate(QDate(2000, 1, 1));
    through->setDate(QDate(2030, 1, 1));

    // The single-copy choice holds Check until its risk is accepted, and
    // then asks for the third acknowledgement.
    auto* check = child<QPushButton>(view, "checkCleanupButton");
    // Ticking the choice brings up the acceptance box and disables Check until that is ticked too,
    // the same rule that checkEnabled keeps.
    screen.tick("allowSingleCopyToggle");
    EXPECT_TRUE(shown(view, "acceptSingleCopyToggle"));
    EXPECT_FALSE(check->isEnabled());
    screen.tick("acceptSingleCopyToggle");
    EXPECT_TRUE(check->isEnabled());
    screen.click("checkCleanupButton");
    ASSERT_TRUE(test::processUntil([&] { return !screen.controller->checking(); }));
    ASSERT_TRUE(screen.controller->preview());
    EXPECT_EQ(screen.controller->preview()->policy, (CleanupPolicy{1, true, 100}));
    EXPECT_EQ(screen.controller->preview()->eligible.size(), 6u);
    screen.tick("ackSyncToggle");
    screen.tick("ackRecentlyDeletedToggle");
    child<QLineEdit>(view, "cleanupConfirmField")->setText(QStringLiteral("DELETE 6"));
    // Two acknowledgements and the right phrase would be enough under the recommended policy. Here
    // the third is still missing, so Move stays off until the next tick.
    EXPECT_FALSE(child<QPushButton>(view, "deleteFromICloudButton")->isEnabled());
    screen.tick("ackSingleCopyToggle");
    EXPECT_TRUE(child<QPushButton>(view, "deleteFromICloudButton")->isEnabled());

    // Cancel drops the check; the next one starts the confirmation over.
    screen.click("cancelCleanupButton");
    test::drainEvents();
    EXPECT_FALSE(screen.controller->preview());
    EXPECT_FALSE(shown(view, "cleanupPreview"));
    // The acceptance box was ticked earlier and is only hidden now. The next check still has to
    // use the recommended policy, because the choice itself is off.
    screen.tick("allowSingleCopyToggle", false);
    EXPECT_FALSE(shown(view, "acceptSingleCopyToggle"));
    screen.click("checkCleanupButton");
    ASSERT_TRUE(test::processUntil([&] { return !screen.controller->checking(); }));
    test::drainEvents();
    ASSERT_TRUE(screen.controller->preview());
    EXPECT_EQ(screen.controller->preview()->policy, CleanupPolicy::recommended());
    // The earlier confirmation had its boxes ticked and its phrase typed. None of that may carry
    // over to a new check, or Move could be enabled for items the user hasn't confirmed.
    EXPECT_FALSE(child<QCheckBox>(view, "ackSyncToggle")->isChecked());
    EXPECT_TRUE(child<QLineEdit>(view, "cleanupConfirmField")->text().isEmpty());
}

// A group lists at most 25 lines. With 26 skips the first group shows 25 and a line for the one
// left over; the second has exactly 25 and shows no such line.
TEST(ICloudCleanupViewTest, ThePreviewGroupsSkipsAndCapsEachGroup) {
    CleanupScreen screen(1);
    CleanupPreview preview;
    preview.id = test::randomUUID();
    for (int i = 0; i < 26; ++i)
        preview.skipped.push_back({"not-backed-" + std::to_string(i), CleanupSkipReason::notBackedUp, std::nullopt});
    for (int i = 0; i < 25; ++i)
        preview.skipped.push_back({"few-" + std::to_string(i), CleanupSkipReason::tooFewCopies, "only on Drive A"});
    preview.unavailableDestinations = {"Drive C"};
    // Hands the made-up preview straight to the controller, so the skip lists can be tested
    // without backing up dozens of items.
    screen.controller->setPreview(preview);
    test::drainEvents();
    const ICloudCleanupView& view = *screen.view;
    EXPECT_TRUE(shown(view, "cleanupPreview"));
    EXPECT_FALSE(shown(view, "cleanupConfirmation")); // nothing eligible, nothing to confirm
    EXPECT_EQ(textOf(view, "statEligible"), "0");
    // 26 and 25 skips make 51: the total counts the items beyond the cap as well.
    EXPECT_EQ(textOf(view, "statSkipped"), "51");
    EXPECT_FALSE(shown(view, "copiesHistogram"));
    EXPECT_EQ(textOf(view, "unavailableBannerText"),
              "Not checked (not connected or busy): Drive C. Connect them to count their copies.");

    const struct {
        const char* key;
        int lines;
        bool more;
        const char* firstLine;
    } groups[] = {{"notBackedUp", 25, true, "not-backed-0"}, {"tooFewCopies", 25, false, "few-0 \u2014 only on Drive A"}};
    for (const auto& g : groups) {
        SCOPED_TRACE(g.key);
        // The fold button and its lines are named after the skip reason, so each group can be
        // found without relying on its place on the page.
        auto* fold = child<QToolButton>(view, ("skipGroup-" + std::string(g.key)).c_str());
        auto* body = child<QWidget>(view, ("skipLines-" + std::string(g.key)).c_str());
        EXPECT_FALSE(body->isVisible());
        fold->click();
        EXPECT_TRUE(body->isVisible());
        // Only labels with this name are counted, so the line that tells how many more there are
        // doesn't raise the 25.
        const auto lines = body->findChildren<QLabel*>(QStringLiteral("skipLine"));
        ASSERT_EQ(static_cast<int>(lines.size()), g.lines);
        // A skip with a detail shows it after a dash; one without shows its label alone.
        EXPECT_EQ(lines.front()->text(), g.firstLine);
        EXPECT_EQ(body->findChild<QLabel*>(QStringLiteral("skipMore")) != nullptr, g.more);
    }
    // Only one group went over its cap, so the name finds a single label in the whole view.
    EXPECT_EQ(textOf(view, "skipMore"), "and 1 more");
    test::grabScreens(*screen.view, QStringLiteral("cleanup-skips"));
}

// Guards the case where a card is gone by the time its own delayed scroll runs: that scroll must
// do no harm, and the newer card still has to be brought into view.
TEST(ICloudCleanupViewTest, ACheckReplacedBeforeItsDelayedScrollRanScrollsToTheNewCardOnly) {
    CleanupScreen screen(1);
    screen.view->resize(1000, 500);  // shorter than the page: where it scrolls shows
    const auto checkSkipping = [](int count) {
        CleanupPreview preview;
        preview.id = test::randomUUID();
        for (int i = 0; i < count; ++i)
            preview.skipped.push_back({"not-backed-" + std::to_string(i), CleanupSkipReason::notBackedUp, std::nullopt});
        return preview;
    };
    // The first card's scroll waits for the column to lay it out; the second
    // check takes that card out of the column before the scroll runs.
    screen.controller->setPreview(checkSkipping(3));
    // Follows the first call with no events handled in between, so the first card's scroll is
    // still waiting when its card is replaced. Draining events here would let it run and miss the
    // case.
    screen.controller->setPreview(checkSkipping(7));
    test::drainEvents();

    const ICloudCleanupView& view = *screen.view;
    const auto cards = view.findChildren<QWidget*>(QStringLiteral("cleanupPreview"));
    // The replaced card has to be gone, not just hidden. The count of 7 then shows that the one
    // left belongs to the second check.
    ASSERT_EQ(cards.size(), 1);
    EXPECT_EQ(textOf(view, "statSkipped"), "7");
    auto* scroll = view.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // If the page fitted the window, the card would be in view without any scrolling and the
    // checks below would prove nothing.
    ASSERT_GT(scroll->verticalScrollBar()->maximum(), 0);
    // The new card's top is in view (the column may still grow above it
    // as the controller's other readings arrive).
    const int top = cards.front()->mapTo(scroll->viewport(), QPoint(0, 0)).y();
    // Measured from the top of the visible area: below 0 the card's top would be scrolled past,
    // and at the area's height or more it would still lie under the lower edge.
    EXPECT_GE(top, 0);
    EXPECT_LT(top, scroll->viewport()->height());
}

TEST(ICloudCleanupHistoryTest, ShowsSixtyRowsAndOnlyDeletedOnesCanBePicked) {
    // The card is tested alone, without a controller. Labels are the raw asset ids, so a row's
    // text tells which entry it came from.
    HistoryCard card(kEnglish, [](const std::string& id) { return QString::fromStdString(id); }, nullptr);
    card.display({}, std::string("Restored 1 to the library."), false);
    card.show();
    EXPECT_EQ(textOf(card, "historyEmpty"), "Nothing has been removed yet.");
    // With an empty record the message isn't shown, although one was passed in.
    EXPECT_EQ(card.findChild<QLabel*>(QStringLiteral("restoreMessage")), nullptr);

    std::vector<CleanupLedgerEntry> ledger;
    for (int i = 0; i < 62; ++i) {
        CleanupLedgerEntry entry;
        entry.assetID = "item-" + std::to_string(i);
        // Entry 1 is restored, entry 2 is pending and the other 60 are deleted, so 61 of these 62
        // belong in the list.
        entry.state = i == 1 ? CleanupEntryState::restored : i == 2 ? CleanupEntryState::pending : CleanupEntryState::deleted;
        entry.recordedAt = Date(1'700'000'000);
        ledger.push_back(entry);
    }
    // Copies the last entry and then changes its id and state, giving an item that was kept in the
    // library. It must not raise the count of removed items.
    ledger.push_back(ledger.back());
    ledger.back().assetID = "kept";
    ledger.back().state = CleanupEntryState::notDeleted;
    card.display(ledger, std::nullopt, false);
    // 60 deleted and one restored make 61; the pending and the kept entry are left out. At most 60
    // rows are built, numbered 0 to 59, which leaves one for the line below them.
    EXPECT_EQ(textOf(card, "historyCount"), "61 items removed from the library by Pelorin");
    EXPECT_EQ(textOf(card, "historyMore"), "and 1 more in the record on your drives");
    EXPECT_NE(card.findChild<QCheckBox*>(QStringLiteral("restoreToggle-59")), nullptr);
    EXPECT_EQ(card.findChild<QCheckBox*>(QStringLiteral("restoreToggle-60")), nullptr);
    EXPECT_EQ(textOf(card, "historyItem-1"), "item-1");
    EXPECT_EQ(textOf(card, "historyItem-2"), "item-3"); // pending entries are not listed
    EXPECT_FALSE(child<QCheckBox>(card, "restoreToggle-1")->isEnabled());

    // A pick survives a reload; running holds Restore.
    child<QCheckBox>(card, "restoreToggle-0")->setChecked(true);
    card.display(ledger, std::nullopt, true);
    // display was given the whole ledger again, yet the pick is still there. While a run is going,
    // Restore is held but the pick isn't lost, so it works again after the next display.
    EXPECT_TRUE(child<QCheckBox>(card, "restoreToggle-0")->isChecked());
    EXPECT_FALSE(child<QPushButton>(card, "restoreToPhotosButton")->isEnabled());
    card.display(ledger, std::nullopt, false);
    EXPECT_TRUE(child<QPushButton>(card, "restoreToPhotosButton")->isEnabled());
    // Picks are kept by the entry's id and not by row number, so they still mean the same item
    // when rows shift.
    EXPECT_EQ(card.selection(), std::set<std::string>{ledger[0].id()});
}

} // namespace
} // namespace pelorin
