#pragma once
// Killing a child process at a chosen point of a write: the child runs the
// work and reports when it stands where it should die; the parent then kills
// it with SIGKILL, as a power cut or a crash would end it.
//
// A child must not use a database connection its parent had open when it
// forked (SQLite's locks do not survive a fork): open everything afresh in
// the child.

#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace pelorin::test {

/// Runs `work` in a child process, which is handed a descriptor to write one
/// byte to when it stands where it should be killed; the parent then kills it
/// with SIGKILL. False when the child ended without writing.
inline bool killWhenReady(const std::function<void(int ready)>& work) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(pipeFds[0]);
        try {
            work(pipeFds[1]);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char ready = 0;
    const bool signalled = ::read(pipeFds[0], &ready, 1) == 1;
    ::close(pipeFds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return signalled;
}

/// Writes the one byte of `killWhenReady` and waits to be killed.
inline void reportReadyAndWait(int ready) {
    const char go = 'g';
    if (::write(ready, &go, 1) != 1) ::_exit(2);
    for (;;) ::pause();
}

} // namespace pelorin::test
