/*
 * Reads the interface addresses from the system and runs a helper program under a time limit.
 * `runBounded` starts the child with its output on a pipe, drains that pipe until it closes or the
 * deadline passes, then waits for the child to exit. One deadline covers both phases. Once a child
 * has started, the normal paths out collect its exit status, so no zombie stays behind.
 */
#include "Platform/Discovery/NetworkInterfaces.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelorin {

std::vector<NetworkInterface> systemNetworkInterfaces() {
    std::vector<NetworkInterface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry may carry no address at all, and the family below is read through this pointer.
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::array<char, 1025> host{};
        const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::getnameinfo(entry->ifa_addr, length, host.data(), host.size(), nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        out.push_back(NetworkInterface{.name = entry->ifa_name ? entry->ifa_name : "",
                                       .up = (entry->ifa_flags & IFF_UP) != 0,
                                       .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
                                       .ipv4 = family == AF_INET,
                                       .address = host.data()});
    }
    ::freeifaddrs(list);
    return out;
}

std::optional<BoundedRun> runBounded(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout, std::size_t outputCap) {
    int pipe[2];
    // Close-on-exec keeps both pipe ends out of the child; the `dup2` onto standard output makes a
    // copy without that flag. The parent closes its own write end after the spawn, since the read
    // below sees the end of output only once no write end is left open.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Its own process group, so a helper's own children die with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `words`, which must be complete by now: a later
    // insertion could move them.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/usr/bin:/bin";
    char* environment[] = {path.data(), nullptr};

    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return std::nullopt;
    }

    BoundedRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 16384> buffer{};
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one counts as none. Output read
        // before the time-out stays in `run`.
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd watch{pipe[0], POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // Nothing became readable: the top of the loop decides whether time is up.
        if (ready <= 0) continue;
        const ssize_t n = ::read(pipe[0], buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With a cap of 100 and 90 bytes stored, a read of 30 has room for 10 and drops 20.
        // Reading goes on past the cap because a helper facing a full pipe would block.
        const std::size_t room = outputCap - std::min(outputCap, run.output.size());
        run.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
    }
    ::close(pipe[0]);
    // A helper that closed its output may still linger: it gets the rest of
    // the time, then is killed.
    int status = 0;
    // Polls without blocking so that the deadline still holds; skipped when the read loop already
    // ran out of time.
    while (!run.timedOut) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return run;
        if (std::chrono::steady_clock::now() >= deadline) {
            run.timedOut = true;
            break;
        }
        ::usleep(5000);
    }
    ::kill(-child, SIGKILL);
    // The signal went to the whole group, whose number is the child's own pid. This wait then
    // collects the child, and is repeated if a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

} // namespace pelorin
