#pragma once
// Waiting on Qt's event loop in tests: work finished on other threads
// reaches the main thread only through queued calls, so a test runs the loop
// until what it waits for holds. Works under a QCoreApplication and a
// QApplication alike. Main thread only.

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <functional>

namespace pelorin::test {

/// Runs the event loop until `done` holds; false when it still does not
/// after a generous while (a hang guard, not a speed check).
inline bool processUntil(const std::function<bool()>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

/// Lets every queued call already posted run.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace pelorin::test
