/*
 * Drives the root view with real mouse clicks and model changes, and checks that the sidebar, the
 * detail screen and the explanation dialog agree with the model. A test makes a model in native or
 * folder-copy mode, shows the view on it, then either clicks a row and reads the model's section
 * or sets the section and reads the screen. Replaced screens and closed dialogs go away only when
 * events are handled, so tests process events or flush deferred deletes before they check for
 * that. Further tests cover the gate that onboarding puts before everything else, and when the
 * explanation counts as seen.
 */
#include "App/Views/Backup/Dashboard/BackupDashboardView.h"
#include "App/Views/Backup/Page/BackupPage.h"
#include "App/Views/Backup/Page/HowBackupWorksView.h"
#include "App/Views/Components/PlaceholderScreen.h"
#include "App/Views/Onboarding/OnboardingView.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Phone/PhoneView.h"
#include "FaultInjectingFileSystem.h"
#include "ChildWidgets.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

using namespace pelorin;
using Section = AppModel::Section;

namespace {

/// The sidebar as text: group headers in brackets, rows indented below.
std::vector<std::string> sidebarLines(const QTreeWidget& sidebar) {
    std::vector<std::string> lines;
    for (int i = 0; i < sidebar.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* top = sidebar.topLevelItem(i);
        // A top-level item without children that carries section data is a row of its own, like
        // "Settings" at the end of the list. Without the data check, an empty group would be
        // listed as a row instead of in brackets.
        if (top->childCount() == 0 && top->data(0, Qt::UserRole).isValid()) {
            lines.push_back(top->text(0).toStdString());
            continue;
        }
        lines.push_back("[" + top->text(0).toStdString() + "]");
        for (int j = 0; j < top->childCount(); ++j) lines.push_back("  " + top->child(j)->text(0).toStdString());
    }
    return lines;
}

// Finds the row by its title and its section data. The data check matters for "Backup" and
// "Library", where a group header has the same text as a row below it and comes first in the walk.
// The iterator takes a non-const tree, hence the cast. Gives nullptr when no row matches, which
// click() reports as a failure.
QTreeWidgetItem* rowOf(const QTreeWidget& sidebar, const QString& title) {
    for (QTreeWidgetItemIterator it(const_cast<QTreeWidget*>(&sidebar)); *it; ++it) {
        if ((*it)->text(0) == title && (*it)->data(0, Qt::UserRole).isValid()) return *it;
    }
    return nullptr;
}

void click(QTreeWidget& sidebar, QTreeWidgetItem* item) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_NE(item, nullptr);
    // The item's rectangle is in viewport coordinates, so a row scrolled out of sight would give a
    // point outside the viewport and the click would miss it.
    sidebar.scrollToItem(item);
    QTest::mouseClick(sidebar.viewport(), Qt::LeftButton, {}, sidebar.visualItemRect(item).center());
}

// The format is that of sidebarLines(): brackets for a group, two spaces before a row in it. The
// order counts, since the cleanup test inserts its own row by position.
const std::vector<std::string> kSidebarWithoutCleanup{
    "[Backup]", "  Backup", "[Library]", "  Library", "  Events", "  Places", "  People", "  Search",
    "  AI Connections", "[Tidy]", "  Duplicates", "[Devices]", "  Phone", "Settings"};

class RootViewTest : public ::testing::Test {
protected:
    /// The view in a window of the main window's default size.
    std::unique_ptr<RootView> show(AppModel& model) {
        auto view = std::make_unique<RootView>(model, views.services);
        view->resize(1180, 800);
        view->show();
        // Delivers the events posted by resizing and showing, so that the layout is settled before
        // a test clicks at positions taken from it.
        QApplication::processEvents();
        return view;
    }

    test::ViewApp views;
};

TEST_F(RootViewTest, OnlyTheOnboardingShowsUntilTheFirstRunIsComplete) {
    // No hub, no folder and no photo access yet: not onboarded, whatever
    // section is stored.
    views.app.photos.edit([](auto& state) { state.status = photos::AuthorizationStatus::denied; });
    // A plain file is put where the hub's folder would be, so no folder can be made at that path.
    // It has to be there before the launch.
    std::filesystem::create_directories(views.app.appFolder);
    std::ofstream(views.app.appFolder / "Library Hub") << "not a folder";
    auto model = views.app.launch();
    model->setSection(Section::settings);
    auto view = show(*model);

    EXPECT_TRUE(view->showsOnboarding());
    QWidget* onboarding = view->findChild<OnboardingView*>();
    ASSERT_NE(onboarding, nullptr);
    EXPECT_TRUE(onboarding->isVisible());
    EXPECT_FALSE(view->sidebar().isVisible());
    EXPECT_EQ(view->detailScreen(), nullptr);
    // Nor does the explanation open over it.
    model->setShowingHowBackupWorks(true);
    EXPECT_EQ(view->howBackupWorksDialog(), nullptr);
    test::grabScreens(*view, QStringLiteral("onboarding-gate"));

    // The library and the photo access arrive one at a time, to show that the first alone does not
    // lift the gate.
    model->openLibrary(views.app.home / "Photo Copy");
    EXPECT_TRUE(view->showsOnboarding()) << "photo access is still missing";
    model->setPhotosAuthorized(true);
    EXPECT_FALSE(view->showsOnboarding());
    EXPECT_TRUE(view->sidebar().isVisible());
    ASSERT_NE(view->detailScreen(), nullptr);
    // The section set while onboarding was showing was kept, and it decides the first screen.
    EXPECT_TRUE(test::isView(view->detailScreen(), "SettingsView"));
}

TEST_F(RootViewTest, TheSidebarHasFiveFixedGroupsAndTheTitle) {
    auto model = views.folderCopyModel();
    auto view = show(*model);
    EXPECT_EQ(sidebarLines(view->sidebar()), kSidebarWithoutCleanup);
    EXPECT_EQ(view->findChild<QLabel*>(QStringLiteral("sidebarTitle"))->text(), QStringLiteral("Pelorin Photos"));
    EXPECT_FALSE(view->sidebar().itemsExpandable()) << "the groups cannot be folded";
    for (int i = 0; i < view->sidebar().topLevelItemCount(); ++i) {
        const QTreeWidgetItem* group = view->sidebar().topLevelItem(i);
        // "Settings" stands at the top level without children, so it has nothing to expand.
        if (group->childCount() > 0) {
            EXPECT_TRUE(group->isExpanded());
        }
    }

    const QWidget* column = view->findChild<QWidget*>(QStringLiteral("sidebarColumn"));
    EXPECT_EQ(column->minimumWidth(), 190);
    EXPECT_EQ(column->maximumWidth(), 260);
    EXPECT_EQ(column->width(), 220);
}

TEST_F(RootViewTest, AnAvailableCleanupAddsItsRowAfterBackup) {
    // The settings are written before the model is made, so that it starts with the cleanup turned
    // on.
    std::filesystem::create_directories(views.app.settingsFile.parent_path());
    std::ofstream(views.app.settingsFile) << R"({"enableICloudCleanup": true})";
    auto model = views.nativeModel();
    ASSERT_NE(model->cleanup(), nullptr);
    ASSERT_TRUE(model->cleanup()->isAvailable());
    auto view = show(*model);

    std::vector<std::string> expected = kSidebarWithoutCleanup;
    // Position 2 is just behind "[Backup]" and "  Backup", so the new row becomes the last one of
    // the first group, ahead of "[Library]".
    expected.insert(expected.begin() + 2, "  Free Up iCloud Space");
    EXPECT_EQ(sidebarLines(view->sidebar()), expected);
    click(view->sidebar(), rowOf(view->sidebar(), QStringLiteral("Free Up iCloud Space")));
    EXPECT_EQ(model->section(), Section::cleanup);
    EXPECT_TRUE(test::isView(view->detailScreen(), "ICloudCleanupView"));
}

// One row of the sidebar with the class name of the screen it opens in each of the two modes.
struct Route {
    Section section;
    const char* native;
    const char* folderCopy;
};

// The modes differ only in the backup screen. Cleanup is left out because its row is not in the
// sidebar by default, and the loop that uses this table needs a row to click for each entry.
const Route kRoutes[] = {
    {Section::backup, "StorageBackupView", "BackupDashboardView"},
    {Section::library, "LibraryView", "LibraryView"},
    {Section::events, "EventsView", "EventsView"},
    {Section::places, "PlacesView", "PlacesView"},
    {Section::people, "PeopleView", "PeopleView"},
    {Section::search, "SearchView", "SearchView"},
    {Section::ai, "AIStudioView", "AIStudioView"},
    {Section::duplicates, "DuplicatesView", "DuplicatesView"},
    {Section::phone, "PhoneView", "PhoneView"},
    {Section::settings, "SettingsView", "SettingsView"},
};

/// Clicks through every row and checks the screen it opens; each switch
/// makes a new screen.
void openEverySection(RootView& view, AppModel& model, bool native) {
    const QString mode = native ? QStringLiteral("native") : QStringLiteral("folder-copy");
    // Start elsewhere, so the click on Backup is a switch as well.
    model.setSection(Section::settings);
    for (const Route& route : kRoutes) {
        SCOPED_TRACE(AppModel::sectionId(route.section).toStdString());
        // A QPointer turns null when its widget is deleted, which is how the check below can tell
        // that the old screen is really gone and not just hidden.
        QPointer<QWidget> before = view.detailScreen();
        click(view.sidebar(), rowOf(view.sidebar(), AppModel::sectionTitle(route.section)));
        EXPECT_EQ(model.section(), route.section);
        ASSERT_NE(view.detailScreen(), nullptr);
        EXPECT_TRUE(test::isView(view.detailScreen(), native ? route.native : route.folderCopy))
            << view.detailScreen()->metaObject()->className();
        EXPECT_TRUE(view.detailScreen()->isVisible());
        // A widget given to deleteLater() lives until its deferred delete event is handled.
        // Nothing here returns to an event loop that would do so, so the events are sent by hand.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(before.isNull()) << "the previous screen is gone";
        const auto selected = view.sidebar().selectedItems();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected.first()->text(0), AppModel::sectionTitle(route.section));
        // The backup screen must be the real page of the current mode and not that of the other.
        // Other sections may still open a placeholder, whose message must then name the section.
        if (route.section == Section::backup) {
            // Both modes show their real page.
            EXPECT_EQ(qobject_cast<BackupPage*>(view.detailScreen()) != nullptr, native);
            EXPECT_EQ(qobject_cast<BackupDashboardView*>(view.detailScreen()) != nullptr, !native);
        } else if (route.section == Section::phone) {
            EXPECT_NE(qobject_cast<PhoneView*>(view.detailScreen()), nullptr);
        } else if (qobject_cast<PlaceholderScreen*>(view.detailScreen())) {
            // A screen this version does not have yet says so.
            const auto* message = view.detailScreen()->findChild<QLabel*>(QStringLiteral("placeholderMessage"));
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->text(), PlaceholderScreen::message(AppModel::sectionTitle(route.section)));
        }
        test::grabScreens(view, mode + QLatin1Char('-') + AppModel::sectionId(route.section));
    }
}

TEST_F(RootViewTest, EverySectionOpensItsScreenInNativeMode) {
    auto model = views.nativeModel();
    auto view = show(*model);
    openEverySection(*view, *model, true);
}

TEST_F(RootViewTest, EverySectionOpensItsScreenInFolderCopyMode) {
    auto model = views.folderCopyModel();
    auto view = show(*model);
    openEverySection(*view, *model, false);
}

TEST_F(RootViewTest, EmptySpaceAndGroupHeadersLeaveTheSelectionAlone) {
    auto model = views.folderCopyModel();
    auto view = show(*model);
    click(view->sidebar(), rowOf(view->sidebar(), QStringLiteral("Events")));
    QPointer<QWidget> screen = view->detailScreen();
    // Made after the click that opens Events, so that this switch is not counted and the expected
    // count is 0.
    QSignalSpy sectionChanged(model.get(), &AppModel::sectionChanged);

    const QRect viewport = view->sidebar().viewport()->rect();
    // Four pixels above the bottom edge, which in a window 800 high lies below the last row.
    QTest::mouseClick(view->sidebar().viewport(), Qt::LeftButton, {}, QPoint(viewport.center().x(), viewport.bottom() - 4));
    click(view->sidebar(), view->sidebar().topLevelItem(1)); // the "Library" header
    // The selected row once more: no change either.
    click(view->sidebar(), rowOf(view->sidebar(), QStringLiteral("Events")));

    EXPECT_EQ(sectionChanged.count(), 0);
    EXPECT_EQ(model->section(), Section::events);
    // The same pointer means the same widget: a rebuilt screen would also show Events, so the
    // section alone would not reveal it.
    EXPECT_EQ(view->detailScreen(), screen.data()) << "the screen was not made again";
    ASSERT_EQ(view->sidebar().selectedItems().size(), 1);
    EXPECT_EQ(view->sidebar().selectedItems().first()->text(0), QStringLiteral("Events"));
}

TEST_F(RootViewTest, TheSidebarFollowsTheModelAndAnUnavailableCleanupShowsTheBackupPage) {
    const struct {
        bool native;
        const char* backupPage;
    } modes[] = {{true, "StorageBackupView"}, {false, "BackupDashboardView"}};
    for (const auto& mode : modes) {
        // Each mode gets an app of its own in place of the fixture's, so the section and settings
        // of the first pass do not carry over into the second.
        test::ViewApp app;
        auto model = mode.native ? app.nativeModel() : app.folderCopyModel();
        RootView view(*model, app.services);
        view.show();

        model->setSection(Section::people);
        ASSERT_EQ(view.sidebar().selectedItems().size(), 1);
        EXPECT_EQ(view.sidebar().selectedItems().first()->text(0), QStringLiteral("People"));
        EXPECT_TRUE(test::isView(view.detailScreen(), "PeopleView"));

        // Neither model has the cleanup turned on, so the section has no row. The view falls back
        // to the mode's backup page, and the selection is cleared instead of staying on People.
        model->setSection(Section::cleanup);
        EXPECT_TRUE(test::isView(view.detailScreen(), mode.backupPage));
        EXPECT_EQ(qobject_cast<BackupPage*>(view.detailScreen()) != nullptr, mode.native);
        EXPECT_TRUE(view.sidebar().selectedItems().isEmpty()) << "no row matches";
    }
}

TEST_F(RootViewTest, HowBackupWorksOpensModallyWithTheFloorAndClosingClearsTheFlag) {
    auto model = views.folderCopyModel();
    auto view = show(*model);
    model->setShowingHowBackupWorks(true);
    HowBackupWorksView* dialog = view->howBackupWorksDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(view->explanationValues(), (RootView::ExplanationValues{30, false})) << "no storage controller";
    test::grabScreens(*dialog, QStringLiteral("how-backup-works"));

    // Asking again while it shows leaves it shown.
    model->setShowingHowBackupWorks(true);
    // The same dialog is expected, not a second one in its place.
    EXPECT_EQ(view->howBackupWorksDialog(), dialog);

    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    // The flag is cleared during the click itself, while the dialog is only expected to be gone
    // after events have been processed.
    EXPECT_FALSE(model->showingHowBackupWorks());
    QApplication::processEvents();
    EXPECT_EQ(view->howBackupWorksDialog(), nullptr);
}

TEST_F(RootViewTest, HowBackupWorksShowsTheStorageFloorAndFollowsIt) {
    auto model = views.nativeModel();
    auto view = show(*model);
    // Set before the dialog opens, to check the value it starts with; the later change to 60
    // checks that an open dialog follows.
    model->storage()->setMacFloorGB(45);
    model->setShowingHowBackupWorks(true);
    ASSERT_NE(view->howBackupWorksDialog(), nullptr);
    EXPECT_EQ(view->explanationValues().floorGB, 45);

    model->storage()->setMacFloorGB(60);
    // The dialog is asked for afresh instead of being kept from before the change. The test
    // requires that one is showing, not that it is the same object.
    ASSERT_NE(view->howBackupWorksDialog(), nullptr);
    EXPECT_EQ(view->explanationValues().floorGB, 60);
    EXPECT_TRUE(model->showingHowBackupWorks()) << "a new floor is not a close";

    // Closed from the model's side.
    model->setShowingHowBackupWorks(false);
    QApplication::processEvents();
    EXPECT_EQ(view->howBackupWorksDialog(), nullptr);
}

TEST_F(RootViewTest, TheFirstVisitToTheBackupPageExplainsHowBackupWorksOnce) {
    auto model = views.nativeModel();
    // Starting on another section makes the click on Backup the first visit; otherwise the dialog
    // could open as soon as the view is shown.
    model->setSection(Section::settings);
    auto view = show(*model);
    ASSERT_EQ(view->howBackupWorksDialog(), nullptr);

    click(view->sidebar(), rowOf(view->sidebar(), QStringLiteral("Backup")));
    ASSERT_NE(qobject_cast<BackupPage*>(view->detailScreen()), nullptr);
    HowBackupWorksView* dialog = view->howBackupWorksDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    EXPECT_FALSE(model->showingHowBackupWorks());
    QApplication::processEvents();

    // Back to the page: it has been seen.
    model->setSection(Section::settings);
    // Going to Settings and back makes this a second visit. Setting Backup while already there
    // would be no switch and would prove nothing.
    model->setSection(Section::backup);
    ASSERT_NE(qobject_cast<BackupPage*>(view->detailScreen()), nullptr);
    EXPECT_EQ(view->howBackupWorksDialog(), nullptr);
    EXPECT_FALSE(model->showingHowBackupWorks());
}

TEST_F(RootViewTest, ManagingLocalAIPacksInSettingsOpensTheAISectionAndTheSettingsGoAfterTheClick) {
    auto model = views.folderCopyModel();
    model->setSection(Section::settings);
    auto view = show(*model);
    // Kept as a QPointer because the click below replaces this screen while its own button is
    // still handling the click. It may therefore be deleted only later, when the deferred deletes
    // are flushed.
    QPointer<QWidget> settings = view->detailScreen();
    ASSERT_TRUE(test::isView(settings, "SettingsView"));
    // The click that switches sections comes from the screen being replaced.
    QTest::mouseClick(test::child<QPushButton>(*settings, "manageAIPacksButton"), Qt::LeftButton);
    EXPECT_EQ(model->section(), Section::ai);
    EXPECT_TRUE(test::isView(view->detailScreen(), "AIStudioView"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(settings.isNull());
}

TEST_F(RootViewTest, HowBackupWorksCountsAsSeenOnlyOnceItWasShown) {
    auto model = views.nativeModel();
    // Reads the stored setting anew on each call. A setting that was never written counts as not
    // seen.
    const auto seen = [&] {
        return model->settings().boolean(SettingKeys::hasSeenHowBackupWorks).value_or(false);
    };
    {
        // A Backup page shown outside the window (as before onboarding
        // ends) asks for the explanation, but nobody showed it.
        BackupPage page(*model, views.picker, LocaleFormats::user());
        page.show();
        QApplication::processEvents();
        EXPECT_TRUE(model->showingHowBackupWorks());
        EXPECT_FALSE(seen());
    }
    // The page outside the window left its request standing. It is withdrawn here, so that the
    // dialog below opens because of the new visit and not because of the old request.
    model->setShowingHowBackupWorks(false);
    model->setSection(Section::backup);
    auto view = show(*model);
    HowBackupWorksView* dialog = view->howBackupWorksDialog();
    ASSERT_NE(dialog, nullptr) << "still unseen, so it opens on the next visit";
    EXPECT_FALSE(seen()) << "on screen, but not yet read through";
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    // Dismissing the dialog is what marks it as seen; being asked for and being on screen were
    // both not enough.
    EXPECT_TRUE(seen());
}

TEST_F(RootViewTest, AnUnwritableSettingsFolderDoesNotEndTheFirstVisitToTheBackupPage) {
    test::FaultInjectingFileSystem files(test::systemFiles());
    // Set before the model is made, so that the model's file calls go through the wrapper that can
    // make them fail.
    views.app.files = &files;
    auto model = views.nativeModel();
    model->setSection(Section::settings);
    // The window is already up before the failures are set, so launching and the first screen are
    // not affected by them, only what the visit to the Backup page writes.
    auto view = show(*model);
    // The next files made fail, as on a full settings folder.
    for (int nth = 1; nth <= 100; ++nth) files.failCall(test::FaultInjectingFileSystem::Call::create, nth, ENOSPC);

    click(view->sidebar(), rowOf(view->sidebar(), QStringLiteral("Backup")));
    ASSERT_NE(qobject_cast<BackupPage*>(view->detailScreen()), nullptr);
    HowBackupWorksView* dialog = view->howBackupWorksDialog();
    ASSERT_NE(dialog, nullptr);
    QTest::mouseClick(dialog->doneButton(), Qt::LeftButton);
    // The value comes from the running model's settings, so it shows that this session will not
    // explain again; it says nothing about the file on disk.
    EXPECT_TRUE(model->settings().boolean(SettingKeys::hasSeenHowBackupWorks).value_or(false))
        << "kept in the store's memory, as every settings write that fails";
}

} // namespace
