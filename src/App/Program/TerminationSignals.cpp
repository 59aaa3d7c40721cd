/*
 * Turns process signals into a readable descriptor watched by the Qt event loop, so the reaction
 * runs as ordinary code instead of inside a signal handler. Blocking and reading use the same
 * signal set, and the mask has to be in place before the descriptor is of use.
 */
#include "App/Program/TerminationSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace pelorin {

namespace {

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

bool TerminationSignals::blockInThisThread() {
    const sigset_t set = terminationSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    const sigset_t set = terminationSet();
    descriptor_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (descriptor_ < 0) {
        // Without the descriptor, blocked signals would never arrive: give
        // them back their default action.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    notifier_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

TerminationSignals::~TerminationSignals() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

// Reads until the non-blocking descriptor is empty, because the notifier would fire again while
// records remain; several pending signals still cause a single quit.
void TerminationSignals::drain() {
    signalfd_siginfo info;
    bool received = false;
    while (::read(descriptor_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) received = true;
    if (received) QCoreApplication::quit();
}

} // namespace pelorin
