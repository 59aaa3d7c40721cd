#include "App/Views/Components/Fmt.h"
#include "App/Views/Shell/TrayMenu.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "PelorinCore/Backup/BackupPlan.h"
#include "ViewTestSupport.h"

#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

using namespace pelorin;
using Slot = BackupPlan::Slot;
using Kind = TrayMenuModel::Entry::Kind;

namespace {

Slot slot(const char* id, int64_t planned, Slot::State state, std::optional<int64_t> backedUp = std::nullopt) {
    Slot s(id, id, BackupSelection::all(), planned);
    s.state = state;
    s.backedUpAssetCount = backedUp;
    return s;
}

BackupPlan plan(const UUID& library, const UUID& destination, double createdAt, std::vector<Slot> slots) {
    return BackupPlan("Everything", library, destination, BackupSelection::all(), std::move(slots), false, 0,
                      BackupOrder::oldestFirst, Date(createdAt), test::systemIdentifiers());
}

std::vector<QString> texts(const QMenu& menu) {
    std::vector<QString> result;
    for (const QAction* action : menu.actions()) result.push_back(action->isSeparator() ? QStringLiteral("--") : action->text());
    return result;
}

TEST(TrayMenuCountsTest, TheNewestPlanCountsItsBackedUpAndAlreadyStoredItems) {
    const UUID library = UUID::newFrom(test::systemIdentifiers());
    const UUID drive = UUID::newFrom(test::systemIdentifiers());
    const struct {
        const char* name;
        std::vector<BackupPlan> plans;
        TrayMenuModel::Counts counts;
    } cases[] = {
        {"no plans", {}, {0, 0}},
        {"fresh plan", {plan(library, drive, 10, {slot("2023", 5, Slot::State::pending)})}, {0, 5}},
        {"mixed slots",
         {plan(library, drive, 10,
               {slot("2021", 5, Slot::State::complete, 5), slot("2022", 3, Slot::State::alreadyStored),
                slot("2023", 4, Slot::State::running, 1), slot("2024", 0, Slot::State::empty),
                slot("undated", 2, Slot::State::failed)})},
         {9, 14}},
        // Items the library gained since planning are backed up too.
        {"more than planned", {plan(library, drive, 10, {slot("2023", 2, Slot::State::complete, 3)})}, {3, 2}},
        {"newest first",
         {plan(library, drive, 20, {slot("2024", 7, Slot::State::pending)}),
          plan(library, drive, 10, {slot("2023", 5, Slot::State::complete, 5)})},
         {0, 7}},
    };
    for (const auto& c : cases) EXPECT_EQ(TrayMenuModel::planCounts(c.plans), c.counts) << c.name;
}

class TrayMenuTest : public ::testing::Test {
protected:
    test::ViewApp views;
};

TEST_F(TrayMenuTest, FolderCopyModeShowsTheEnginesCountsAndTheServerLine) {
    auto model = views.folderCopyModel();
    TrayMenuModel tray(*model);
    QSignalSpy changed(&tray, &TrayMenuModel::changed);

    const std::vector<TrayMenuModel::Entry> expected{
        {Kind::text, QStringLiteral("0 of 0 backed up"), {}},
        {Kind::text, QStringLiteral("Phone access off"), {}},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Back Up Now"), TrayMenuModel::Action::backUpNow},
        {Kind::action, QStringLiteral("Pause"), TrayMenuModel::Action::pause},
        {Kind::divider, {}, {}},
        {Kind::action, QStringLiteral("Open Pelorin Photos"), TrayMenuModel::Action::openWindow},
        {Kind::action, QStringLiteral("Quit"), TrayMenuModel::Action::quit},
    };
    EXPECT_EQ(tray.entries(), expected);

    ExportEngine::Status status;
    status.progress = {.total = 12'345, .verified = 1'200};
    model->setExportStatus(status);
    model->setServerRunning(true);
    EXPECT_EQ(changed.count(), 2);
    const auto entries = tray.entries();
    EXPECT_EQ(entries[0].text, QStringLiteral("%1 of %2 backed up").arg(Fmt::count(1'200), Fmt::count(12'345)));
    EXPECT_EQ(entries[1].text, QStringLiteral("Serving to phones"));
}

TEST_F(TrayMenuTest, NativeModeCountsFromTheHubsNewestPlan) {
    auto model = views.nativeModel();
    TrayMenuModel tray(*model);
    EXPECT_EQ(tray.entries()[0].text, QStringLiteral("0 of 0 backed up"));

    StorageHub& hub = model->storage()->hub();
    hub.catalog().saveBackupPlan(plan(hub.sourceLibraryID(), model->storage()->statuses()[0].location.root.identity.destinationID, 10,
                                      {slot("2022", 3, Slot::State::complete, 3),
                                       slot("2023", 4, Slot::State::pending)}));
    // The folder-copy engine's figures play no part in this mode.
    ExportEngine::Status status;
    status.progress = {.total = 99, .verified = 98};
    model->setExportStatus(status);

    QSignalSpy changed(&tray, &TrayMenuModel::changed);
    model->storage()->refresh();
    ASSERT_TRUE(test::processUntil([&] { return !model->storage()->plans().empty(); }));
    EXPECT_GE(changed.count(), 1);
    EXPECT_EQ(tray.entries()[0].text, QStringLiteral("3 of 7 backed up"));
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
                                    QStringLiteral("--"), QStringLiteral("Open Pelorin Photos"),
                                    QStringLiteral("Quit")}));
    for (const QAction* action : menu.menu().actions()) EXPECT_TRUE(action->isEnabled()) << action->text().toStdString();

    const auto action = [&](const char* text) {
        for (QAction* a : menu.menu().actions()) {
            if (a->text() == QLatin1String(text)) return a;
        }
        ADD_FAILURE() << text;
        return static_cast<QAction*>(nullptr);
    };
    test::FakeExportEngine& engine = *views.app.made.engines.back();
    const int starts = engine.startCalls;
    action("Back Up Now")->trigger();
    EXPECT_TRUE(test::processUntil([&] { return engine.startCalls == starts + 1; }));
    action("Pause")->trigger();
    EXPECT_TRUE(test::processUntil([&] { return engine.pauseCalls == 1; }));

    EXPECT_FALSE(window.isVisible());
    action("Open Pelorin Photos")->trigger();
    EXPECT_TRUE(window.isVisible());
    QSignalSpy quit(&trayModel, &TrayMenuModel::quitRequested);
    EXPECT_EQ(action("Quit")->shortcut(), QKeySequence(QKeySequence::Quit));
    action("Quit")->trigger();
    EXPECT_EQ(quit.count(), 1);

    // The menu follows the model.
    model->setServerRunning(true);
    EXPECT_EQ(texts(menu.menu())[1], QStringLiteral("Serving to phones"));
}

} // namespace
