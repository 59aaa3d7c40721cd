#pragma once
// The settings screen: a grouped form of where backups go (the destinations
// in native storage mode, the folder and the photo-database setup in
// folder-copy mode), the behaviour switches, serving the library to the
// phone, and the way to the local AI packs.
//
// Every control writes a property of AppModel, which saves it; the screen
// follows the model's signals, so a change made elsewhere shows at once and
// a change of storage mode rebuilds nothing but shows the other sections.
// Its only action of its own is changing the folder of a folder library
// copy; a refusal is shown in the alert "Couldn't use that folder" until the
// user closes it.
//
// Holds a reference to the model and copies the services (whose picker and
// opener must outlive it). Main thread only.

#include "App/Views/Setup/SetupServices.h"

#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QLabel;
class QMessageBox;
class QPushButton;

namespace pelorin {

class AppModel;
class ElidedPathLabel;

class SettingsView : public QWidget {
    Q_OBJECT

public:
    SettingsView(AppModel& model, const SetupServices& services, QWidget* parent = nullptr);

    /// Lets the user pick a folder and opens it as the folder library copy;
    /// cancelling changes nothing, a refusal opens the alert.
    void changeLocation();

    /// The description of the last refused folder while the alert is up.
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    /// The alert while it is shown, else null.
    QMessageBox* alert() const { return alert_; }

    static constexpr const char* kAlertTitle = "Couldn't use that folder";

private:
    QWidget* makeFolderSection();
    QWidget* makeMetadataSection();
    QWidget* makeBehaviourSection();
    QWidget* makePhoneSection();
    QWidget* makeLocalAISection();
    void showAlert();
    void update();

    AppModel& model_;
    SetupServices services_;
    std::optional<QString> errorMessage_;
    QMessageBox* alert_ = nullptr;

    QWidget* destinationsSection_;
    QWidget* folderSection_;
    ElidedPathLabel* locationValue_;
    QWidget* metadataSection_;
    QCheckBox* autoBackupToggle_;
    QCheckBox* lookUpPlacesToggle_;
    QLabel* behaviourFooter_;
    QCheckBox* serveToPhoneToggle_;
};

} // namespace pelorin
