#include "App/Views/Shell/MainWindow.h"

#include "App/Model/AppModel.h"
#include "App/Views/Components/PlaceholderScreen.h"
#include "App/Views/Components/SymbolIcons.h"

#include <QMenuBar>
#include <QVBoxLayout>

namespace pelorin {

MainWindow::Content MainWindow::contentFor(const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--metadata-setup-preview"))) return Content::metadataSetupPreview;
    if (arguments.contains(QStringLiteral("--ai-studio-preview"))) return Content::aiStudioPreview;
    return Content::root;
}

MainWindow::MainWindow(AppModel& model, FolderPicker& folderPicker, Content content, QWidget* parent)
    : QMainWindow(parent), model_(model), folderPicker_(folderPicker), content_(content) {
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Pelorin Photos"));
    setWindowIcon(SymbolIcons::bundledIcon(QStringLiteral("photo.stack")));
    setMinimumSize(kMinimumSize);
    resize(kDefaultSize);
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
        layout->addWidget(new PlaceholderScreen(QStringLiteral("lock.shield"),
                                                QStringLiteral("Photo Database Access"), frame));
        return frame;
    }
    case Content::aiStudioPreview:
        return new PlaceholderScreen(AppModel::sectionSymbol(AppModel::Section::ai),
                                     AppModel::sectionTitle(AppModel::Section::ai), this);
    case Content::root:
        break;
    }
    return new PlaceholderScreen(AppModel::sectionSymbol(AppModel::Section::backup),
                                 AppModel::sectionTitle(AppModel::Section::backup), this);
}

void MainWindow::addHelpMenu() {
    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("helpMenu"));
    QAction* howBackupWorks = help->addAction(QStringLiteral("How Backup Works"));
    howBackupWorks->setObjectName(QStringLiteral("howBackupWorksAction"));
    connect(howBackupWorks, &QAction::triggered, this, [this] { model_.setShowingHowBackupWorks(true); });
}

} // namespace pelorin
