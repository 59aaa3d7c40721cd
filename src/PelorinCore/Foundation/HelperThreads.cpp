#include "PelorinCore/Foundation/HelperThreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace pelorin {

namespace {

/// One `runBeside`: its helpers join while the caller's own share still runs.
struct Call {
    explicit Call(const std::function<void()>& r) : run(r) {}
    const std::function<void()>& run; // valid until `finished` and `active` is 0
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t active = 0; // guarded by mutex
    bool finished = false;  // guarded by mutex: the caller's share returned

    void help() {
        {
            std::lock_guard lock(mutex);
            if (finished) return;
            ++active;
        }
        run();
        std::lock_guard lock(mutex);
        if (--active == 0 && finished) idle.notify_all();
    }
};

class Helpers {
public:
    explicit Helpers(std::size_t count) {
        threads_.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer helpers, then: callers do the rest themselves.
        }
        size_ = threads_.size();
    }
    // Never destroyed: a caller may still hold it after `end`.
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    std::size_t size() const { return size_.load(); }

    /// Lets each helper finish the share it is running, then ends it. Calls
    /// still running do the rest of their loops themselves.
    void end() {
        size_ = 0;
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    void offer(const std::shared_ptr<Call>& call, std::size_t helpers) {
        {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < helpers; ++i) jobs_.push_back(call);
        }
        for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }

    /// Takes back the offers of `call` no helper took.
    void withdraw(const std::shared_ptr<Call>& call) {
        std::lock_guard lock(mutex_);
        std::erase(jobs_, call);
    }

private:
    void work() {
        for (;;) {
            std::shared_ptr<Call> call;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return ending_ || !jobs_.empty(); });
                if (ending_) return;
                call = std::move(jobs_.front());
                jobs_.pop_front();
            }
            call->help();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> jobs_; // guarded by mutex_
    bool ending_ = false;                    // guarded by mutex_
    std::atomic<std::size_t> size_{0};
    std::vector<std::thread> threads_;       // only the making and the ending thread
};

std::mutex making; // guards the making and ending of `current`
std::atomic<Helpers*> current{nullptr};
// Helpers ended before a fork: a call that began before it may still hold
// them, so they are kept, threadless, rather than freed. The list itself is
// never destroyed either, so that they stay reachable to the very end.
std::vector<Helpers*>& ended = *new std::vector<Helpers*>; // guarded by making

Helpers& helpers() {
    if (Helpers* made = current.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(making);
    if (Helpers* made = current.load(std::memory_order_acquire)) return *made;
    // No helper lives across a fork(): the child would hold copies of them
    // with no thread behind them, and their mutex perhaps locked, and thread
    // checkers refuse a child of a process with threads that starts its own.
    // So a fork waits for the helpers' running shares and ends them; the
    // first call after it, in either process, starts new ones. The helpers
    // stay `current` while they end, so that a share calling in again finds
    // them without waiting for `making`, and does that loop itself.
    static const int registered = ::pthread_atfork(
        [] {
            making.lock();
            if (Helpers* running = current.load(std::memory_order_acquire)) {
                running->end();
                current.store(nullptr, std::memory_order_release);
                ended.push_back(running);
            }
        },
        [] { making.unlock(); }, [] { making.unlock(); });
    (void)registered;
    auto* made = new Helpers(HelperThreads::usableCores() - 1);
    current.store(made, std::memory_order_release);
    return *made;
}

} // namespace

std::size_t HelperThreads::usableCores() {
    std::size_t cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::max<std::size_t>(cores, 1);
}

void HelperThreads::runBeside(std::size_t helpers, const std::function<void()>& run) {
    Helpers& pool = pelorin::helpers();
    helpers = std::min(helpers, pool.size());
    if (helpers == 0) {
        run();
        return;
    }
    const auto call = std::make_shared<Call>(run);
    pool.offer(call, helpers);
    run();
    pool.withdraw(call);
    std::unique_lock lock(call->mutex);
    call->finished = true;
    call->idle.wait(lock, [&] { return call->active == 0; });
}

void HelperThreads::forEachIndex(std::size_t count, std::size_t threads, AfterFailure after,
                                 const std::function<void(std::size_t)>& work) {
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const bool stop = after == AfterFailure::stop;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> firstFailed{none};
    std::mutex failureMutex;
    std::exception_ptr failure; // of index `firstFailed`; guarded by failureMutex
    runBeside(threads - 1, [&]() noexcept {
        for (std::size_t i = next++; i < count && (!stop || i < firstFailed.load()); i = next++) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failureMutex);
                if (i < firstFailed.load()) {
                    failure = std::current_exception();
                    firstFailed = i;
                }
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
}

} // namespace pelorin
