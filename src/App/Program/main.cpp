// The program a user starts: one application, one central state, the main
// window and the tray menu.

#include "App/Model/AppEnvironment.h"
#include "App/Model/AppModel.h"
#include "App/Program/TerminationSignals.h"
#include "App/Services/AppFolders.h"
#include "App/Services/InstanceLock.h"
#include "App/Views/Components/FolderPicker.h"
#include "App/Views/Shell/MainWindow.h"
#include "Platform/Files/PosixFileSystem.h"
#include "Platform/Foundation/IdentifierSource.h"
#include "Platform/Settings/SettingsStore.h"
#include "Platform/Time/BootClock.h"
#include "Platform/Time/WallClock.h"

#include <QApplication>

#include <cstdio>
#include <exception>
#include <optional>

using namespace pelorin;

int main(int argc, char** argv) {
    // Before any thread exists, so the signals reach only the event loop.
    TerminationSignals::blockInThisThread();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pelorin Photos"));
    QApplication::setDesktopFileName(QStringLiteral("pelorin-photos"));

    PosixFileSystem files;
    RandomIdentifierSource identifiers;
    SystemWallClock wallClock;
    SystemBootClock bootClock;
    std::optional<InstanceLock> lock;
    std::optional<SettingsStore> settings;
    try {
        const EnvironmentLookup environment = processEnvironment();
        lock.emplace(InstanceLock::acquire(files, AppFolders::appFolder(environment)));
        settings.emplace(files, identifiers, AppFolders::settingsFile(environment));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }

    AppModel model(AppEnvironment{files, *settings, wallClock, bootClock, identifiers, lock->appFolder()});
    TerminationSignals terminationSignals;
    DialogFolderPicker folderPicker;
    MainWindow window(model, folderPicker, MainWindow::contentFor(QApplication::arguments()));
    window.show();
    return QApplication::exec();
}
