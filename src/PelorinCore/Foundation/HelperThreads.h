#pragma once
// The process's helper threads: one set, started on first use and kept for
// the life of the process, that the callers spreading a loop over the cores
// (catalog saves, a group's records, long JSON lists) borrow, so that a run
// making thousands of such calls makes no thread per call.
//
// Threads: `runBeside` may be called from any thread, also from inside a
// `run` it is running (a call inside a call). It never waits for a helper
// that has not started its part: a caller whose helpers are all busy does
// the whole loop itself, so calls inside calls cannot deadlock. No helper
// lives across a fork(): the fork waits for the shares they are running and
// ends them, and the first call after it, in parent or child, starts new
// ones. So a thread that forks must not hold what a running share waits for.

#include <cstddef>
#include <functional>

namespace pelorin {

namespace HelperThreads {

/// Calls `run` on the calling thread and, beside it, on up to `helpers` of
/// the process's helper threads, each that is free before the caller's own
/// call returned. `run` takes its share of the work from state it shares
/// with the other calls (an index counter, say) until none is left, and must
/// not throw. Returns when the caller's call and every helper's call that
/// started have returned.
void runBeside(std::size_t helpers, const std::function<void()>& run);

/// After an index threw: whether the indexes not yet begun still run.
enum class AfterFailure { runTheRest, stop };

/// Runs `work(i)` for every `i` below `count`, on the calling thread and up
/// to `threads - 1` helpers (in order on the caller's alone when `threads`
/// is at most one, where the first failure ends the run). Returns once every
/// call returned; then throws the exception of the lowest index that threw.
/// With `stop`, indexes not begun when one threw are left undone, those
/// below it still run, so the lowest failure is the same. `work` must be
/// safe to call from several threads at once for different indexes.
void forEachIndex(std::size_t count, std::size_t threads, AfterFailure after,
                  const std::function<void(std::size_t)>& work);

/// The cores this process may run on (at least one).
std::size_t usableCores();

} // namespace HelperThreads

} // namespace pelorin
