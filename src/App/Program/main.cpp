// The program a user starts: one start-up (settings, instance lock, photo
// library, the central state), the main window and the tray menu.

#include "App/Model/AppLaunch.h"
#include "App/Program/AIStudioPreview.h"
#include "App/Program/InstanceChannel.h"
#include "App/Services/AppFolders.h"
#include "App/Services/InstanceLock.h"
#include "App/Program/TerminationSignals.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Setup/FolderOpener.h"
#include "App/Views/Setup/PhotosMetadataSetupView.h"
#include "App/Views/Shell/MainWindow.h"
#include "App/Views/Shell/StartupTask.h"
#include "App/Views/Shell/TrayMenu.h"
#include "App/Views/Shell/TrayMenuModel.h"
#include "PelorinCatalog/SelfTests/PhotosSmokeTest.h"
#include "Platform/Foundation/MemoryArenas.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace pelorin;

int main(int argc, char** argv) {
    // First of all: the allocator reads its thread cache's size as the process
    // starts, and the heaps are chosen as threads first allocate.
    startWithThreadCache(argv);
    limitMemoryArenas();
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
                               .environment = processEnvironment(),
                               .services = AppServices::system()});
    } catch (const AnotherInstanceError& error) {
        // The running copy brings its window to the front; only when it
        // cannot be reached is the refusal the answer.
        if (InstanceChannel::askToShow(AppFolders::appFolder(processEnvironment()))) return 0;
        std::fprintf(stderr, "%s\n", error.what());
        // Nobody sees a dialog on the offscreen platform (tests, scripts).
        if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
            QMessageBox::warning(nullptr, QStringLiteral("Pelorin Photos"), QString::fromUtf8(error.what()));
        }
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    AppModel& model = launch->model();

    TerminationSignals terminationSignals;
    DialogFolderPicker folderPicker;
    DesktopFolderOpener folderOpener;
    // The root of the photo library the launch opened is what onboarding's
    // "Open folder" shows.
    const SetupServices services{.folderPicker = folderPicker,
                                 .folderOpener = folderOpener,
                                 .photoLibraryFolder = launch->photoLibraryFolder(),
                                 .probeDatabase = PhotosMetadataSetupView::readOnlyProbe()};
    MainWindow window(model, services);
    folderPicker.setParent(&window);
    TrayMenuModel trayModel(model);
    const bool useTray = QSystemTrayIcon::isSystemTrayAvailable();
    TrayMenu tray(trayModel, window, useTray);
    // With a tray the program lives on when its window closes, and the tray
    // brings it back; without one, closing the window quits.
    QApplication::setQuitOnLastWindowClosed(!useTray);

    // The self-test runs on this thread and the process ends with it.
    const StartupTask::SmokeTest smokeTest = [&model](const std::filesystem::path& output) {
        const AppEnvironment& environment = model.environment();
        return PhotosSmokeTest::run(output, environment.photoLibrary, environment.files, environment.identifiers,
                                    PhotosSmokeTest::log);
    };
    QObject::connect(&window, &MainWindow::shownOnScreen, &window, [&model, &smokeTest] {
        switch (StartupTask::run(model, smokeTest)) {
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
    // A second start asks this one to come to the front.
    InstanceChannel instanceChannel(model.environment().appFolder);
    QObject::connect(&instanceChannel, &InstanceChannel::showRequested, &window, [&window] {
        std::fprintf(stderr, "Shown at the request of a second start.\n");
        window.show();
        window.raise();
        window.activateWindow();
    });
    window.show();
    // The preview draws its own copy of the AI screen once the window is up,
    // and the process ends with it.
    if (const auto output = AIStudioPreview::outputIndex(model.launchArguments())) {
        QTimer::singleShot(0, &window, [&model, path = model.launchArguments()[*output]] {
            QCoreApplication::exit(AIStudioPreview::run(model.environment(), path));
        });
    }
    return QApplication::exec();
}
