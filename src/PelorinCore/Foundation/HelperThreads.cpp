#include "PelorinCore/Foundation/HelperThreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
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
    }
    // Never destroyed: the helpers wait for work until the process ends.
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    std::size_t size() const { return threads_.size(); }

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
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                call = std::move(jobs_.front());
                jobs_.pop_front();
            }
            call->help();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Call>> jobs_; // guarded by mutex_
    std::vector<std::thread> threads_;
};

std::mutex making; // guards the making of `current`
std::atomic<Helpers*> current{nullptr};
// A forked child's copy of its parent's helpers: no thread serves it, and
// its mutex may have been held at the fork. Kept so it is not a leak.
std::atomic<Helpers*> leftByFork{nullptr};

Helpers& helpers() {
    if (Helpers* made = current.load(std::memory_order_acquire)) return *made;
    std::lock_guard lock(making);
    if (Helpers* made = current.load(std::memory_order_acquire)) return *made;
    static const int registered = ::pthread_atfork(
        [] { making.lock(); }, [] { making.unlock(); },
        [] {
            leftByFork.store(current.exchange(nullptr));
            making.unlock();
        });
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

} // namespace pelorin
