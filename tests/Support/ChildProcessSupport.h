#pragma once
// Killing a child process in the middle of a write, as a power cut or a
// crash would end it: either once the child reports that it stands where it
// should die, or a chosen delay after it reports that it began.
//
// A child must not use a database connection its parent had open when it
// forked (SQLite's locks do not survive a fork): open everything afresh in
// the child.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>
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

/// How a child of `killAfter` ended.
struct ChildEnd {
    bool started = false; ///< it reported that it began
    bool killed = false;  ///< our SIGKILL ended it, not its own exit or another signal
    int exitCode = -1;    ///< its exit code when it ended by itself
    /// From its report that it began to its end, when it ended by itself.
    std::chrono::steady_clock::duration ran{};
};

/// Runs `work` in a child process, which is handed a function to call once it
/// has begun; the parent kills it with SIGKILL `delay` after that call, or
/// sooner when the child ends by itself first (then `killed` is false).
inline ChildEnd killAfter(const std::function<void(const std::function<void()>& began)>& work,
                          std::chrono::microseconds delay) {
    ChildEnd end;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return end;
    const pid_t child = ::fork();
    if (child < 0) return end;
    if (child == 0) {
        ::close(pipeFds[0]);
        const auto began = [&] {
            const char go = 'g';
            if (::write(pipeFds[1], &go, 1) != 1) ::_exit(2);
        };
        try {
            work(began);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char go = 0;
    end.started = ::read(pipeFds[0], &go, 1) == 1;
    const auto startedAt = std::chrono::steady_clock::now();
    ::close(pipeFds[0]);
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    while (end.started && !ended && std::chrono::steady_clock::now() < deadline) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(2)));
    }
    if (ended) end.ran = std::chrono::steady_clock::now() - startedAt;
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) end.exitCode = WEXITSTATUS(status);
    return end;
}

/// Writes the one byte of `killWhenReady` and waits to be killed.
inline void reportReadyAndWait(int ready) {
    const char go = 'g';
    if (::write(ready, &go, 1) != 1) ::_exit(2);
    for (;;) ::pause();
}

} // namespace pelorin::test
