/*
 * Worker threads take jobs from one queue whose mutex also guards the closing flag; submitting and
 * closing both change that state under the lock and signal afterwards. The static index loop is
 * separate: it runs on the process's shared helper threads and uses neither the queue nor the
 * pool's own threads.
 */
#include "PelorinCatalog/Execution/ProofPool.h"

#include "PelorinCore/Foundation/HelperThreads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>

namespace pelorin {

ProofPool::ProofPool(std::size_t threads) {
    threads_.reserve(std::max<std::size_t>(threads, 1));
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) threads_.emplace_back([this] { work(); });
    } catch (...) {
        {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // std::thread ends the process, so the threads already started are told to close and
            // joined here.
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
        throw;
    }
}

ProofPool::~ProofPool() {
    std::deque<std::packaged_task<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        dropped.swap(jobs_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
    // `dropped` goes last, breaking the promises of the jobs never started.
}

std::future<void> ProofPool::submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    // Taken before the task is moved into the queue, since a moved-from task has no shared state.
    std::future<void> done = task.get_future();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
}

void ProofPool::work() {
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            // Closing wins over waiting jobs, so a worker never starts one after it has seen the
            // flag.
            if (closing_) return;
            task = std::move(jobs_.front());
            jobs_.pop_front();
        }
        task(); // a packaged task keeps the job's exception for its future
    }
}

std::size_t ProofPool::usableCores() { return HelperThreads::usableCores(); }

void ProofPool::forEachIndex(std::size_t count, std::size_t perThread,
                             const std::function<void(std::size_t)>& work) {
    // Rounds up, with a `perThread` of 0 read as 1: 10 indexes at 4 per thread give (10 + 3) / 4 =
    // 3 slices.
    const std::size_t slices = (count + std::max<std::size_t>(perThread, 1) - 1) / std::max<std::size_t>(perThread, 1);
    HelperThreads::forEachIndex(count, std::min(usableCores(), slices), HelperThreads::AfterFailure::stop, work);
}

} // namespace pelorin
