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

} // namespace
} // namespace pelorin
