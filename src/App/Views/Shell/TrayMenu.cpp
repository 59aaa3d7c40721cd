/*
 * Puts the entries of a TrayMenuModel into a QMenu that hangs either on a tray icon or in the
 * window's menu bar, a choice made once in the constructor. A triggered action goes to the model,
 * whose signals come back here to show the window, show a message or quit. Each changed signal
 * empties and refills the same menu.
 */
#include "App/Views/Shell/TrayMenu.h"

#include "App/Views/Components/SymbolIcons.h"
#include "App/Views/Shell/TrayMenuModel.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QSystemTrayIcon>

namespace pelorin {

TrayMenu::TrayMenu(TrayMenuModel& model, QMainWindow& window, bool useTray, QObject* parent)
    : QObject(parent), model_(model), window_(window) {
    if (useTray) {
        // The tray's menu has no parent widget; this object deletes it.
        menu_ = new QMenu(QStringLiteral("Pelorin Photos"));
        tray_ = new QSystemTrayIcon(SymbolIcons::icon(QStringLiteral("photo.stack")), this);
        tray_->setToolTip(QStringLiteral("Pelorin Photos"));
        tray_->setContextMenu(menu_);
        tray_->show();
        // The tray's menu is not the window's: the window gets the quit
        // shortcut of its own.
        auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), &window_);
        connect(quit, &QShortcut::activated, &model_, [this] { model_.trigger(TrayMenuModel::Action::quit); });
    } else {
        // The program's own menu leads the bar, ahead of Help.
        QMenuBar& bar = *window_.menuBar();
        menu_ = new QMenu(QStringLiteral("Pelorin Photos"), &bar);
        // On an empty bar value(0, nullptr) gives null, and insertMenu then appends.
        bar.insertMenu(bar.actions().value(0, nullptr), menu_);
    }
    menu_->setObjectName(QStringLiteral("trayMenu"));
    fill(*menu_, model_, !tray_);
    connect(&model_, &TrayMenuModel::changed, this, [this] { fill(*menu_, model_, !tray_); });
    connect(&model_, &TrayMenuModel::openWindowRequested, this, &TrayMenu::showWindow);
    connect(&model_, &TrayMenuModel::announced, this, [this](const QString& text) {
        if (tray_) tray_->showMessage(QStringLiteral("Pelorin Photos"), text);
    });
    // Queued, so the application quits from the event loop after the menu action's handler has
    // returned.
    connect(&model_, &TrayMenuModel::quitRequested, qApp, &QApplication::quit, Qt::QueuedConnection);
}

// The icon is a child object and is deleted after this body, so it lets go of the menu before the
// menu is deleted. In the window, the menu bar owns the menu.
TrayMenu::~TrayMenu() {
    if (tray_) {
        tray_->setContextMenu(nullptr);
        delete menu_;
    }
}

void TrayMenu::fill(QMenu& menu, TrayMenuModel& model, bool inWindow) {
    menu.clear();
    for (const auto& entry : model.entries()) {
        // Texts and dividers carry no action, so the comparison is false for them and they stay.
        if (inWindow && entry.action == TrayMenuModel::Action::openWindow) continue;
        switch (entry.kind) {
        case TrayMenuModel::Entry::Kind::text:
            // A line of status: shown, never disabled, does nothing.
            menu.addAction(entry.text);
            break;
        case TrayMenuModel::Entry::Kind::divider:
            menu.addSeparator();
            break;
        case TrayMenuModel::Entry::Kind::action: {
            QAction* action = menu.addAction(entry.text);
            action->setEnabled(entry.enabled);
            // An entry of kind action must carry an action; the optional is read without a check.
            const TrayMenuModel::Action which = *entry.action;
            if (which == TrayMenuModel::Action::quit) action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
            // The number of the action is copied because the entry is gone once the loop ends. The
            // model's reference stays valid, and the connection ends with the model.
            QObject::connect(action, &QAction::triggered, &model, [&model, which] { model.trigger(which); });
            break;
        }
        }
    }
}

void TrayMenu::showWindow() {
    // Showing alone would leave a window that is already visible behind others, so it's also
    // raised and given the focus.
    window_.show();
    window_.raise();
    window_.activateWindow();
}

} // namespace pelorin
