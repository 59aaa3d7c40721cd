/*
 * Checks the program's menu at two levels: the entries TrayMenuModel derives from the app model,
 * and the actions TrayMenu builds from those entries, shown in the tray or in a window's menu bar.
 * Each test first gets an app model from the fixture, in folder-copy or native storage mode, then
 * puts a TrayMenuModel on it and, where widgets matter, a TrayMenu on that. State is changed
 * through the app model and read back through the menu, while triggered actions travel the other
 * way, to the engine or out as quitRequested. Work that finishes through the event loop is awaited
 * with processUntil before its result is checked.
 */
#include "App/Views/Components/Fmt.h"
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/TrayMenu.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "PelorinCore/Foundation/Calendar.h"
#include "PelorinCatalog/Hub/StorageHub.h"
#include "ViewTestSupport.h"

#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <QMenu>
#include <QMenuBar>

using namespace pelorin;
using Kind = TrayMenuModel::Entry::Kind;

namespace {

// Separators become "--", so one comparison covers the wording, the order and the grouping of a
// menu.
std::vector<QString> texts(const QMenu& menu) {
    std::vector<QString> result;
    for (const QAction* action : menu.actions()) result.push_back(action->isSeparator() ? QStringLiteral("--") : action->text());
    return result;
}

class TrayMenuTest : public ::testing::Test {
protected:
    test::ViewApp views;
};

TEST_F(TrayMenuTest, FolderCopyModeShowsTheEnginesCountsAndTheServerLine) {
    auto model = views.folderCopyModel();
    TrayMenuModel tray(*model);
    // The spy has to exist before the setters below run, or their signals would go uncounted.
    QSignalSpy changed(&tray, &TrayMenuModel::changed);

    const std::vector<TrayMenuModel::Entry> expected{
        {Kind::text, QStringLiteral("0 of 0 backed up"), {}},
        {Kind::text, QStringLiteral("Phone access off"), {}},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Back Up Now"), TrayMenuModel::Action::backUpNow},
        {Kind::action, QStringLiteral("Pause"), TrayMenuModel::Action::pause, /*enabled=*/false},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Open Pelorin Photos"), TrayMenuModel::Action::openWindow},
        {Kind::action, QStringLiteral("Quit"), TrayMenuModel::Action::quit},
    };
    EXPECT_EQ(tray.entries(), expected);

    ExportEngine::Status status;
    // The line reads verified first, then total. The expected text is built with Fmt::count too,
    // so the test does not fix how thousands are grouped.
    status.progress = {.total = 12'345, .verified = 1'200};
    model->setExportStatus(status);
    model->setServerRunning(true);
    // One signal for the status and one for the server. No events are processed in between, so
    // both must be emitted within the setters themselves.
    EXPECT_EQ(changed.count(), 2);
    const auto entries = tray.entries();
    EXPECT_EQ(entries[0].text, QStringLiteral("%1 of %2 backed up").arg(Fmt::count(1'200), Fmt::count(12'345)));
    EXPECT_EQ(entries[1].text, QStringLiteral("Serving to phones"));
}

TEST_F(TrayMenuTest, NativeModeCountsTheWholeLibraryAgainstItsVerifiedCopies) {
    // Five photos, one a month from January 2023, and one without a date.
    for (int i = 0; i < 6; ++i) {
        // The dates step by 31 days from 10 January 2023: 10 February, 13 March, 13 April and 14
        // May. The item with i = 5 gets no date. Sizes run from 1,000 to 1,005 bytes.
        test::addLibraryItem(views.app.photos, "TRAY-" + std::to_string(i),
                             i < 5 ? std::optional<double>(1'673'308'800.0 + i * 31.0 * 86'400) : std::nullopt,
                             photos::MediaType::image, 1'000 + i);
    }
    auto model = views.nativeModel();
    NativeStorageController& storage = *model->storage();
    TrayMenuModel tray(*model);
    // The totals are an optional that is filled in later; the checks below dereference it, so they
    // must wait.
    ASSERT_TRUE(test::processUntil([&] { return model->libraryTotals().has_value(); }));
    EXPECT_EQ(tray.entries()[0].text, QStringLiteral("0 of 6 backed up"));
    EXPECT_EQ(model->libraryTotals()->photos, 6);
    // Six times 1,000 plus 0 + 1 + 2 + 3 + 4 + 5, which is 6,015 bytes.
    EXPECT_EQ(model->libraryTotals()->bytes, 6 * 1'000 + 15);

    // A plan of the first three months only; the folder-copy engine's
    // figures play no part in this mode.
    ExportEngine::Status status;
    // Figures unlike the library's own: had they leaked into the tray, its line could not end at 3
    // of 6.
    status.progress = {.total = 99, .verified = 98};
    model->setExportStatus(status);
    StorageHub& hub = storage.hub();
    const Calendar utc = Calendar::gregorianUTC();
    // The range ends 62 days after the first photo, on the day of the third one (offsets 0, 31 and
    // 62). The fourth, at 93 days, falls outside, and the undated one is not copied either, which
    // gives the 3 expected below.
    const BackupPreflight preflight = hub.preflight(
        storage.statuses()[0].id(),
        BackupSelection::days(Date(1'673'308'800.0), Date(1'673'308'800.0 + 62 * 86'400.0), utc, false),
        storage.source(), 0, utc, "en_US", {});
    const BackupPlan plan = hub.createPlan(preflight, "Winter", false, BackupOrder::oldestFirst, false,
                                           storage.services().wallClock);
    storage.start(plan.id());
    ASSERT_TRUE(test::processUntil([&] { return storage.progress().phase.kind == BackupProgress::Phase::Kind::complete; }));
    // A second wait, because the tray's count may follow the end of the run rather than coincide
    // with it.
    ASSERT_TRUE(test::processUntil([&] { return tray.entries()[0].text == QStringLiteral("3 of 6 backed up"); }))
        << tray.entries()[0].text.toStdString();
}

TEST_F(TrayMenuTest, ActionsReachTheModelAndTheWindowMenuWhereThereIsNoTray) {
    auto model = views.folderCopyModel();
    TrayMenuModel trayModel(*model);
    QMainWindow window;
    TrayMenu menu(trayModel, window, /*useTray=*/false);
    EXPECT_EQ(menu.trayIcon(), nullptr);
    ASSERT_TRUE(window.menuBar()->actions().contains(menu.menu().menuAction()));
    EXPECT_EQ(menu.menu().title(), QStringLiteral("Pelorin Photos"));
    EXPECT_EQ(texts(menu.menu()),
              (std::vector<QString>{QStringLiteral("0 of 0 backed up"), QStringLiteral("Phone access off"),
                                    QStringLiteral("--"), QStringLiteral("Back Up Now"), QStringLiteral("Pause"),
                                    QStringLiteral("--"), QStringLiteral("Quit")}))
        << "the window's own menu does not offer to open the window";
    // Searches the menu anew on each call, so no action pointer is kept across a change of the
    // model. The cast on the last return gives both returns the type QAction*, which the deduced
    // return type requires.
    const auto action = [&](const char* text) {
        for (QAction* a : menu.menu().actions()) {
            if (a->text() == QLatin1String(text)) return a;
        }
        ADD_FAILURE() << text;
        return static_cast<QAction*>(nullptr);
    };
    test::FakeExportEngine& engine = *views.app.made.engines.back();
    // Starts are compared with this baseline, so any made while the model was set up do not count.
    const int starts = engine.startCalls;
    action("Back Up Now")->trigger();
    EXPECT_TRUE(test::processUntil([&] { return engine.startCalls == starts + 1; }));
    // Nothing runs: there is nothing to pause.
    EXPECT_FALSE(action("Pause")->isEnabled());
    for (const char* enabled : {"Back Up Now", "Quit"}) {
        EXPECT_TRUE(action(enabled)->isEnabled()) << enabled;
    }
    // The phase is handed to the model directly; a downloading engine is what turns Pause on.
    ExportEngine::Status running;
    running.phase = ExportEngine::Status::Phase::downloading;
    model->setExportStatus(running);
    ASSERT_TRUE(action("Pause")->isEnabled());
    action("Pause")->trigger();
    EXPECT_TRUE(test::processUntil([&] { return engine.pauseCalls == 1; }));

    QSignalSpy quit(&trayModel, &TrayMenuModel::quitRequested);
    EXPECT_EQ(action("Quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    action("Quit")->trigger();
    EXPECT_EQ(quit.count(), 1);

    // The menu follows the model.
    model->setServerRunning(true);
    EXPECT_EQ(texts(menu.menu())[1], QStringLiteral("Serving to phones"));
}

TEST_F(TrayMenuTest, WithoutATrayTheProgramsMenuComesBeforeHelpInTheMenuBar) {
    auto model = views.folderCopyModel();
    TrayMenuModel trayModel(*model);
    MainWindow window(*model, views.services);
    // Built after the window, yet its title must stand first in the bar, not behind Help.
    TrayMenu menu(trayModel, window, /*useTray=*/false);
    QStringList titles;
    for (const QAction* action : window.menuBar()->actions()) titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Pelorin Photos", "&Help"}));
}

TEST_F(TrayMenuTest, BackUpNowWaitsForTheFirstDrive) {
    auto model = views.app.launch();
    ASSERT_NE(model->storage(), nullptr);
    model->setPhotosAuthorized(true);
    // Until the statuses are known, an empty list could just mean they have not been read yet.
    ASSERT_TRUE(test::processUntil([&] { return model->storage()->statusesKnown(); }));
    ASSERT_TRUE(model->storage()->statuses().empty());
    TrayMenuModel trayModel(*model);
    QMainWindow window;
    TrayMenu menu(trayModel, window, /*useTray=*/false);
    const auto backUpNow = [&] {
        for (QAction* action : menu.menu().actions())
            if (action->text() == QStringLiteral("Back Up Now")) return action;
        ADD_FAILURE() << "no Back Up Now";
        return static_cast<QAction*>(nullptr);
    };
    EXPECT_FALSE(backUpNow()->isEnabled()) << "there is nothing to back up onto";

    model->addFirstDestination(views.app.drive);
    EXPECT_TRUE(test::processUntil([&] { return backUpNow()->isEnabled(); }));
}

TEST_F(TrayMenuTest, InTrayModeTheQuitShortcutWorksInTheWindow) {
    auto model = views.folderCopyModel();
    TrayMenuModel trayModel(*model);
    QMainWindow window;
    TrayMenu menu(trayModel, window, /*useTray=*/true);
    window.show();
    window.activateWindow();
    // Qt matches a window's shortcuts only while that window is active, so the key press must wait
    // for this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QSignalSpy quit(&trayModel, &TrayMenuModel::quitRequested);
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quit.count(), 1);
}

TEST_F(TrayMenuTest, PauseIsOfferedOnlyWhileABackupRuns) {
    auto model = views.nativeModel();
    TrayMenuModel tray(*model);
    const auto pauseEnabled = [&] {
        for (const auto& entry : tray.entries()) {
            if (entry.action == TrayMenuModel::Action::pause) return entry.enabled;
        }
        ADD_FAILURE() << "no Pause";
        // The callers expect false, so a missing entry fails their check as well.
        return true;
    };
    EXPECT_FALSE(pauseEnabled());
    // Folder-copy figures play no part in this mode.
    ExportEngine::Status status;
    // The same phase enables Pause in folder-copy mode; here it must change nothing.
    status.phase = ExportEngine::Status::Phase::downloading;
    model->setExportStatus(status);
    EXPECT_FALSE(pauseEnabled());
}

} // namespace
