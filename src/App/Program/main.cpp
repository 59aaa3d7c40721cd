// The program a user starts: one start-up (settings, instance lock, photo
// library, the central state), the main window and the tray menu.

#include "App/Model/AppLaunch.h"
#include "App/Program/TerminationSignals.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/StartupTask.h"
#include "App/Views/Shell/TrayMenu.h"
#include "App/Views/Shell/TrayMenuModel.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace pelorin;

namespace {

bool runSmokeTest(const std::filesystem::path& /*output*/) {
    std::fprintf(stderr, "The photo-library self-test is not available in this version of Pelorin Photos.\n");
    return false;
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so the signals reach only the event loop.
    TerminationSignals::blockInThisThread();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelorin Photos"));
    QApplication::setDesktopFileName(QStringLiteral("pelorin-photos"));

    // QApplication has taken out its own options (such as -platform).
    std::unique_ptr<AppLaunch> launch;
    try {
        launch = std::make_unique<AppLaunch>(
            AppLaunch::Options{.arguments = std::vector<std::string>(argv, argv + argc),
                               .environment = processEnvironment()});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    AppModel& model = launch->model();

    TerminationSignals terminationSignals;
    DialogFolderPicker folderPicker;
    MainWindow window(model, folderPicker);
    folderPicker.setParent(&window);
    TrayMenuModel trayModel(model);
    const bool useTray = QSystemTrayIcon::isSystemTrayAvailable();
    TrayMenu tray(trayModel, window, useTray);
    // With a tray the program lives on when its window closes, and the tray
    // brings it back; without one, closing the window quits.
    QApplication::setQuitOnLastWindowClosed(!useTray);

    QObject::connect(&window, &MainWindow::shownOnScreen, &window, [&model] {
        switch (StartupTask::run(model, runSmokeTest)) {
        case StartupTask::Outcome::smokeTestPassed:
            QCoreApplication::exit(0);
            break;
        case StartupTask::Outcome::smokeTestFailed:
            QCoreApplication::exit(1);
            break;
        case StartupTask::Outcome::nothing:
        case StartupTask::Outcome::authorizationRead:
            break;
        }
    }, Qt::QueuedConnection);
    window.show();
    return QApplication::exec();
}
