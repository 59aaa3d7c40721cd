/*
 * Builds the main window around one central widget, picked once from the model's launch arguments
 * while the window is constructed. The Help menu only sets a flag in the model, and showing the
 * window emits a signal, so the window itself carries out neither the explanation nor the start-up
 * work.
 */
#include "App/Views/Shell/MainWindow.h"

#include "App/Model/AppLaunch.h"
#include "App/Model/AppModel.h"
#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Shell/AIStudioScreen.h"
#include "App/Views/Setup/PhotosMetadataSetupView.h"
#include "App/Views/Shell/RootView.h"

#include <QMenuBar>
#include <QShowEvent>
#include <QVBoxLayout>

namespace pelorin {

// The order of the tests decides when both preview arguments are given: the setup preview is
// returned before the AI one is looked at.
MainWindow::Content MainWindow::contentFor(const std::vector<std::string>& arguments) {
    if (LaunchArguments::contains(arguments, LaunchArguments::metadataSetupPreview))
        return Content::metadataSetupPreview;
    if (LaunchArguments::contains(arguments, LaunchArguments::aiStudioPreview)) return Content::aiStudioPreview;
    return Content::root;
}

MainWindow::MainWindow(AppModel& model, const SetupServices& services, QWidget* parent)
    : QMainWindow(parent), model_(model), services_(services),
      content_(contentFor(model.launchArguments())) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Pelorin Photos"));
    setWindowIcon(SymbolIcons::bundledIcon(QStringLiteral("photo.stack")));
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);
    // `makeContent` reads `model_`, `services_` and `content_`, all set in the initialiser list
    // before this call.
    setCentralWidget(makeContent());
    addHelpMenu();
}

QWidget* MainWindow::makeContent() {
    switch (content_) {
    case Content::metadataSetupPreview: {
        // The setup screen alone, inset by a 30-point margin.
        auto* frame = new QWidget(this);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(30, 30, 30, 30);
        layout->addWidget(new PhotosMetadataSetupView(model_, services_, frame));
        return frame;
    }
    case Content::aiStudioPreview:
        // No library services are passed, so the screen makes its own, which end with it.
        return makeAIStudioScreen(model_, this);
    case Content::root:
        break;
    }
    // Placed after the switch so that every path returns a widget.
    return new RootView(model_, services_, this);
}

void MainWindow::addHelpMenu() {
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    QAction* howBackupWorks = help->addAction(QStringLiteral("How Backup Works"));
    howBackupWorks->setObjectName(QStringLiteral("howBackupWorksAction"));
    connect(howBackupWorks, &QAction::triggered, this, [this] { model_.setShowingHowBackupWorks(true); });
}

} // namespace pelorin

namespace pelorin {

// The base class handles the event first. A hide and a later show by the program emit the signal
// again, so whatever is connected to it must cope with repeats.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Not for the window system's own re-shows (after minimising), only when
    // the program shows the window.
    if (!event->spontaneous()) Q_EMIT shownOnScreen();
}

} // namespace pelorin
