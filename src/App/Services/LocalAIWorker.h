#pragma once
// The local AI worker as the controller sees it (`LocalAIRequesting`), and
// `LocalAIWorker`, which runs "pelorin-ai-worker" as a child process.
//
// `LocalAIWorker` starts the process on the first request (posix_spawn, its
// standard input and output on pipes made close-on-exec, so no other child
// of the program inherits them) and exchanges one JSON line per request and
// reply, {"id", "request", "params"} out and {"id", "reply" | "error"} back.
// Ids tell the replies apart, so several requests may be in flight; a
// reader thread per process hands each reply to its completion through the
// controller's `QueuedReceiver`, on the main thread.
//
// Failures never hang a request: a program that cannot be started fails it
// at once with the "LocalAI" code 5 error; a process that ends (killed, or
// crashed) fails every request in flight with code 6 and is reaped, and the
// next request starts a new one; a request without a reply within the reply
// limit fails with code 6 and its late reply, if one comes, is dropped (the
// process goes on serving the others); `stop()` fails the requests in flight
// with a cancellation. `stop()` closes the pipes, sends SIGTERM, then SIGKILL
// after 2 seconds, and waits for the process, so none is left behind.
//
// Thread-safety: `request`, `stop` and `isRunning` may be called from any
// thread (the program calls them on the main thread); completions run on
// the receiver's thread, never inside `request`. Destruction stops the
// process.

#include "App/Controllers/QueuedReceiver.h"
#include "PelorinCore/Coding/JSONCodingFwd.h"

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace pelorin {

class LocalAIRequesting {
public:
    /// The reply object, or the failure (a `LocalAIError`, or
    /// `CancellationError` after `stop()`).
    using Completion = std::function<void(const Json& reply, std::exception_ptr failure)>;

    virtual ~LocalAIRequesting() = default;
    /// The worker's process exists and runs.
    virtual bool isRunning() const = 0;
    /// Ends the current process; a later request starts another.
    virtual void stop() = 0;
    /// Sends a request; `done` runs once, later, on the main thread.
    virtual void request(const std::string& name, const Json& params, Completion done) = 0;
};

class LocalAIWorker final : public LocalAIRequesting {
public:
    struct Locations {
        std::filesystem::path program;  ///< the worker executable
        std::filesystem::path server;   ///< the model server (passed on; unused)
        std::filesystem::path store;    ///< the models folder
        std::filesystem::path index;    ///< the library's "ai-vectors.sqlite"
    };

    /// How long a request may wait for its reply. Indexing one item (text
    /// reading and face detection in a 1600-pixel picture) takes seconds.
    static constexpr std::chrono::milliseconds kReplyLimit{120'000};

    LocalAIWorker(Locations locations, std::shared_ptr<QueuedReceiver> receiver,
                  std::chrono::milliseconds replyLimit = kReplyLimit);
    ~LocalAIWorker() override;
    LocalAIWorker(const LocalAIWorker&) = delete;
    LocalAIWorker& operator=(const LocalAIWorker&) = delete;

    bool isRunning() const override;
    void stop() override;
    void request(const std::string& name, const Json& params, Completion done) override;

    /// The process id while one runs, for tests; 0 otherwise.
    pid_t processID() const;
    /// How long `stop()` waits after SIGTERM before SIGKILL.
    static constexpr std::chrono::seconds kTerminateGrace{2};

private:
    struct Process;
    /// What the worker shares with the reader threads, which may outlive it
    /// by the moment it takes a dead process to close its output.
    struct Shared {
        std::mutex lock;
        std::shared_ptr<Process> process;  // guarded by lock
        long long requestID = 0;           // guarded by lock
        long long epoch = 0;               // guarded by lock
    };

    std::shared_ptr<Process> start();  // with shared_->lock held
    static void readReplies(std::shared_ptr<Shared> shared, std::shared_ptr<Process> process,
                            std::shared_ptr<QueuedReceiver> receiver, std::chrono::milliseconds replyLimit);
    static bool send(Process& process, const std::string& line);
    static void terminate(Process& process);

    const Locations locations_;
    const std::shared_ptr<QueuedReceiver> receiver_;
    const std::chrono::milliseconds replyLimit_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

} // namespace pelorin
