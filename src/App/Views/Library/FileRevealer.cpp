#include "App/Views/Library/FileRevealer.h"

#include "App/Views/Setup/FolderOpener.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>

namespace pelorin {

DesktopFileRevealer::DesktopFileRevealer(FolderOpener& folders, QObject* parent)
    : QObject(parent), folders_(folders) {}

QString DesktopFileRevealer::fileURI(const std::filesystem::path& file) {
    // The path's bytes as they are: a name need not be valid UTF-8.
    const QByteArray bytes(file.native().data(), static_cast<qsizetype>(file.native().size()));
    return QStringLiteral("file://") + QString::fromLatin1(bytes.toPercentEncoding("/"));
}

void DesktopFileRevealer::reveal(const std::filesystem::path& file, std::function<void()> failed) {
    const std::filesystem::path folder = file.parent_path();
    const auto openFolder = [this, folder, failed = std::move(failed)] {
        if (!folders_.openFolder(folder) && failed) failed();
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // Reported from the event loop, as the bus's answer would be.
        QMetaObject::invokeMethod(this, openFolder, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{fileURI(file)} << QString();
    // Asked without waiting: a file manager that is slow to start never
    // holds the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [openFolder](QDBusPendingCallWatcher* done) {
        if (QDBusPendingReply<>(*done).isError()) openFolder();
        done->deleteLater();
    });
}

} // namespace pelorin
