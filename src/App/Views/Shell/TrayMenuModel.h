#pragma once
// What the tray menu shows, apart from any menu widget, so it can be checked
// without a tray: a line of backup progress, a line on phone serving, and
// the actions Back Up Now, Pause, Open Pelorin Photos and Quit, in that
// order with dividers between the groups. The same entries fill the tray
// icon's menu or, where the desktop has no tray, a menu of the main window.
//
// The progress line reads "<verified> of <total> backed up" with the user's
// digit grouping, or for a moment the storage controller's notice (such as
// "Everything is backed up." after Back Up Now found nothing new), which is
// also announced for the tray to show as a notification. In
// folder-copy mode both numbers are the folder-copy engine's. In native
// storage mode that engine never reports: the total is the photo library's
// items and the verified number those with a verified copy on a registered
// destination (`AppModel::libraryTotals`), "0 of 0" until the first count.
//
// Holds a reference to the model, which must outlive it. Main thread only.

#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace pelorin {

class AppModel;

class TrayMenuModel final : public QObject {
    Q_OBJECT

public:
    enum class Action { backUpNow, pause, openWindow, quit };

    struct Entry {
        enum class Kind { text, divider, action };
        Kind kind = Kind::text;
        QString text;
        std::optional<Action> action;
        /// Pause is offered only while a backup runs.
        bool enabled = true;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    struct Counts {
        int64_t verified = 0;
        int64_t total = 0;
        friend bool operator==(const Counts&, const Counts&) = default;
    };

    explicit TrayMenuModel(AppModel& model, QObject* parent = nullptr);

    Counts counts() const;
    std::vector<Entry> entries() const;

    /// Runs an action: Back Up Now and Pause go to the model; Open and Quit
    /// are announced for the program to carry out.
    void trigger(Action action);

Q_SIGNALS:
    /// The entries' texts may have changed.
    void changed();
    /// A passing word on the backup that the user is to see where they
    /// pressed Back Up Now: the tray shows it as a notification.
    void announced(const QString& text);
    void openWindowRequested();
    void quitRequested();

private:
    void followStorage();

    AppModel& model_;
    /// A backup is running in the mode in use.
    bool running() const;

    std::vector<QMetaObject::Connection> storageConnections_;
};

} // namespace pelorin
