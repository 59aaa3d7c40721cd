#pragma once
// The program's main window: title "Pelorin Photos", at least 960 x 640 and
// 1180 x 800 at first, its content chosen by the launch arguments (the
// photo-database setup alone for "--metadata-setup-preview", the AI screen
// for "--ai-studio-preview", else the root view), and a Help menu whose one
// item, "How Backup Works", asks the model to show the explanation.
//
// Holds a reference to the model, which must outlive it, and copies the
// services (whose picker and opener must outlive it). Main thread only.

#include "App/Views/Setup/SetupServices.h"

#include <QMainWindow>

#include <string>
#include <vector>

namespace pelorin {

class AppModel;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    enum class Content { root, metadataSetupPreview, aiStudioPreview };

    static constexpr QSize kMinimumSize{960, 640};
    static constexpr QSize kDefaultSize{1180, 800};

    /// The content the arguments (program name first) ask for; an argument
    /// counts only when a whole element equals it, and the setup preview
    /// wins over the AI one.
    static Content contentFor(const std::vector<std::string>& arguments);

    /// The content follows the model's launch arguments.
    MainWindow(AppModel& model, const SetupServices& services, QWidget* parent = nullptr);

    Content content() const { return content_; }

Q_SIGNALS:
    /// The window came on screen (again): time for the start-up task.
    void shownOnScreen();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeContent();
    void addHelpMenu();

    AppModel& model_;
    SetupServices services_;
    Content content_;
};

} // namespace pelorin
