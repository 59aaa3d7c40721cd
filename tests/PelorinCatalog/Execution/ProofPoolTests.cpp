#include "PelorinCatalog/Execution/ProofPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace pelorin {
namespace {

// Every index runs exactly once, whether the count keeps the work on the
// calling thread or spreads it over the cores.
TEST(ProofPool, EachIndexRunsOnceWhateverTheCount) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                    std::size_t{33}, std::size_t{5000}}) {
        std::vector<std::atomic<int>> runs(count);
        std::mutex threadsMutex;
        std::set<std::thread::id> threads;
        ProofPool::forEachIndex(count, 32, [&](std::size_t i) {
            ++runs[i];
            std::lock_guard lock(threadsMutex);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << count;
        if (count <= 32) {
            EXPECT_LE(threads.size(), 1u) << count;
            if (count > 0) {
                EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
            }
        }
    }
}

// The failure passed on is the one a run in order meets first, and every
// index before it has run, however the threads interleave.
TEST(ProofPool, TheLowestFailingIndexDecidesTheErrorAndEveryIndexBeforeItRuns) {
    struct Case {
        std::size_t count;
        std::set<std::size_t> failing;
    };
    const std::vector<Case> cases{{10, {3, 7}}, {4000, {2999, 1500, 3998}}, {4000, {0}}, {4000, {3999}}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> runs(c.count);
        std::optional<std::string> thrown;
        try {
            ProofPool::forEachIndex(c.count, 8, [&](std::size_t i) {
                ++runs[i];
                if (c.failing.contains(i)) throw std::runtime_error(std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        const std::size_t first = *c.failing.begin();
        EXPECT_EQ(thrown, std::to_string(first));
        for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(runs[i].load(), 1) << "index " << i;
    }
}

// A run calls these thousands of times (every group's records, every catalog
// save): the helpers are the process's own, not threads made per call.
TEST(ProofPool, RepeatedCallsReuseTheSameHelperThreads) {
    std::mutex threadsMutex;
    std::set<pid_t> threads;
    for (int call = 0; call < 40; ++call) {
        ProofPool::forEachIndex(600, 8, [&](std::size_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            std::lock_guard lock(threadsMutex);
            threads.insert(::gettid());
        });
    }
    EXPECT_GT(threads.size(), 1u) << "the work never left the calling thread";
    EXPECT_LE(threads.size(), ProofPool::usableCores());
}

// Work that itself spreads work (a catalog save inside a group's hand-over)
// finishes even when every helper is taken by the outer call, and every pair
// runs once; a failure inside still reaches the outer caller.
TEST(ProofPool, CallsInsideCallsFinishAndPassFailuresOn) {
    constexpr std::size_t outer = 64;
    constexpr std::size_t inner = 300;
    std::vector<std::atomic<int>> runs(outer * inner);
    ProofPool::forEachIndex(outer, 1, [&](std::size_t o) {
        ProofPool::forEachIndex(inner, 4, [&](std::size_t i) { ++runs[o * inner + i]; });
    });
    for (std::size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << n;

    std::optional<std::string> thrown;
    try {
        ProofPool::forEachIndex(outer, 1, [&](std::size_t o) {
            ProofPool::forEachIndex(inner, 4, [&](std::size_t i) {
                if (o == 40 && i == 200) throw std::runtime_error("inner");
            });
        });
    } catch (const std::runtime_error& e) {
        thrown = e.what();
    }
    EXPECT_EQ(thrown, "inner");
}

// The catalog's crash tests fork a child that backs up: the child has none
// of the parent's helper threads, and must still get through its work, in
// the parent too. A process of its own (the suite is split), as those tests
// have: a thread checker refuses a child that starts threads when its parent
// had others than the helpers, which earlier tests of a shared process leave.
TEST(ProofPoolFork, AForkedChildAndItsParentStillRunEveryIndex) {
    std::atomic<int> warm{0};
    ProofPool::forEachIndex(2000, 8, [&](std::size_t) { ++warm; });
    ASSERT_EQ(warm.load(), 2000);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::atomic<int>> runs(5000);
        for (int call = 0; call < 3; ++call)
            ProofPool::forEachIndex(runs.size(), 8, [&](std::size_t i) { ++runs[i]; });
        for (const auto& r : runs)
            if (r.load() != 3) ::_exit(1);
        ::_exit(0);
    }
    int status = 0;
    pid_t waited = 0;
    for (int tries = 0; tries < 600 && waited == 0; ++tries) {
        waited = ::waitpid(child, &status, WNOHANG);
        if (waited == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (waited == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the forked child hung";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::atomic<int> after{0};
    ProofPool::forEachIndex(2000, 8, [&](std::size_t) { ++after; });
    EXPECT_EQ(after.load(), 2000);
}

} // namespace
} // namespace pelorin
