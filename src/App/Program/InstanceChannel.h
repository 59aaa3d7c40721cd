#pragma once
// How a second start of the program reaches the first: the running program
// listens on a local socket in its app folder ("instance.socket"; the folder
// is the user's own, mode 0700), and a start refused by the instance lock
// asks it to bring its window to the front instead of only saying that it
// runs. The request is one line, "show", answered by "ok".
//
// The listening side is an object of the Qt main thread; `askToShow` may be
// called before any window exists and waits at most `kAnswerMilliseconds`.

#include <QObject>

#include <filesystem>

class QLocalServer;

namespace pelorin {

class InstanceChannel final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kSocketName = "instance.socket";
    static constexpr int kAnswerMilliseconds = 3000;

    /// Listens in `appFolder`, which this process holds (so a socket file
    /// left there by an earlier run is stale and replaced). A socket that
    /// cannot be made leaves the channel deaf; a second start then reports
    /// the refusal.
    explicit InstanceChannel(const std::filesystem::path& appFolder, QObject* parent = nullptr);

    /// Asks the program listening in `appFolder` to show its window; true
    /// once it has answered.
    static bool askToShow(const std::filesystem::path& appFolder);

Q_SIGNALS:
    void showRequested();

private:
    QLocalServer* server_;
};

} // namespace pelorin
