#pragma once
// Ends the program cleanly on SIGTERM, SIGINT and SIGHUP: the signals are
// turned into an ordinary quit of the Qt event loop, so the windows close,
// every object is destroyed in order and the instance lock is let go the
// normal way, as when the user chooses Quit.
//
// `blockInThisThread` must run in main before any thread starts, so every
// thread inherits the blocked mask and only the signal descriptor receives
// them. Main thread only; one per process.

#include <QObject>

class QSocketNotifier;

namespace pelorin {

class TerminationSignals final : public QObject {
    Q_OBJECT

public:
    /// Blocks the three signals in the calling thread. Returns false (and
    /// leaves the default handling) when the mask cannot be set.
    static bool blockInThisThread();

    /// Quits the application's event loop when one of them arrives. Works
    /// only after `blockInThisThread`; without a signal descriptor the
    /// signals keep their default action.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

private:
    void drain();

    int descriptor_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace pelorin
