#pragma once
// A worker for the slow calls of controllers and screens (probing drives
// that may hang on a dead network mount, importing chunks, adopting a
// folder, reading the catalog, decoding pictures), so the main thread never
// waits for them. With one thread (the default) jobs run one at a time in
// the order queued; with more, they start in that order and run side by
// side. Built on std::jthread and std::mutex rather than QThreadPool so the
// hand-over of each job is visible to the thread sanitizer (Qt's own locks
// are bare futexes it cannot see).
//
// Thread-safety: `enqueue` may be called from any thread. Destruction asks
// the running jobs to stop (through their stop token), drops the jobs not
// yet started and waits for the running ones to return.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pelorin {

class BackgroundQueue {
public:
    using Job = std::function<void(std::stop_token)>;

    /// Precondition: threads >= 1.
    explicit BackgroundQueue(std::size_t threads = 1);
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    void enqueue(Job job);

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_; // guarded by mutex_
    std::vector<std::jthread> threads_; // last: start once the queue exists, join first
};

} // namespace pelorin
