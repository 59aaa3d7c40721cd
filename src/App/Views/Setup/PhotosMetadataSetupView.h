#pragma once
// The card through which the user names the photo library whose database is
// read for titles, captions, keywords, named people and albums, learns what
// file permissions the reading needs, and checks that the database can be
// read. It is shown on onboarding's destination page, in the settings of
// folder-copy mode and alone in the window for the setup preview. On this
// system the photo library folder's own index is that database and is read
// with no step from the user, so the card says so, names the folder, and
// offers another folder only as a choice.
//
// The chosen library lives in AppModel::sourcePhotosLibraryPath. What the
// card shows of its check (the readable mark, the problem) is its own and
// starts empty on every new card; nothing checks until the user asks.
//
// The check runs on a worker thread of its own, so a database on a network
// mount that stopped answering cannot freeze the window; its result comes
// back through a queued call, is dropped when the card is gone or a newer
// check was started, and nobody waits for a worker that hangs. While a check
// runs both buttons are disabled. The card never writes to the library.
//
// Holds references to the model, picker and opener, which must outlive it.
// Main thread only.

#include <QFrame>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace pelorin {

class AppModel;
class ElidedPathLabel;
class FolderOpener;
class FolderPicker;
class QueuedReceiver;
struct SetupServices;

class PhotosMetadataSetupView : public QFrame {
    Q_OBJECT

public:
    /// Proves the database file at the given path readable, or throws (the
    /// exception's what() is shown to the user). Runs on a worker thread and
    /// may block; it is copied into each worker.
    using DatabaseProbe = std::function<void(const std::filesystem::path& database)>;

    /// The real probe: opens the file read-only (5-second busy timeout) and
    /// reads its schema; nothing is written.
    static DatabaseProbe readOnlyProbe();

    /// The database read for the library at `library`, by the rule the model
    /// points the backup at it: the index of a folder photo library when
    /// `library` holds one, else "database/Photos.sqlite" of a photo-library
    /// package. Looks at the disk, so it may block: call it off the main
    /// thread.
    static std::filesystem::path databaseOf(const std::filesystem::path& library);

    PhotosMetadataSetupView(AppModel& model, const SetupServices& services, QWidget* parent = nullptr);
    ~PhotosMetadataSetupView() override;

    /// Lets the user pick the library folder; a chosen one is stored, the
    /// card's mark and problem are cleared and the check starts at once. A
    /// cancelled picker changes nothing.
    void chooseLibrary();
    /// Starts the check of the stored library, else of the photo library
    /// the program backs up; without either, shows the reworded
    /// `kNoLibraryIssue` at once.
    void checkAccess();

    bool isAccessible() const { return accessible_; }
    const std::optional<QString>& issue() const { return issue_; }
    bool isChecking() const { return checking_; }

    static constexpr const char* kNoLibraryIssue = "Choose your source Photos library first.";

Q_SIGNALS:
    /// The result of a check is on the card (emitted on the main thread).
    void checkFinished();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void finishCheck(std::uint64_t generation, std::optional<QString> failure);
    void openLibraryFolder();
    void update();
    /// The chosen library, else the photo library's folder, if known.
    std::optional<QString> library() const;

    AppModel& model_;
    std::filesystem::path knownLibrary_;
    FolderPicker& folderPicker_;
    FolderOpener& folderOpener_;
    DatabaseProbe probe_;
    std::shared_ptr<QueuedReceiver> receiver_;

    std::optional<QString> issue_;
    bool accessible_ = false;
    bool checking_ = false;
    /// Counts the checks started; only the newest one's result is shown.
    std::uint64_t generation_ = 0;

    QLabel* explanation_;
    QPushButton* chooseButton_;
    ElidedPathLabel* pathLabel_;
    QPushButton* openFolderButton_;
    QPushButton* checkButton_;
    QLabel* readableLabel_;
    QLabel* issueLabel_;
};

} // namespace pelorin
