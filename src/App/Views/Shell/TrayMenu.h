#pragma once
// Shows the tray menu's entries: in a tray icon ("Pelorin Photos", the
// photo.stack icon) where the desktop has a tray, otherwise as a
// "Pelorin Photos" menu in the main window's menu bar. Either way the menu is
// rebuilt from the TrayMenuModel whenever its texts change, and its Open and
// Quit actions show the window and quit the application. What the model
// announces (Back Up Now's answer) the tray icon shows as a notification;
// without a tray the Backup page shows it.
//
// Holds references to the model and the window, which must outlive it. Main
// thread only.

#include <QObject>

class QMainWindow;
class QMenu;
class QSystemTrayIcon;

namespace pelorin {

class TrayMenuModel;

class TrayMenu final : public QObject {
    Q_OBJECT

public:
    /// `useTray` is QSystemTrayIcon::isSystemTrayAvailable() in the program.
    TrayMenu(TrayMenuModel& model, QMainWindow& window, bool useTray, QObject* parent = nullptr);
    ~TrayMenu() override;

    /// The menu the entries fill (the tray's, or the window's).
    QMenu& menu() const { return *menu_; }
    /// Null when the window's menu bar carries the menu.
    QSystemTrayIcon* trayIcon() const { return tray_; }

    /// Replaces the menu's actions with the model's entries; a menu in the
    /// window leaves out opening the window it belongs to.
    static void fill(QMenu& menu, TrayMenuModel& model, bool inWindow);

private:
    void showWindow();

    TrayMenuModel& model_;
    QMainWindow& window_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
};

} // namespace pelorin
