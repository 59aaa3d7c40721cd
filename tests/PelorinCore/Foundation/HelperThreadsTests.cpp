#include "PelorinCore/Foundation/HelperThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin {
namespace {

// Catalog saves and long JSON lists go through one loop; after a failure the
// lowest failing index's exception is the one passed on, however the threads
// interleave, and the indexes below it have all run. Whether the rest still
// runs is the caller's choice.
TEST(HelperThreads, AFailedIndexPassesOnTheLowestFailureAndRunsTheRestOnlyWhenAsked) {
    using After = HelperThreads::AfterFailure;
    struct Case {
        std::size_t threads;
        After after;
        /// Unset where timing decides: stopping leaves undone only what no
        /// thread had taken by the time the failure was known.
        std::optional<bool> everyIndexRuns;
    };
    const std::vector<Case> cases{
        {1, After::runTheRest, false}, // in order on the caller's thread: the first failure ends it
        {8, After::runTheRest, true},
        {8, After::stop, std::nullopt},
    };
    constexpr std::size_t count = 4000;
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> runs(count);
        std::string thrown;
        try {
            HelperThreads::forEachIndex(count, c.threads, c.after, [&](std::size_t i) {
                ++runs[i];
                if (i == 1500 || i == 1501 || i == 3900) throw std::runtime_error(std::to_string(i));
            });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        const std::string label = std::to_string(c.threads) + (c.after == After::stop ? " stop" : " rest");
        EXPECT_EQ(thrown, "1500") << label;
        std::size_t ran = 0;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_LE(runs[i].load(), 1) << label << " " << i;
            if (i <= 1500) {
                EXPECT_EQ(runs[i].load(), 1) << label << " " << i;
            }
            ran += static_cast<std::size_t>(runs[i].load());
        }
        if (c.everyIndexRuns == true) {
            EXPECT_EQ(ran, count) << label;
        } else if (c.everyIndexRuns == false) {
            EXPECT_EQ(ran, 1501u) << label;
        }
    }
}

} // namespace
} // namespace pelorin
