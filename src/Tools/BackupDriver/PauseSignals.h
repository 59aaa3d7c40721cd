#pragma once
// Turns SIGINT and SIGTERM into a plain call on an ordinary thread, so that
// whatever a signal asks for (pausing a backup run) may take locks and wake
// threads, which no signal handler may do.
//
// The constructor blocks both signals in the calling thread; threads started
// afterwards inherit the mask, so make this in `main` before any other thread
// exists. A thread of its own then waits for each signal (through a signal
// descriptor) and calls `onSignal` there (one call per signal delivered; the
// caller decides what a second one means). Destroying it wakes, stops and
// joins that thread at once (a run that has finished does not wait on it) but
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
    void watch();

    std::function<void(int)> onSignal_;
    sigset_t watched_;
    int signals_ = -1;  // the signal descriptor of `watched_`
    int wake_ = -1;     // an event descriptor the destructor writes to end the watch
    std::thread thread_;
};

} // namespace pelorin
