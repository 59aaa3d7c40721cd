#include "App/Controllers/BackgroundQueue.h"

namespace pelorin {

BackgroundQueue::BackgroundQueue() : thread_([this](std::stop_token stop) { run(stop); }) {}

BackgroundQueue::~BackgroundQueue() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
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
        job(stop);
    }
}

} // namespace pelorin
