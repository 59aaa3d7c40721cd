#pragma once
// The first-run screen: a welcome page, the photo library's read-write
// access, and the folder that receives the first backup (with the
// photo-database setup card). The root view shows it instead of the sidebar
// for as long as AppModel::isOnboarded() is false; the screen keeps no
// "finished" flag of its own, its last page adds the first destination and
// the model then reports onboarding complete.
//
// Pages only ever move forward: 0 welcome, 1 Photos access, 2 destination.
// Each time the screen is shown, and whenever the application becomes active
// again, the access status is read afresh (never prompting); a user who has
// already granted access and chosen a folder-copy destination on an earlier
// start goes straight to the destination page. Access alone does not skip
// the welcome: the folder library reads as authorized before anyone was
// asked, so a first start always shows which folder is backed up. Only full
// access counts: limited access is treated as none.
//
// Where the original sends the user to a system privacy pane, access to the
// folder photo library is a matter of its folder: the Photos page then
// explains the file permissions and offers "Open folder".
//
// The access request runs on a worker thread owned by the screen (the
// library writes its answer to its folder); its answer comes back through a
// queued call that is dropped once the screen is gone, and destruction waits
// for the request to return. While it waits the request button is disabled.
//
// Holds a reference to the model and copies the services (whose picker and
// opener must outlive it).
// Main thread only.

#include "App/Views/Setup/SetupServices.h"
#include "Platform/Photos/PhotoLibrary.h"

#include <QString>
#include <QWidget>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace pelorin {

class AppModel;
class ElidedPathLabel;
class QueuedReceiver;
class StepDots;

class OnboardingView : public QWidget {
    Q_OBJECT

public:
    /// What the Photos page offers, by the first matching condition.
    enum class PhotosAction {
        continueOn, ///< the model holds access: "Continue"
        openFolder, ///< denied or limited: "Open folder", "Check access again" and the explanation
        restricted, ///< restricted: the fixed text alone, no button
        request,    ///< not determined: "Allow Photos access"
    };
    static PhotosAction photosActionFor(bool photosAuthorized, photos::AuthorizationStatus status);

    static constexpr int kWelcomeStep = 0;
    static constexpr int kPhotosStep = 1;
    static constexpr int kDestinationStep = 2;

    /// Reads the access status (without prompting) as it is made.
    OnboardingView(AppModel& model, const SetupServices& services, QWidget* parent = nullptr);
    ~OnboardingView() override;

    int step() const { return step_; }
    photos::AuthorizationStatus photosStatus() const { return photosStatus_; }
    bool isRequestingAccess() const { return requestingAccess_; }
    const std::optional<std::filesystem::path>& folder() const { return folder_; }
    const std::optional<QString>& message() const { return message_; }

    /// Reads the status again; access found while on the Photos page moves
    /// on to the destination page.
    void refreshPhotosAccess();
    /// Asks the library for access on the worker; see the class comment.
    void requestAccess();
    /// Lets the user pick the destination folder; cancelling changes nothing.
    void chooseFolder();
    /// Adds the chosen folder as the first destination; a refusal is shown
    /// on the page and the folder stays chosen.
    void startBackup();

Q_SIGNALS:
    void stepChanged(int step);
    /// The answer of an access request has been applied (main thread).
    void accessRequestFinished();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* makeWelcomePage();
    QWidget* makePhotosPage();
    QWidget* makeDestinationPage();
    /// The photo library's folder as the pages name it.
    QString libraryFolderText() const;
    void setStep(int step);
    void finishAccessRequest(bool granted);
    void updatePhotosPage();
    void updateDestinationPage();
    /// The enabled primary button of the page shown, for Return.
    QPushButton* currentPrimaryButton() const;
    void animateTransition(int from, int to);

    AppModel& model_;
    SetupServices services_;
    std::shared_ptr<QueuedReceiver> receiver_;
    std::jthread requestWorker_;

    photos::AuthorizationStatus photosStatus_;
    int step_ = kWelcomeStep;
    std::optional<std::filesystem::path> folder_;
    bool requestingAccess_ = false;
    std::optional<QString> message_;

    QStackedWidget* pages_;
    StepDots* dots_;
    QPushButton* getStartedButton_;
    // Photos page
    QLabel* photosMessage_;
    QPushButton* continueButton_;
    QPushButton* openFolderButton_;
    QPushButton* checkAgainButton_;
    QLabel* permissionsText_;
    QLabel* restrictedText_;
    QPushButton* allowButton_;
    // Destination page
    QLabel* destinationTitle_;
    QWidget* folderCapsule_;
    ElidedPathLabel* folderPath_;
    QPushButton* useFolderButton_;
    QLabel* moreDrivesHint_;
    QPushButton* chooseDifferentButton_;
    QPushButton* chooseFolderButton_;
    QLabel* destinationMessage_;
};

} // namespace pelorin
