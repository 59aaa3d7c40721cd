#pragma once
// The question the photo library asks before each batch of a deletion moves
// to Recently Deleted, carried from the library's thread to the cleanup
// screen and the user's answer back. The library's thread waits in `ask`
// until the user answers on the screen; with no screen listening (none
// attached yet, or detached at closing) every question is declined, so that
// nothing moves unasked and a waiting deletion never outlives its screen.
//
// Threading: `ask` from any thread (the engine's, through the library);
// `attach`, `answer` and `detach` from the main thread. The listener is
// called on the asking thread with no lock held and must only hand the
// question on (post it to the main thread). One question at a time: the
// cleanup engine moves one batch at a time.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pelorin {

class BatchConfirmation {
public:
    /// Told the number of items of a batch waiting for an answer.
    using Listener = std::function<void(std::size_t count)>;

    /// True when the user lets these items move; waits for the answer.
    bool ask(const std::vector<std::string>& ids);
    /// From now on questions go to `listener`, on behalf of `owner`.
    void attach(const void* owner, Listener listener);
    /// The answer to the question waiting, if one is.
    void answer(bool move);
    /// Declines the question `owner` was asked, if it waits, and, while
    /// `owner` is the one attached, every later one until the next attach.
    /// A controller replaced by another detaches without silencing it.
    void detach(const void* owner);

private:
    std::mutex mutex_;
    std::condition_variable answered_;
    Listener listener_;              // guarded by mutex_
    const void* owner_ = nullptr;    // guarded by mutex_
    const void* askedOf_ = nullptr;  // guarded by mutex_: the owner of the waiting question
    bool waiting_ = false;           // guarded by mutex_
    std::optional<bool> answer_;     // guarded by mutex_
};

} // namespace pelorin
