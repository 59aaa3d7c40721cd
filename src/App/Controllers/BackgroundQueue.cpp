/*
 * Worker threads share `jobs_` under `mutex_` and sleep on `wake_` until `enqueue` signals a new
 * job.
 */
#include "App/Controllers/BackgroundQueue.h"

namespace pelorin {

BackgroundQueue::BackgroundQueue(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

BackgroundQueue::~BackgroundQueue() {
    // Every thread is asked to stop before the first join, so running jobs wind down side by side.
    for (auto& thread : threads_) thread.request_stop();
    for (auto& thread : threads_)
        if (thread.joinable()) thread.join();
}

void BackgroundQueue::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void BackgroundQueue::run(std::stop_token stop) {
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            if (!wake_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Runs with the lock released, so a long job blocks neither `enqueue` nor other workers.
        job(stop);
    }
}

} // namespace pelorin
