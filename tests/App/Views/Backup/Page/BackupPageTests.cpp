// The Backup page over a started model in native storage mode: its headline
// rules as a table, its header and sections for the model's state, the
// first-visit explanation, refreshes that keep an open month grid and the
// New Backup sheet's typed name, adding a destination off the main thread
// and its refusal alert, the empty page without a controller, and its
// pictures in light and dark.

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "App/Model/AppModel.h"
#include "App/Model/AppSettings.h"
#include "App/Views/Backup/NewBackup/NewBackupSheet.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/DestinationCard.h"
#include "App/Views/Backup/Page/PlanRow.h"
#include "App/Views/Backup/Run/RunCard.h"
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/RootView.h"
#include "PelorinCatalog/Archives/NativeStorageError.h"
#include "PelorinCore/Backup/BackupSelection.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "ScreenPalettes.h"
#include "TextContrast.h"
#include "ViewTestSupport.h"

namespace pelorin::backup_page_tests {
namespace {

using test::child;

using Kind = BackupProgress::Phase::Kind;
using PlanState = BackupPlan::State;

BackupPlan planIn(PlanState state, const UUID& library = test::randomUUID(),
                  const UUID& destination = test::randomUUID(), const char* name = "Everything") {
    // A plan of two month slots with 3 and 2 items. The random library and destination ids do for
    // the headline table, which varies only the state; a plan saved into a hub gets that hub's own
    // ids passed in.
    BackupPlan plan(name, library, destination, BackupSelection::all(),
                    {BackupPlan::Slot("2023-01", "January 2023", BackupSelection::all(), 3),
                     BackupPlan::Slot("2023-02", "February 2023", BackupSelection::all(), 2)},
                    false, 1'000, BackupOrder::oldestFirst, Date(5'000), test::systemIdentifiers());
    plan.state = state;
    return plan;
}

// The order the table settles: waiting for space on this computer, then running, then a full
// drive, then no plans at all, then unfinished plans, then items not copied, and only then
// everything done. Several rows hold more than one condition at once, so moving a rule would
// change their headline.
TEST(BackupPageRules, TheHeadlineNamesTheFirstStateThatHolds) {
    const std::vector<BackupPlan> none;
    const std::vector<BackupPlan> done{planIn(PlanState::complete), planIn(PlanState::continued)};
    const struct {
        const char* name;
        // In this table waitingForSpace is the one phase that picks a headline itself; the other
        // rows are decided by the flags, the plans and the count.
        Kind phase;
        bool running, driveFull;
        // Paused is reported only if the unfinished plans were all paused. A failed plan beside a
        // paused one, or one still marked running while nothing runs, turns the headline to
        // needing attention. Complete and continued plans both count as finished.
        std::vector<BackupPlan> plans;
        const char* headline;
        /// Items of the plans' dates with no copy of their current version.
        int64_t selectedNotBackedUp = 0;
    } cases[] = {
        {"waiting for this computer", Kind::waitingForSpace, true, true, done, "Waiting for space on this computer"},
        {"running beats a full drive", Kind::copying, true, true, done, "Backing up"},
        {"a full drive", Kind::paused, false, true, done, "Drive full \u2014 connect another drive"},
        {"no plans", Kind::idle, false, false, none, "Choose what to back up"},
        {"all complete or continued", Kind::complete, false, false, done, "Selected dates are backed up"},
        {"one paused by the user", Kind::paused, false, false,
         {planIn(PlanState::complete), planIn(PlanState::paused)}, "Backups are paused"},
        {"paused beside a failed one", Kind::idle, false, false,
         {planIn(PlanState::paused), planIn(PlanState::failed)}, "Some backups need attention"},
        {"paused beside one cut off mid-run", Kind::idle, false, false,
         {planIn(PlanState::paused), planIn(PlanState::running)}, "Some backups need attention"},
        {"one failed", Kind::failed, false, false, {planIn(PlanState::failed)}, "Some backups need attention"},
        {"one ready", Kind::idle, false, false, {planIn(PlanState::ready)}, "Some backups need attention"},
        {"all complete, an item of their dates edited or added since", Kind::complete, false, false, done,
         "Some photos aren't backed up yet", 1},
        {"all complete over another library folder", Kind::idle, false, false, done,
         "Some photos aren't backed up yet", 2},
        {"an open plan says more than what is not copied", Kind::paused, false, false,
         {planIn(PlanState::complete), planIn(PlanState::paused)}, "Backups are paused", 2},
        {"running says more than what is not copied", Kind::copying, true, false, done, "Backing up", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BackupPage::headline(c.phase, c.running, c.driveFull, c.plans, c.selectedNotBackedUp).toStdString(),
                  c.headline)
            << c.name;

    const LocaleFormats formats("en_US", "UTC");
    EXPECT_EQ(BackupPage::subtitle("Photos", 0, formats), "Photos \u2192 0 destinations");
    EXPECT_EQ(BackupPage::subtitle("Photos", 1, formats), "Photos \u2192 1 destination");
    EXPECT_EQ(BackupPage::subtitle("Photos", 1'234, formats), "Photos \u2192 1,234 destinations");
}

TEST(BackupPageRules, DestinationsOnOneVolumeNameEachOtherAndOneWithoutAVolumeIdentifierNamesNone) {
    const auto statusOf = [](const char* name, std::optional<std::string> volume) {
        DestinationStatus status;
        status.location.name = name;
        status.location.root.identity.destinationID = test::randomUUID();
        status.volumeUUID = std::move(volume);
        return status;
    };
    // A, C and E share v1, D is alone on v2 and B has no identifier. The answer names the others
    // in the order of this list and leaves out the one asked about, so index 2 (C) gives A and E.
    const std::vector<DestinationStatus> statuses{statusOf("A", "v1"), statusOf("B", std::nullopt),
                                                  statusOf("C", "v1"), statusOf("D", "v2"), statusOf("E", "v1")};
    EXPECT_EQ(BackupPage::sharesWith(statuses, 0), (std::vector<std::string>{"C", "E"}));
    EXPECT_EQ(BackupPage::sharesWith(statuses, 2), (std::vector<std::string>{"A", "E"}));
    EXPECT_TRUE(BackupPage::sharesWith(statuses, 1).empty());
    EXPECT_TRUE(BackupPage::sharesWith(statuses, 3).empty());
}

// gtest builds a fresh fixture for each test, so the app, its folders and its file picker are not
// shared between tests. The models and pages are locals of the test bodies and are gone before
// view is destroyed.
class BackupPageTest : public ::testing::Test {
protected:
    test::ViewApp view;
    LocaleFormats formats{"en_US", "UTC"};

    static void refreshed(AppModel& model) {
        // The spy has to be in place before the refresh starts, or a signal sent early would be
        // missed and the wait would run out. Draining the events afterwards lets the widgets take
        // in the new state before a test looks at them. The model must have a storage controller.
        QSignalSpy spy(model.storage(), &NativeStorageController::refreshed);
        model.refresh();
        EXPECT_TRUE(test::processUntil([&] { return spy.count() > 0; }));
        test::drainEvents();
    }
};

TEST_F(BackupPageTest, AFreshHubShowsItsOneDestinationNoBackupsAndOpensTheExplanationOnce) {
    // A library of two photos (one undated) and a video, none backed up yet.
    test::addLibraryItem(view.app.photos, "TILE-1", 1'673'308'800.0, photos::MediaType::image, 3'000);
    // Without a creation date this photo still counts towards the photo and byte totals, and it is
    // the one behind the undated count of 1 below.
    test::addLibraryItem(view.app.photos, "TILE-2", std::nullopt, photos::MediaType::image, 2'000);
    test::addLibraryItem(view.app.photos, "TILE-3", 1'673'308'800.0, photos::MediaType::video, 5'000);
    auto model = view.nativeModel();
    NativeStorageController& storage = *model->storage();
    BackupPage page(*model, view.picker, formats);
    page.resize(1000, 900);

    EXPECT_EQ(child<QLabel>(page, "backupHeadline")->text(), "Choose what to back up");
    EXPECT_TRUE(child<QLabel>(page, "backupSubtitle")->text().endsWith(" \u2192 1 destination"));
    EXPECT_FALSE(child<QWidget>(page, "noBackupsCard")->isHidden());
    EXPECT_TRUE(child<QPushButton>(page, "newBackupButton")->isEnabled());
    // Counted by text over the whole page, nested and hidden buttons included. The card for having
    // no backups is showing, and it must not bring a second New Backup button along.
    int newBackupButtons = 0;
    for (const QPushButton* button : page.findChildren<QPushButton*>())
        if (button->text().startsWith("New Backup")) ++newBackupButtons;
    EXPECT_EQ(newBackupButtons, 1);
    EXPECT_TRUE(child<QLabel>(page, "errorBanner")->isHidden());
    EXPECT_TRUE(page.runCard()->isHidden()) << "no run has reported yet";
    ASSERT_EQ(storage.statuses().size(), 1u);
    EXPECT_NE(page.destinationCard(storage.statuses()[0].id()), nullptr);
    // The tiles count the library, before anything is backed up.
    ASSERT_TRUE(test::processUntil([&] { return child<QLabel>(page, "photosTotal")->text() == "2"; }));
    EXPECT_EQ(child<QLabel>(page, "videosTotal")->text(), "1");
    // 3,000 + 2,000 + 5,000 bytes: the undated photo and the video count too.
    EXPECT_EQ(child<QLabel>(page, "bytesTotal")->text(), formats.bytes(10'000));
    EXPECT_EQ(model->libraryTotals()->undated, 1);

    // The first time the page is shown the explanation opens and is noted.
    EXPECT_FALSE(model->showingHowBackupWorks());
    page.show();
    EXPECT_TRUE(model->showingHowBackupWorks());
    EXPECT_FALSE(model->hasSeenHowBackupWorks()) << "the window that shows the explanation marks it seen";
    // Plays the window's part. The page only opens the explanation, so without this mark it would
    // still count as unseen.
    model->markHowBackupWorksSeen();
    model->setShowingHowBackupWorks(false);
    page.show();
    EXPECT_FALSE(model->showingHowBackupWorks()) << "only once";
    child<QPushButton>(page, "howBackupWorksButton")->click();
    EXPECT_TRUE(model->showingHowBackupWorks()) << "the link opens it any time";
}

TEST_F(BackupPageTest, TheSkipArgumentOpensNoExplanationAndNotesNothing) {
    {
        // Leaves a hub without destinations on disk. The inner scope ends the StorageHub before
        // the model starts on the same app folder, so the two do not have it open at once.
        const ArchiveRoot::Access access{test::systemFiles(), test::systemIdentifiers(), view.app.folders};
        StorageHub hub(view.app.appFolder / "Library Hub", access, view.app.volumeInfo);
    }
    AppEnvironment environment = view.app.environment(view.app.newStore());
    environment.launchArguments.push_back(BackupPage::kSkipExplanationArgument);
    AppModel model(environment);
    model.start();
    ASSERT_NE(model.storage(), nullptr);
    BackupPage page(model, view.picker, formats);
    page.show();
    EXPECT_FALSE(model.showingHowBackupWorks());
    EXPECT_FALSE(model.settings().contains(SettingKeys::hasSeenHowBackupWorks));
    // Without destinations New Backup cannot be used.
    ASSERT_TRUE(test::processUntil([&] { return model.storage()->statusesKnown(); }));
    EXPECT_FALSE(child<QPushButton>(page, "newBackupButton")->isEnabled());
    EXPECT_TRUE(child<QLabel>(page, "backupSubtitle")->text().endsWith(" \u2192 0 destinations"));
}

TEST_F(BackupPageTest, RefreshesKeepTheCardsAnOpenMonthGridAndTheTypedNameOfTheOpenSheet) {
    auto model = view.nativeModel();
    NativeStorageController& storage = *model->storage();
    const UUID drive = storage.statuses()[0].id();
    const BackupPlan plan = planIn(PlanState::paused, storage.hub().sourceLibraryID(), drive, "Holidays");
    // Written straight into the catalog, past the controller, so it takes the refresh below to
    // bring it to the page. The plan names the hub's own library and its registered drive.
    storage.hub().catalog().saveBackupPlan(plan);
    BackupPage page(*model, view.picker, formats);
    page.resize(1000, 900);
    page.show();
    refreshed(*model);

    // Row, card, sheet and name field are kept as raw pointers, and the first three are compared
    // after the refreshes. The same address means the widget was updated in place; a rebuilt one
    // could have lost the open grid or the typed text.
    PlanRow* row = page.planRow(plan.id());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(child<QWidget>(page, "noBackupsCard")->isHidden());
    EXPECT_EQ(child<QLabel>(page, "backupHeadline")->text(), "Backups are paused");
    row->setExpanded(true);
    DestinationCard* card = page.destinationCard(drive);

    page.openNewBackup();
    NewBackupSheet* sheet = page.newBackupSheet();
    ASSERT_NE(sheet, nullptr);
    auto* name = child<QLineEdit>(*sheet, "planNameField");
    // Key events take the path of a user's typing, textEdited included, which setText would not
    // emit.
    QTest::keyClicks(name, "Summer trip");

    // The page's own timer and the controller's refreshes update in place.
    QSignalSpy ticks(&storage, &NativeStorageController::refreshed);
    ASSERT_TRUE(test::processUntil([&] { return ticks.count() >= 2; })) << "refreshed every 3 seconds while shown";
    refreshed(*model);

    EXPECT_EQ(page.planRow(plan.id()), row) << "the same row, not a new one";
    EXPECT_TRUE(row->expanded());
    EXPECT_EQ(page.destinationCard(drive), card);
    EXPECT_EQ(page.newBackupSheet(), sheet);
    EXPECT_EQ(name->text(), "Summer trip");
    EXPECT_EQ(sheet->form().name, "Summer trip");

    // A plan that is gone takes its row with it.
    storage.removePlan(plan.id());
    refreshed(*model);
    // The old row pointer must not be used from here on. This was the only plan, so the card for
    // having no backups comes back.
    EXPECT_EQ(page.planRow(plan.id()), nullptr);
    EXPECT_FALSE(child<QWidget>(page, "noBackupsCard")->isHidden());
    sheet->reject();
}

TEST_F(BackupPageTest, AddingADestinationRunsOffTheMainThreadAndARefusalOpensTheAlertWithTheHubsSentence) {
    auto model = view.nativeModel();
    NativeStorageController& storage = *model->storage();
    BackupPage page(*model, view.picker, formats);
    page.resize(1000, 900);

    // Cancelled: nothing happens.
    page.addDestination();
    test::drainEvents();
    EXPECT_EQ(view.picker.asked.size(), 1u);
    EXPECT_EQ(view.picker.asked[0].first, "Add Destination");
    EXPECT_EQ(page.addDestinationAlert(), nullptr);

    const auto second = view.app.volumes.mountPoint("A") / "Second Drive";
    std::filesystem::create_directories(second);
    view.picker.answers.push_back(second);
    child<QPushButton>(page, "addDestinationButton")->click();
    // Checked right after the click, before the test processes any events. The new drive is
    // expected to arrive through the event loop, so a count of 2 here would mean the registration
    // had held up the main thread.
    EXPECT_EQ(storage.statuses().size(), 1u) << "the registration did not run on this thread";
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 2; }));
    test::drainEvents();
    for (const DestinationStatus& status : storage.statuses()) EXPECT_NE(page.destinationCard(status.id()), nullptr);
    EXPECT_TRUE(child<QLabel>(page, "backupSubtitle")->text().endsWith(" \u2192 2 destinations"));

    // A third drive, at the width the window gives the page: the cards wrap,
    // the page never scrolls sideways.
    const auto third = view.app.volumes.mountPoint("A") / "Third Drive";
    std::filesystem::create_directories(third);
    view.picker.answers.push_back(third);
    page.addDestination();
    ASSERT_TRUE(test::processUntil([&] { return storage.statuses().size() == 3; }));
    page.resize(960, 800);
    page.show();
    test::drainEvents();
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
    // A scroll bar can be hidden while the content is still too wide, so the content's width is
    // compared as well, and below it the right edge of each card in viewport coordinates.
    EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width());
    for (const DestinationStatus& status : storage.statuses()) {
        const DestinationCard* card = page.destinationCard(status.id());
        ASSERT_NE(card, nullptr);
        EXPECT_LE(card->mapTo(scroll->viewport(), QPoint(card->width(), 0)).x(), scroll->viewport()->width());
    }
    model->setShowingHowBackupWorks(false);

    // The hub folder cannot hold a destination.
    view.picker.answers.push_back(model->nativeHubDirectory());
    page.addDestination();
    ASSERT_TRUE(test::processUntil([&] { return page.addDestinationAlert() != nullptr; }));
    QMessageBox* alert = page.addDestinationAlert();
    // The expected text is taken from the error itself, so the test checks that the page passes
    // the sentence on unchanged, not how it is worded.
    EXPECT_EQ(alert->text().toStdString(),
              NativeStorageError::nestedDestination(StorageHub::internalDataName).what());
    EXPECT_EQ(alert->windowTitle(), "Couldn't add that destination");
    EXPECT_EQ(storage.statuses().size(), 3u);
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(test::processUntil([&] { return page.addDestinationAlert() == nullptr; }));
    test::grabScreens(page, "backup-page");
}

TEST_F(BackupPageTest, APausedPlansResumeIsInViewWhenThePageOpensAtTheDefaultAndTheSmallestWindow) {
    auto model = view.nativeModel();
    NativeStorageController& storage = *model->storage();
    // Added straight through the hub before a page exists. Three destination cards and five plans
    // make the page taller than the window, which the scroll check needs.
    for (const char* name : {"Second Drive", "Third Drive"}) {
        const auto folder = view.app.volumes.mountPoint("A") / name;
        std::filesystem::create_directories(folder);
        storage.hub().addDestination(folder, name);
    }
    // Four finished plans and, created first and so listed last, a paused one.
    const UUID library = storage.hub().sourceLibraryID();
    const UUID drive = storage.hub().destinations().front().root.identity.destinationID;
    const auto planAt = [&](PlanState state, const char* name, double created) {
        BackupPlan plan(name, library, drive, BackupSelection::all(),
                        {BackupPlan::Slot("2023-01", "January 2023", BackupSelection::all(), 3)}, false, 1'000,
                        BackupOrder::oldestFirst, Date(created), test::systemIdentifiers());
        plan.state = state;
        storage.hub().catalog().saveBackupPlan(plan);
        return plan;
    };
    // Created at 1,000, before the other four at 2,000 to 2,003. The list runs newest first, so
    // this plan ends up fifth, at the bottom.
    const BackupPlan paused = planAt(PlanState::paused, "Holidays", 1'000);
    for (int i = 0; i < 4; ++i) planAt(PlanState::complete, "Month", 2'000 + i);
    model->setShowingHowBackupWorks(false);

    // The page's share of the window beside the widest sidebar.
    for (const QSize window : {MainWindow::kDefaultSize, MainWindow::kMinimumSize}) {
        SCOPED_TRACE(window.width());
        // A new page for each size, because bringing the paused plan into view is part of opening.
        BackupPage page(*model, view.picker, formats);
        page.resize(window.width() - RootView::kSidebarMaximumWidth, window.height());
        page.show();
        refreshed(*model);
        ASSERT_EQ(storage.statuses().size(), 3u);
        PlanRow* row = page.planRow(paused.id());
        ASSERT_NE(row, nullptr);
        auto* resume = child<QPushButton>(*row, "planStartButton");
        EXPECT_EQ(resume->text(), "Resume");
        auto* scroll = page.findChild<QScrollArea*>();
        ASSERT_NE(scroll, nullptr);
        // Maps the whole button into the viewport's coordinates, so one that is cut at the edge
        // does not count. It is a lambda so that the wait can measure again, since the page may
        // scroll only after its layout is done.
        const auto inView = [&] {
            const QRect shown(resume->mapTo(scroll->viewport(), QPoint(0, 0)), resume->size());
            return scroll->viewport()->rect().contains(shown);
        };
        EXPECT_TRUE(test::processUntil(inView));
        // Measured in the content's coordinates, which scrolling does not change. If the viewport
        // were 600 high and the button ended at 900, it could not be fully seen without scrolling
        // by at least 300. On a shorter page the check above would pass without any scrolling.
        EXPECT_GT(resume->mapTo(scroll->widget(), QPoint(0, resume->height())).y(), scroll->viewport()->height())
            << "the page is taller than the window: the row needed the scroll";
        EXPECT_TRUE(resume->isVisible() && resume->isEnabled());
        // The headline stays whole above it, and calls the user's pause no problem.
        auto* headline = child<QLabel>(page, "backupHeadline");
        EXPECT_EQ(headline->text(), "Backups are paused");
        // visibleRegion leaves out what parents clip, so equality means that scrolling to the row
        // did not push part of the headline out of view.
        EXPECT_EQ(headline->visibleRegion().boundingRect(), headline->rect()) << "the headline is cut";
        // Showing a page opens the explanation while it is unseen, and nothing here marks it seen,
        // so it is closed before the picture and the next size.
        model->setShowingHowBackupWorks(false);
        if (window == MainWindow::kDefaultSize) test::grabScreens(page, "backup-page-paused-plan");
    }
}

TEST_F(BackupPageTest, EveryGreyTextStaysReadableAfterTheDesktopSwitchesBetweenLightAndDark) {
    test::addLibraryItem(view.app.photos, "TILE-1", 1'673'308'800.0, photos::MediaType::image, 3'000);
    test::addLibraryItem(view.app.photos, "TILE-2", 1'673'395'200.0, photos::MediaType::video, 5'000);
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette before = QApplication::palette();
    QApplication::setPalette(test::lightPalette());
    auto model = view.nativeModel();
    model->setShowingHowBackupWorks(false);
    BackupPage page(*model, view.picker, formats);
    page.resize(1000, 900);
    page.show();
    refreshed(*model);
    ASSERT_TRUE(test::processUntil([&] { return child<QLabel>(page, "photosTotal")->text() == "1"; }));
    EXPECT_EQ(test::faintTexts(page), std::vector<std::string>{}) << "light, as opened";

    // The page stays open while the desktop changes its look, both ways.
    for (const auto& [look, palette] : {std::pair{"dark", test::darkPalette()}, std::pair{"light", test::lightPalette()}}) {
        SCOPED_TRACE(look);
        QApplication::setPalette(palette);
        test::drainEvents();
        // Reads the page as rendered after the switch, so a colour worked out once for the old
        // look can show up as too faint. Going on from dark to light covers the other direction.
        const std::vector<test::LabelContrast> texts = test::greyTextContrasts(page, page.grab().toImage());
        // Guards the check below: an empty list of faint texts would also come out if no text had
        // been found at all.
        EXPECT_GT(texts.size(), 5u) << "the page's texts were read";
        EXPECT_EQ(test::faintTexts(page), std::vector<std::string>{});
    }
    QApplication::setPalette(before);
}

TEST_F(BackupPageTest, WithoutAControllerThePageIsEmptyAndOffersNoNewBackup) {
    auto model = view.folderCopyModel();
    BackupPage page(*model, view.picker, formats);
    EXPECT_EQ(page.findChild<QPushButton*>("newBackupButton"), nullptr);
    EXPECT_EQ(page.findChild<QLabel*>("backupHeadline"), nullptr);
    // Both calls must return without doing anything. The picker's empty record shows that the
    // missing controller is noticed before the user is asked for a folder.
    page.openNewBackup();
    page.addDestination();
    EXPECT_EQ(page.newBackupSheet(), nullptr);
    EXPECT_TRUE(view.picker.asked.empty());
}

} // namespace
} // namespace pelorin::backup_page_tests
