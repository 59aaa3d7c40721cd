#pragma once
// A few threads that run submitted jobs in the order they were submitted, so
// the decode proofs and archive copies of resources staged ahead (and the
// sidecars of a chunk) are made on other cores while the calling thread
// downloads and publishes.
//
// Ownership and threads: `submit` may be called from any thread. A job's
// exception (also CancellationError) reaches the caller through its future.
// The destructor lets the running jobs finish, drops the jobs not started
// (their futures then hold std::future_error `broken_promise`) and joins the
// threads; a caller that needs its jobs stopped early passes them a stop
// token of its own and requests the stop first.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorin {

class ProofPool {
public:
    /// Starts `threads` threads (at least one). Throws std::system_error
    /// when a thread cannot be had; the ones already started are joined.
    explicit ProofPool(std::size_t threads);
    ~ProofPool();
    ProofPool(const ProofPool&) = delete;
    ProofPool& operator=(const ProofPool&) = delete;

    /// Queues `job`; the future becomes ready when it returned or threw.
    std::future<void> submit(std::function<void()> job);

    std::size_t threads() const { return threads_.size(); }

    /// The cores this process may run on (at least one).
    static std::size_t usableCores();

    /// Runs `work(i)` for every i below `count` on the calling thread and
    /// as many of the process's helper threads (HelperThreads) as the cores
    /// allow and are free, each taking at least `perThread` indexes (so
    /// small counts stay on the calling thread); no thread is made per call,
    /// and `work` may itself call this. Returns once
    /// every call returned; then throws the exception of the lowest index
    /// that threw, if any (indexes after a failed one may be left undone).
    static void forEachIndex(std::size_t count, std::size_t perThread,
                             const std::function<void(std::size_t)>& work);

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> jobs_; // guarded by mutex_
    bool closing_ = false;                       // guarded by mutex_
    std::vector<std::thread> threads_;
};

} // namespace pelorin
