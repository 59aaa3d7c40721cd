/*
 * Sends JSON requests to a child process over its standard input and matches the lines it prints
 * to the callers waiting for them. A request enters its completion in the process's pending map
 * before its line is written; a reply, a timeout, a failed write or the end of the process then
 * takes it out and posts the outcome, so it is posted once. Whichever of stop and the reader
 * thread first clears the shared process pointer ends and reaps the child. Where both are held,
 * the shared lock is taken before pendingMutex.
 */
#include "App/Services/LocalAIWorker.h"

#include "App/Services/LocalAIError.h"
#include "PelorinCore/Foundation/Cancellation.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <limits>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace pelorin {

namespace {

/// A reply line longer than this is no reply of the worker's.
constexpr std::size_t kMaxLine = 64 << 20;

void post(const std::shared_ptr<QueuedReceiver>& receiver, LocalAIRequesting::Completion done, Json reply,
          std::exception_ptr failure) {
    receiver->post([done = std::move(done), reply = std::move(reply), failure] { done(reply, failure); });
}

// The -1 makes a second call harmless and tells send that the pipe is gone, so it cannot write to
// a descriptor number reused since.
void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);  // a failure to close changes nothing for us
    fd = -1;
}

} // namespace

// Owned jointly by the shared state, the reader thread and any request being sent, so its mutexes
// outlive its removal from the shared state.
struct LocalAIWorker::Process {
    pid_t pid = 0;
    int input = -1;   // guarded by writeMutex
    int output = -1;  // the reader's
    std::mutex writeMutex;
    struct Waiting {
        Completion done;
        std::chrono::steady_clock::time_point deadline;
    };
    std::mutex pendingMutex;
    /// Ids grow with time and share one limit, so the first is due first.
    std::map<long long, Waiting> pending;  // guarded by pendingMutex
    bool closed = false;                      // guarded by pendingMutex: no more replies will come
    // Must stay declared before readerFinished, whose initialiser takes the future from it.
    std::promise<void> readerDone;
    std::shared_future<void> readerFinished = readerDone.get_future().share();

    /// Takes the completion of `id`, if still waiting.
    Completion take(long long id) {
        // Lookup and removal share one lock: if a reply and a failed write compete for an id, the
        // first gets the completion and the other an empty function.
        std::lock_guard guard(pendingMutex);
        const auto found = pending.find(id);
        if (found == pending.end()) return {};
        Completion done = std::move(found->second.done);
        pending.erase(found);
        return done;
    }

    /// Takes the completions whose deadline has passed; how long until the
    /// next one is due (`idle` when none waits).
    std::chrono::milliseconds takeOverdue(std::vector<Completion>& overdue, std::chrono::milliseconds idle) {
        // With a limit of 120 s and requests made at 0 s and 5 s, a call at 121 s moves out the
        // first and returns the 4 s left for the second.
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard guard(pendingMutex);
        while (!pending.empty() && pending.begin()->second.deadline <= now) {
            overdue.push_back(std::move(pending.begin()->second.done));
            pending.erase(pending.begin());
        }
        if (pending.empty()) return idle;
        // Rounded up, so a wake-up never comes just before the deadline.
        return std::chrono::ceil<std::chrono::milliseconds>(pending.begin()->second.deadline - now);
    }
};

LocalAIWorker::LocalAIWorker(Locations locations, std::shared_ptr<QueuedReceiver> receiver,
                             std::chrono::milliseconds replyLimit)
    : locations_(std::move(locations)), receiver_(std::move(receiver)), replyLimit_(replyLimit) {}

LocalAIWorker::~LocalAIWorker() { stop(); }

bool LocalAIWorker::isRunning() const {
    std::lock_guard guard(shared_->lock);
    return shared_->process != nullptr;
}

pid_t LocalAIWorker::processID() const {
    std::lock_guard guard(shared_->lock);
    return shared_->process ? shared_->process->pid : 0;
}

std::shared_ptr<LocalAIWorker::Process> LocalAIWorker::start() {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw LocalAIError::runtimeUnavailable();
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw LocalAIError::runtimeUnavailable();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, so only these two reach the
    // worker as its standard input and output.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child would otherwise inherit this thread's blocked and ignored signals; an inherited
    // block on SIGTERM would make terminate wait out its whole grace period.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string program = locations_.program.string(), index = locations_.index.string(),
                      store = locations_.store.string(), server = locations_.server.string();
    // The pointers refer to the strings above, which must live until posix_spawn returns; the
    // closing nullptr marks the end of the list.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--index"),
                            const_cast<char*>(index.c_str()),   const_cast<char*>("--store"),
                            const_cast<char*>(store.c_str()),   const_cast<char*>("--server"),
                            const_cast<char*>(server.c_str()),  nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    // Needed whether or not the spawn worked. The child's pipe ends are closed here too: while
    // this process kept a copy of the output's write end, the reader would see no end of file when
    // the worker exits.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (spawned != 0) {
        ::close(toChild[1]);
        ::close(fromChild[0]);
        throw LocalAIError::runtimeUnavailable();
    }
    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->input = toChild[1];
    process->output = fromChild[0];
    // The detached thread gets shared pointers and a copied limit, not `this`, so it may finish
    // after the LocalAIWorker is destroyed.
    std::thread(readReplies, shared_, process, receiver_, replyLimit_).detach();
    return process;
}

void LocalAIWorker::request(const std::string& name, const Json& params, Completion done) {
    std::shared_ptr<Process> process;
    long long id = 0;
    {
        // Held across start so that two simultaneous first requests cannot launch two workers.
        std::lock_guard guard(shared_->lock);
        if (!shared_->process) {
            try {
                shared_->process = start();
            } catch (const LocalAIError&) {
                // The shared process stays null after a failed start, so the next request tries
                // again.
                post(receiver_, std::move(done), Json(), std::current_exception());
                return;
            }
        }
        process = shared_->process;
        // The id and the deadline are set under the same lock, which keeps deadlines in id order
        // as takeOverdue expects. Registering before sending also lets a very fast reply find its
        // entry.
        id = ++shared_->requestID;
        std::lock_guard pendingGuard(process->pendingMutex);
        process->pending.emplace(id, Process::Waiting{std::move(done), std::chrono::steady_clock::now() + replyLimit_});
    }
    const std::string line = Json{{"id", id}, {"request", name}, {"params", params}}.dump() + "\n";
    if (send(*process, line)) return;
    // An empty result means the reader has already taken this request and reported its outcome.
    if (Completion failed = process->take(id))
        post(receiver_, std::move(failed), Json(),
             std::make_exception_ptr(LocalAIError(LocalAIError::kWorkerFailed, LocalAIError::kWorkerEndedText)));
}

bool LocalAIWorker::send(Process& process, const std::string& line) {
    // Held for the whole line, so that lines from several threads cannot mix in the pipe.
    std::lock_guard guard(process.writeMutex);
    if (process.input < 0) return false;
    // A worker that died leaves a pipe without reader: writing raises
    // SIGPIPE, which must not end the program. Blocked on this thread, the
    // signal stays pending and is taken back before unblocking.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    std::size_t written = 0;
    bool broken = false;
    // A pipe may accept only part of a long line; the next pass continues from the first unwritten
    // byte.
    while (written < line.size()) {
        const ssize_t n = ::write(process.input, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            broken = errno == EPIPE;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (broken) {
        const timespec zero{};
        while (::sigtimedwait(&pipeSignal, nullptr, &zero) == SIGPIPE) {
        }
    }
    // Restores the caller's mask instead of just unblocking, since the caller may have had SIGPIPE
    // blocked already.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written == line.size();
}

void LocalAIWorker::readReplies(std::shared_ptr<Shared> shared, std::shared_ptr<Process> process,
                                std::shared_ptr<QueuedReceiver> receiver, std::chrono::milliseconds replyLimit) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        // Waits for output or for the first deadline. With nothing waiting
        // it wakes after one limit: a request sent meanwhile is due later.
        std::vector<Completion> overdue;
        const auto wait = process->takeOverdue(overdue, replyLimit);
        for (Completion& done : overdue)
            post(receiver, std::move(done), Json(),
                 std::make_exception_ptr(LocalAIError(LocalAIError::kWorkerFailed, LocalAIError::kNoReplyText)));
        pollfd ready{process->output, POLLIN, 0};
        // poll takes an int, so a wait above 2147483647 ms is cut to that; the loop then simply
        // computes the rest again.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                                  wait.count(), std::numeric_limits<int>::max())));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        const ssize_t n = ::read(process->output, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end of file: the worker has exited or closed its output.
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // One read may hold several lines or part of one. After a full line and the start of a
        // second, the first is handled and the fragment stays in the buffer for the next read.
        for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
            // With exceptions off, malformed text gives a discarded value, which is not an object
            // and is skipped below; a throw here would end the whole program.
            const Json line = Json::parse(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                          buffer.begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
            if (!line.is_object() || !line.contains("id") || !line["id"].is_number_integer()) continue;
            Completion done = process->take(line["id"].get<long long>());
            if (!done) continue;
            if (line.contains("reply") && line["reply"].is_object())
                post(receiver, std::move(done), line["reply"], nullptr);
            else
                post(receiver, std::move(done), Json(),
                     std::make_exception_ptr(LocalAIError(
                         LocalAIError::kWorkerFailed,
                         line.contains("error") && line["error"].is_string() ? line["error"].get<std::string>()
                                                                              : LocalAIError::kWorkerEndedText)));
        }
        buffer.erase(0, start);
        // Only an unfinished line is left by now, so the limit of 64 << 20 = 67108864 bytes does
        // not count complete lines that arrived together.
        if (buffer.size() > kMaxLine) break;  // no reply of ours; treat the worker as broken
    }
    bool current = false;
    {
        std::lock_guard guard(shared->lock);
        // False when stop has already taken the process, or a newer one has replaced it; stop then
        // does the reaping, and the requests left count as cancelled.
        current = shared->process == process;
        if (current) shared->process.reset();
    }
    if (current) terminate(*process);  // it ended or broke on its own: reap it here
    std::map<long long, Process::Waiting> waiting;
    {
        // Requests join only the process in the shared state, under its lock, and this one has
        // been removed from there, so the swap misses no late entry.
        std::lock_guard guard(process->pendingMutex);
        process->closed = true;
        waiting.swap(process->pending);
    }
    const std::exception_ptr failure =
        current ? std::make_exception_ptr(LocalAIError(LocalAIError::kWorkerFailed, LocalAIError::kWorkerEndedText))
                : std::make_exception_ptr(CancellationError());
    for (auto& [id, entry] : waiting) post(receiver, std::move(entry.done), Json(), failure);
    ::close(process->output);
    // Last, so that a waiting stop returns only after the failures are posted and the output is
    // closed.
    process->readerDone.set_value();
}

void LocalAIWorker::terminate(Process& process) {
    {
        std::lock_guard guard(process.writeMutex);
        closeQuietly(process.input);
    }
    int status = 0;
    // A worker that has already exited is reaped here without being signalled.
    if (::waitpid(process.pid, &status, WNOHANG) == process.pid) return;
    ::kill(process.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTerminateGrace;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(process.pid, &status, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so no SIGKILL
        // follows.
        if (done == process.pid || (done < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(process.pid, SIGKILL);
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void LocalAIWorker::stop() {
    std::shared_ptr<Process> process;
    {
        std::lock_guard guard(shared_->lock);
        ++shared_->epoch;
        process = std::move(shared_->process);
    }
    // The lock is released by now; the reader needs it to finish, so waiting below while holding
    // it would deadlock.
    if (!process) return;
    terminate(*process);
    process->readerFinished.wait();
}

} // namespace pelorin
