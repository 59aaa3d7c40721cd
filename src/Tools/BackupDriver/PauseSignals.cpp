#include "Tools/BackupDriver/PauseSignals.h"

#include <cerrno>
#include <pthread.h>
#include <system_error>

namespace pelorin {

namespace {

/// How long the signal thread waits before it looks at its stop token again.
constexpr long kPollNanoseconds = 50'000'000;

} // namespace

PauseSignals::PauseSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched_, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

PauseSignals::~PauseSignals() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void PauseSignals::watch(std::stop_token stop) {
    const timespec poll{0, kPollNanoseconds};
    while (!stop.stop_requested()) {
        siginfo_t info{};
        const int signal = ::sigtimedwait(&watched_, &info, &poll);
        if (signal > 0) onSignal_(signal);
        // EAGAIN is the poll running out, EINTR another signal: look again.
    }
}

} // namespace pelorin
