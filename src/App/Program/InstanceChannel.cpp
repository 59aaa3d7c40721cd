/*
 * Passes a one-line request between two processes over a local socket. The constructor sets up the
 * listening end, which reads a line, answers it and emits a signal, while the static call is the
 * blocking client end. Both ends build the path with the same helper and compare against the same
 * two constants, newline included.
 */
#include "App/Program/InstanceChannel.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace pelorin {

namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

QString socketPath(const std::filesystem::path& appFolder) {
    return QString::fromStdString((appFolder / InstanceChannel::kSocketName).string());
}

} // namespace

InstanceChannel::InstanceChannel(const std::filesystem::path& appFolder, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    const QString path = socketPath(appFolder);
    // Has to come before listen: on Unix a leftover socket file makes binding fail even when no
    // process is behind it.
    QLocalServer::removeServer(path);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    server_->listen(path);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Data may arrive in pieces; a partial line stays buffered until a later readyRead
                // completes it.
                if (!peer->canReadLine()) return;
                if (peer->readLine(64) == kShowRequest) {
                    peer->write(kAnswer);
                    // Pushes the answer out before the signal's receivers run, so their work does
                    // not delay the asker.
                    peer->flush();
                    Q_EMIT showRequested();
                }
                peer->disconnectFromServer();
            });
        }
    });
}

bool InstanceChannel::askToShow(const std::filesystem::path& appFolder) {
    QLocalSocket socket;
    socket.connectToServer(socketPath(appFolder));
    if (!socket.waitForConnected(kAnswerMilliseconds)) return false;
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(kAnswerMilliseconds)) return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kAnswerMilliseconds)) return false;
    }
    return socket.readLine(64) == kAnswer;
}

} // namespace pelorin
