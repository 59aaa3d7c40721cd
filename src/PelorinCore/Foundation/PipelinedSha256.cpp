/*
 * Feeds pieces in order into one SHA-256, on the caller's thread or through a bounded queue to a
 * worker. One mutex and one condition variable serve both sides: the caller waits for room or for
 * idleness, the worker for pieces or closing. The hasher has no lock, as the caller touches it
 * just before the worker starts and after it is joined.
 */
#include "PelorinCore/Foundation/PipelinedSha256.h"

namespace pelorin::crypto {

PipelinedSha256::PipelinedSha256(Sha256 started, FirstPiece first)
    : hasher_(std::move(started)), first_(first == FirstPiece::queued) {}

PipelinedSha256::~PipelinedSha256() { close(); }

bool PipelinedSha256::hashedHere(std::span<const std::uint8_t> piece) {
    if (worker_.joinable()) return false;
    if (!first_) {
        first_ = true;
        hasher_.update(piece);
        return true;
    }
    worker_ = std::thread([this] { run(); });
    return false;
}

void PipelinedSha256::update(std::span<const std::uint8_t> piece) {
    if (hashedHere(piece)) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() < kMaxQueued; });
    Piece queued;
    if (!spare_.empty()) {
        queued.copy = std::move(spare_.back());
        spare_.pop_back();
    }
    queued.copy.assign(piece.begin(), piece.end());
    // The view points into the copy's heap buffer, which keeps its address when the Piece is moved
    // through the queue.
    queued.bytes = queued.copy;
    queued_.push_back(std::move(queued));
    changed_.notify_all();
}

void PipelinedSha256::hash(std::span<const std::uint8_t> piece) {
    if (hashedHere(piece)) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queued_.size() < kMaxQueued; });
    queued_.push_back(Piece{{}, piece});
    changed_.notify_all();
}

void PipelinedSha256::wait() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the worker may still be reading the last borrowed piece.
    changed_.wait(lock, [&] { return queued_.empty() && !hashing_; });
}

std::string PipelinedSha256::finishHex() {
    close();
    return hasher_.finishHex();
}

void PipelinedSha256::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void PipelinedSha256::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queued_.empty() || closed_; });
        // Closing ends the worker once the queue is empty, so pieces still queued are hashed
        // first.
        if (queued_.empty()) return;
        Piece piece = std::move(queued_.front());
        queued_.pop_front();
        hashing_ = true;
        changed_.notify_all();
        // Hashing runs unlocked so that the caller can queue more meanwhile.
        lock.unlock();
        hasher_.update(piece.bytes);
        lock.lock();
        hashing_ = false;
        if (!piece.copy.empty()) spare_.push_back(std::move(piece.copy));
        changed_.notify_all();
    }
}

} // namespace pelorin::crypto
