/*
 * Receives the two signals as data on a descriptor: one thread polls it together with an event
 * descriptor, hands each signal number it reads to the callback, and ends once the destructor
 * writes the event.
 */
#include "Tools/BackupDriver/PauseSignals.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace pelorin {

PauseSignals::PauseSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    sigemptyset(&watched_);
    sigaddset(&watched_, SIGINT);
    sigaddset(&watched_, SIGTERM);
    // Must precede `signalfd`: an unblocked signal would still take its default action and end the
    // process.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched_, nullptr); error != 0)
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    signals_ = ::signalfd(-1, &watched_, SFD_CLOEXEC);
    if (signals_ < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        // Saved first because `close` may overwrite `errno`; the destructor does not run when a
        // constructor throws, so `signals_` is closed here.
        const int error = errno;
        ::close(signals_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // Started last, since `watch` reads both descriptors without a lock.
    thread_ = std::thread([this] { watch(); });
}

PauseSignals::~PauseSignals() {
    const uint64_t one = 1;
    // Cannot fail short of a counter overflow, which one write never reaches.
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {}
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    ::close(signals_);
}

void PauseSignals::watch() {
    for (;;) {
        pollfd waits[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;  // nothing to wait on any more; the signals stay blocked
        }
        // Checked before the signal, so when both are ready the thread ends without another
        // callback.
        if (waits[1].revents != 0) return;
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                onSignal_(static_cast<int>(info.ssi_signo));
        }
    }
}

} // namespace pelorin
