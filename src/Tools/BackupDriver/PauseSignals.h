#pragma once
// Turns SIGINT and SIGTERM into a plain call on an ordinary thread, so that
// whatever a signal asks for (pausing a backup run) may take locks and wake
// threads, which no signal handler may do.
//
// The constructor blocks both signals in the calling thread; threads started
// afterwards inherit the mask, so make this in `main` before any other thread
// exists. A thread of its own then takes each signal with sigtimedwait and
// calls `onSignal` there (one call per signal delivered; the caller decides
// what a second one means). Destroying it stops and joins that thread but
// leaves both signals blocked: one arriving as the program ends must not
// kill it and lose its exit status.
// Thread-safety: construct and destroy on one thread; `onSignal` runs on the
// signal thread and must not destroy this object.

#include <csignal>
#include <functional>
#include <thread>

namespace pelorin {

class PauseSignals {
public:
    explicit PauseSignals(std::function<void(int signal)> onSignal);
    ~PauseSignals();
    PauseSignals(const PauseSignals&) = delete;
    PauseSignals& operator=(const PauseSignals&) = delete;

private:
    void watch(std::stop_token stop);

    std::function<void(int)> onSignal_;
    sigset_t watched_;
    std::jthread thread_;
};

} // namespace pelorin
