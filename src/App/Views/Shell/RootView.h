#pragma once
// The main window's whole content. Until the first run is complete it shows
// the onboarding alone; from then on a sidebar of the program's sections in
// five groups ("Backup", "Library", "Tidy", "Devices" and a last one without
// a header holding Settings) beside the screen of the selected section. It
// also opens the "How backup works" dialog while the model asks for it.
//
// The view owns no data: the selection, the dialog flag and the storage mode
// live in the AppModel. A detail screen is made afresh on every switch of
// section or mode, so its own passing state never survives a switch.
//
// Holds a reference to the model and copies the services (whose picker and
// opener must outlive it). Main thread only.

#include "App/Model/AppModel.h"
#include "App/Views/Setup/SetupServices.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QSplitter;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace pelorin {

class HowBackupWorksView;
class LibraryServices;

class RootView final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kSidebarMinimumWidth = 190;
    static constexpr int kSidebarIdealWidth = 220;
    static constexpr int kSidebarMaximumWidth = 260;

    /// What the "How backup works" dialog was built with.
    struct ExplanationValues {
        qint64 floorGB = 0;
        bool cleanupAvailable = false;
        friend bool operator==(const ExplanationValues&, const ExplanationValues&) = default;
    };

    RootView(AppModel& model, const SetupServices& services, QWidget* parent = nullptr);
    /// The screens go before the library services they use.
    ~RootView() override;

    /// True while the onboarding stands in for the split view.
    bool showsOnboarding() const;
    QTreeWidget& sidebar() const { return *sidebar_; }
    /// The screen of the selected section (null while onboarding shows).
    QWidget* detailScreen() const { return detailScreen_; }
    /// The open "How backup works" dialog, if any, and its values.
    HowBackupWorksView* howBackupWorksDialog() const;
    const ExplanationValues& explanationValues() const { return dialogValues_; }

    /// What the library screens share (workers, thumbnails).
    LibraryServices& libraryServices() const { return *library_; }

    /// Cleanup counts as available only with a controller that says so.
    bool cleanupAvailable() const;

private:
    QWidget* makeSplitView();
    void rebuildSidebar();
    void selectCurrentRow();
    void onRowChosen();
    void updateGate();
    void showDetail();
    QWidget* makeScreen(AppModel::Section section);
    void updateDialog();

    AppModel& model_;
    SetupServices services_;
    std::unique_ptr<LibraryServices> library_;
    QStackedWidget* pages_ = nullptr;
    QWidget* onboarding_ = nullptr;
    QSplitter* split_ = nullptr;
    QTreeWidget* sidebar_ = nullptr;
    QWidget* detailFrame_ = nullptr;
    QWidget* detailScreen_ = nullptr;
    QPointer<HowBackupWorksView> dialog_;
    ExplanationValues dialogValues_;
    bool updatingSidebar_ = false;
    std::vector<QMetaObject::Connection> storageConnections_;
};

} // namespace pelorin
