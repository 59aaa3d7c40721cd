#pragma once
// A serialised worker for the controllers' slow calls (probing drives that
// may hang on a dead network mount, importing chunks, adopting a folder):
// jobs run one at a time on one std::jthread, in the order queued, so the
// main thread never waits for them.
//
// Thread-safety: `enqueue` may be called from any thread. Destruction asks
// the running job to stop (through its stop token), drops the jobs not yet
// started and waits for the running one to return.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pelorin {

class BackgroundQueue {
public:
    using Job = std::function<void(std::stop_token)>;

    BackgroundQueue();
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    void enqueue(Job job);

private:
    void run(std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Job> jobs_; // guarded by mutex_
    std::jthread thread_;  // last: starts once the queue exists, joins first
};

} // namespace pelorin
