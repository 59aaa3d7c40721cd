#pragma once
// SHA-256 of a stream of pieces, hashed on a thread of its own while the
// caller writes the same pieces somewhere, so the digest costs little time
// beside the copy.
//
// Two ways to hand over a piece:
// - update() copies it and returns at once (waiting only while 16 copies are
//   queued). A download uses it: the hash of the last pieces goes on while
//   the file is synced.
// - hash() borrows it: the caller keeps the bytes unchanged until wait() has
//   returned. A publish from memory uses it and saves the copy, which costs
//   as much as a write to the page cache.
//
// One thread per object, started with its second piece and joined by
// finishHex() or the destructor: a copy makes one, never one per piece (a
// thread started per 1 MiB piece cost a quarter of a publish's time). The
// first piece is hashed on the caller's thread, so a file of one piece (a
// small photo) costs no thread at all: starting one, and waiting for a busy
// computer to run it, took longer than its hash. A caller that knows the
// stream is long asks for `FirstPiece::queued`: the thread starts with the
// first piece, whose hash would otherwise hold up the caller's writes while
// the thread stands idle.
//
// Thread-safety: the member functions are for one caller thread.

#include "PelorinCore/Foundation/Crypto.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::crypto {

class PipelinedSha256 {
public:
    enum class FirstPiece { hashedHere, queued };

    /// Continues `started` (the pieces hashed before the pipeline began).
    explicit PipelinedSha256(Sha256 started = Sha256(), FirstPiece first = FirstPiece::hashedHere);
    ~PipelinedSha256();
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;

    /// Queues a copy of `piece` after the pieces before it.
    void update(std::span<const std::uint8_t> piece);
    /// Queues `piece` itself; its bytes must stay unchanged until wait().
    void hash(std::span<const std::uint8_t> piece);
    /// Returns once every piece handed over is hashed.
    void wait();
    /// Waits for every piece and ends the hash. Call once.
    std::string finishHex();

private:
    static constexpr std::size_t kMaxQueued = 16;

    struct Piece {
        std::vector<std::uint8_t> copy; // empty for a borrowed piece
        std::span<const std::uint8_t> bytes;
    };

    void close();
    void run();
    /// Hashes `piece` here when it is the first; starts the thread at the second.
    bool hashedHere(std::span<const std::uint8_t> piece);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> queued_;                     // guarded by mutex_
    std::vector<std::vector<std::uint8_t>> spare_; // guarded by mutex_
    bool hashing_ = false;                         // guarded by mutex_
    bool closed_ = false;                          // guarded by mutex_
    Sha256 hasher_;                                // worker only while it runs
    bool first_ = false;                           // the caller's: no piece is hashed here any more
    std::thread worker_;
};

} // namespace pelorin::crypto
