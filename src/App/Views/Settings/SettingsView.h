#pragma once
// The settings screen: a grouped form of where backups go (the destinations
// in native storage mode, the folder and the photo-database setup in
// folder-copy mode), the behaviour switches, serving the library to the
// phone, and the way to the local AI packs.
//
// Every control writes a property of AppModel, which saves it; the screen
// follows the model's signals, so a change made elsewhere shows at once and
// a change of storage mode rebuilds nothing but shows the other sections.
// Its actions of its own are changing the folder of a folder library copy (a
// refusal is shown in the alert "Couldn't use that folder" until the user
// closes it) and choosing the photo library folder that is backed up: the
// program opens a photo library once, at its start, so the choice is stored
// and taken at the next start, which the screen says.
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

    /// Lets the user pick the photo library folder; the choice is stored
    /// for the next start and named on the screen until then.
    void changePhotoLibrary();

    /// The description of the last refused folder while the alert is up.
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    /// The alert while it is shown, else null.
    QMessageBox* alert() const { return alert_; }

    static constexpr const char* kAlertTitle = "Couldn't use that folder";
    /// The note under the photo library row once another folder was chosen;
    /// %1 is the chosen folder.
    static constexpr const char* kNextStartNote = "Pelorin Photos backs up %1 from its next start.";

private:
    QWidget* makePhotoLibrarySection();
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

    ElidedPathLabel* photoLibraryValue_;
    QLabel* photoLibraryNote_;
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
