/*
 * Builds main windows and start-up tasks from launch arguments and checks what comes of them. Each
 * window test makes a model through the fixture, which puts the program's name ahead of the given
 * arguments, and hands it to a window together with the fixture's services. The window is checked
 * for its title, sizes, help menu, chosen content and the signal it sends when shown. The start-up
 * task is tested without a window: a counting callback takes the smoke test's place, and the
 * model's photo authorization tells whether it was read.
 */
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/RootView.h"
#include "App/Views/Shell/StartupTask.h"
#include "ScreenGrab.h"
#include "ViewTestSupport.h"

#include <QApplication>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>

using namespace pelorin;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    /// A model launched with `arguments` after the program's name, not
    /// started (start-up plays no part here).
    std::unique_ptr<AppModel> modelWith(std::vector<std::string> arguments) {
        AppEnvironment environment = views.app.environment(views.app.newStore());
        environment.launchArguments = {"pelorin"};
        // The arguments go after the name because the first entry is not read as an argument: a
        // flag in that place is passed over, as the last row of the smoke test folder cases shows.
        environment.launchArguments.insert(environment.launchArguments.end(), arguments.begin(), arguments.end());
        return std::make_unique<AppModel>(environment);
    }

    // As a fixture member this is destroyed after the locals of a test body, so the services
    // outlive the windows that use them.
    test::ViewApp views;
};

TEST_F(MainWindowTest, TitleSizesAndTheHelpMenu) {
    auto model = modelWith({});
    MainWindow window(*model, views.services);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Pelorin Photos"));
    EXPECT_EQ(window.minimumSize(), QSize(960, 640));
    EXPECT_EQ(window.size(), QSize(1180, 800));
    ASSERT_NE(window.findChild<RootView*>(), nullptr);

    QMenu* help = window.findChild<QMenu*>(QStringLiteral("helpMenu"));
    ASSERT_NE(help, nullptr);
    ASSERT_EQ(help->actions().size(), 1) << "the one item replaces the standard help";
    EXPECT_EQ(help->actions()[0]->text(), QStringLiteral("How Backup Works"));
    help->actions()[0]->trigger();
    EXPECT_TRUE(model->showingHowBackupWorks());
    help->actions()[0]->trigger();
    EXPECT_TRUE(model->showingHowBackupWorks()) << "choosing it again leaves it shown";
}

TEST_F(MainWindowTest, TheLaunchArgumentsChooseTheContent) {
    // The fourth row gives both preview flags, with the AI one first, and still expects the
    // metadata setup, so the order of the flags does not decide.
    const struct {
        std::vector<std::string> arguments;
        MainWindow::Content content;
        const char* view;
    } cases[] = {
        {{}, MainWindow::Content::root, "RootView"},
        {{"--metadata-setup-preview"}, MainWindow::Content::metadataSetupPreview, "PhotosMetadataSetupView"},
        {{"--ai-studio-preview", "/tmp/x.png"}, MainWindow::Content::aiStudioPreview, "AIStudioView"},
        {{"--ai-studio-preview", "--metadata-setup-preview"}, MainWindow::Content::metadataSetupPreview,
         "PhotosMetadataSetupView"},
        // Only whole arguments count.
        {{"--metadata-setup-preview=1", "--ai-studio"}, MainWindow::Content::root, "RootView"},
    };
    for (const auto& c : cases) {
        auto model = modelWith(c.arguments);
        // Declared after the model, so the window that refers to it is destroyed first.
        MainWindow window(*model, views.services);
        SCOPED_TRACE(c.view);
        EXPECT_EQ(window.content(), c.content);
        // The view may be the central widget itself or sit inside it. findChildren returns
        // descendants only, so the widget is tested on its own first.
        bool found = test::isView(window.centralWidget(), c.view);
        for (const QWidget* child : window.centralWidget()->findChildren<QWidget*>()) {
            found = found || test::isView(child, c.view);
        }
        EXPECT_TRUE(found);
        if (c.content == MainWindow::Content::metadataSetupPreview) {
            EXPECT_EQ(window.centralWidget()->layout()->contentsMargins(), QMargins(30, 30, 30, 30));
        }
    }
}

TEST_F(MainWindowTest, ShowingTheWindowAnnouncesTheStartUpTaskEachTime) {
    auto model = modelWith({});
    MainWindow window(*model, views.services);
    // A spy counts from its construction on, so it has to exist before the first show. Show, hide,
    // show then gives 2.
    QSignalSpy shown(&window, &MainWindow::shownOnScreen);
    window.show();
    window.hide();
    window.show();
    EXPECT_EQ(shown.count(), 2);
    test::grabScreens(window, QStringLiteral("main-window"));
}

TEST(StartupTaskTest, SmokeTestFolderIsTheArgumentAfterTheFirstFlag) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::filesystem::path> folder;
    } cases[] = {
        {{"pelorin"}, std::nullopt},
        {{"pelorin", "--photos-smoke-test"}, std::nullopt},
        {{"pelorin", "--photos-smoke-test", "/tmp/out"}, "/tmp/out"},
        {{"pelorin", "--photos-smoke-test", "/tmp/a", "--photos-smoke-test", "/tmp/b"}, "/tmp/a"},
        {{"--photos-smoke-test", "/tmp/out"}, std::nullopt}, // the program's name is not an argument
    };
    for (const auto& c : cases) EXPECT_EQ(StartupTask::smokeTestFolder(c.arguments), c.folder);
}

TEST_F(MainWindowTest, TheStartUpTaskRunsTheSmokeTestOrReadsAuthorization) {
    // smokeResult is what the callback returns, so it has no effect in rows with 0 smoke runs. In
    // the third row the AI preview keeps a complete smoke test request from running.
    const struct {
        std::vector<std::string> arguments;
        bool smokeResult;
        StartupTask::Outcome outcome;
        int smokeRuns;
        bool authorizationRead;
    } cases[] = {
        {{}, true, StartupTask::Outcome::authorizationRead, 0, true},
        {{"--metadata-setup-preview"}, true, StartupTask::Outcome::authorizationRead, 0, true},
        {{"--ai-studio-preview", "/tmp/x.png", "--photos-smoke-test", "/tmp/out"}, true,
         StartupTask::Outcome::nothing, 0, false},
        {{"--photos-smoke-test", "/tmp/out"}, true, StartupTask::Outcome::smokeTestPassed, 1, false},
        {{"--photos-smoke-test", "/tmp/out"}, false, StartupTask::Outcome::smokeTestFailed, 1, false},
        {{"--photos-smoke-test"}, true, StartupTask::Outcome::authorizationRead, 0, true},
    };
    for (const auto& c : cases) {
        auto model = modelWith(c.arguments);
        int runs = 0;
        std::filesystem::path output;
        const auto outcome = StartupTask::run(*model, [&](const std::filesystem::path& folder) {
            ++runs;
            output = folder;
            return c.smokeResult;
        });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(runs, c.smokeRuns);
        // Without a run the path is still empty, so there is nothing to compare.
        if (runs) {
            EXPECT_EQ(output, "/tmp/out");
        }
        if (c.authorizationRead) {
            // The read may finish after run() has returned, so events are processed until the
            // model reports it.
            EXPECT_TRUE(test::processUntil([&] { return model->photosAuthorized(); }));
        } else {
            // Pending events are delivered first, otherwise a read still on its way would go
            // unnoticed.
            test::drainEvents();
            EXPECT_FALSE(model->photosAuthorized());
        }
    }
}

} // namespace
