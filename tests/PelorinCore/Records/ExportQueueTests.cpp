/*
 * Checks the arithmetic behind retrying, throttling and reporting on an export, with fixed dates
 * and draws so the expected numbers can be worked out by hand. recordFailure raises the attempt
 * count, stores the error and turns a unit draw into jitter for the delay; isDue reads the state
 * and date a job carries. The concurrency tests drive one success counter, and the progress tests
 * set fields directly and read the derived figures.
 */
#include "CodingSupport.h"
#include "PelorinCore/Records/AdaptiveConcurrency.h"
#include "PelorinCore/Records/ExportProgress.h"
#include "PelorinCore/Records/RetryPolicy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace pelorin;

namespace {

UnitDraw constantDraw(double unit) {
    return [unit] { return unit; };
}

} // namespace

TEST(RetryPolicy, DefaultsDoubleFromThirtySecondsThenWaitADayWithoutJitter) {
    const RetryPolicy policy;
    EXPECT_EQ(policy, (RetryPolicy{30, 21'600, 8, 86'400}));
    struct Case {
        std::int64_t attempts;
        double jitter;
        double seconds;
    };
    // Up to 7 failures the delay is 30 s doubled for each failure after the first, times jitter: 3
    // failures give 30 * 4 * 0.8 = 96. From maxAttempts (8) on it is a flat day and jitter is
    // ignored. Zero failures count as one.
    for (const Case& c : std::vector<Case>{{0, 1.0, 30},
                                           {1, 1.0, 30},
                                           {2, 1.0, 60},
                                           {3, 0.8, 96},
                                           {7, 1.2, 2304},
                                           {8, 1.2, 86'400},
                                           {20, 0.8, 86'400}})
        EXPECT_DOUBLE_EQ(policy.delay(c.attempts, c.jitter), c.seconds) << c.attempts << " failures";
    RetryPolicy raised;
    // With the default of 8 attempts the doubling stops at 30 * 64 = 1920, far below the 21,600
    // ceiling, so the limit is raised to reach it. Here 30 * 2^14 = 491,520 is cut to 21,600.
    raised.maxAttempts = 30;
    EXPECT_DOUBLE_EQ(raised.delay(15, 1.0), 21'600) << "the ceiling applies once attempts may grow past it";
}

TEST(RetryPolicy, RecordFailureDrawsJitterEveryTimeAndSetsTheNextAttempt) {
    const RetryPolicy policy;
    const Date now(1'000'000);
    int draws = 0;
    const UnitDraw counted = [&] {
        ++draws;
        return 1.0;
    };
    ExportJob job{"A", ExportState::downloading, 0, std::nullopt, std::nullopt};
    for (std::int64_t n = 1; n <= 9; ++n) {
        policy.recordFailure(job, "boom " + std::to_string(n), now, counted);
        EXPECT_EQ(job.attempts, n);
        EXPECT_EQ(job.state, ExportState::failed);
        EXPECT_EQ(job.lastError, "boom " + std::to_string(n));
        const double expected = n >= 8 ? 86'400 : 1.2 * 30 * static_cast<double>(std::int64_t{1} << (n - 1));
        EXPECT_DOUBLE_EQ(job.nextAttemptAt->timeIntervalSince(now), expected) << n;
    }
    EXPECT_EQ(draws, 9) << "drawn in the slow lane too";
    policy.recordFailure(job, "low", now, constantDraw(0));
    // The slow lane would hide the jitter. From zero attempts the next failure is the first again,
    // and a draw of 0 gives 0.8 * 30 = 24.
    job.attempts = 0;
    policy.recordFailure(job, "low", now, constantDraw(0));
    EXPECT_DOUBLE_EQ(job.nextAttemptAt->timeIntervalSince(now), 24);
}

TEST(RetryPolicy, UnitDrawsCoverTheClosedRange) {
    EXPECT_EQ(unitFromBits(0), 0.0);
    EXPECT_EQ(unitFromBits(~std::uint64_t{0}), 1.0);
    EXPECT_NEAR(unitFromBits(std::uint64_t{1} << 63), 0.5, 1e-15);
    for (int i = 0; i < 100; ++i) {
        const double u = systemUnitDraw();
        EXPECT_GE(u, 0.0);
        EXPECT_LE(u, 1.0);
    }
}

TEST(RetryPolicy, DueFollowsStateAndNextAttempt) {
    const Date now(5000);
    struct Case {
        ExportState state;
        std::optional<Date> next;
        bool due;
    };
    // A pending job ignores its next-attempt date: it is due at 5000 although the date is 9999. A
    // failed job without a date is due, and the boundary is inclusive.
    for (const Case& c : std::vector<Case>{{ExportState::pending, Date(9999), true},
                                           {ExportState::downloading, std::nullopt, true},
                                           {ExportState::verified, std::nullopt, false},
                                           {ExportState::skipped, std::nullopt, false},
                                           {ExportState::failed, std::nullopt, true},
                                           {ExportState::failed, now, true},
                                           {ExportState::failed, now.adding(1), false}})
        EXPECT_EQ(RetryPolicy::isDue(ExportJob{"x", c.state, 3, std::nullopt, c.next}, now), c.due)
            << rawValue(c.state);
}

TEST(AdaptiveConcurrency, GrowsAfterFourTimesTheLimitAndHalvesOnThrottle) {
    AdaptiveConcurrency c(3, 1, 8);
    EXPECT_EQ(c.current(), 3);
    std::vector<std::int64_t> limits;
    // A limit of n grows after 4n successes, so the sum covers limits 3 to 8; the last 32
    // successes fall at the maximum and leave it at 8.
    for (int i = 0; i < 12 + 16 + 20 + 24 + 28 + 32; ++i) {
        c.recordSuccess();
        // The count returning to 0 marks the end of a round, whether or not the limit moved.
        if (c.successesSinceChange == 0) limits.push_back(c.current());
    }
    EXPECT_EQ(limits, (std::vector<std::int64_t>{4, 5, 6, 7, 8, 8}));
    for (int i = 0; i < 32; ++i) c.recordSuccess();
    EXPECT_EQ(c.current(), 8) << "stays at the maximum";
    EXPECT_EQ(c.successesSinceChange, 0) << "the count still resets at the maximum";

    struct Case {
        std::int64_t from, to;
    };
    // Halving rounds down, so 5 gives 2, and the minimum of 1 holds where 1 / 2 would give 0.
    for (const Case& t : std::vector<Case>{{8, 4}, {5, 2}, {3, 1}, {1, 1}}) {
        AdaptiveConcurrency throttled(t.from, 1, 8);
        throttled.successesSinceChange = 5;
        throttled.recordThrottle();
        EXPECT_EQ(throttled.current(), t.to) << t.from;
        EXPECT_EQ(throttled.successesSinceChange, 0);
    }
    EXPECT_EQ(AdaptiveConcurrency(12, 1, 8).current(), 12) << "the initial value is not clamped";
}

TEST(ExportProgress, FractionAndEstimateCountOnlyThisRunsItems) {
    ExportProgress p;
    EXPECT_EQ(p.fractionComplete(), 0);
    EXPECT_FALSE(p.estimatedRemaining(Date(100)));
    p.total = 100;
    p.verified = 90; // 80 of them from earlier runs
    EXPECT_DOUBLE_EQ(p.fractionComplete(), 0.9);
    EXPECT_FALSE(p.estimatedRemaining(Date(100))) << "no start time";
    p.startedAt = Date(0);
    EXPECT_FALSE(p.estimatedRemaining(Date(100))) << "nothing verified by this run yet";
    // The rate comes from this run's 10 items over 100 s. Using all 90 verified would give 0.9 a
    // second and about 11 s, far too short.
    p.verifiedSinceStart = 10;
    EXPECT_DOUBLE_EQ(*p.estimatedRemaining(Date(100)), 100) << "10 left at 0.1 items a second";
    p.verified = 100;
    EXPECT_FALSE(p.estimatedRemaining(Date(100))) << "nothing left";
}

TEST(ExportProgress, CodesEveryStoredField) {
    ExportProgress p;
    p.total = 3;
    p.verified = 2;
    p.failed = 1;
    p.bytesWritten = 1'234'567'890'123;
    p.startedAt = Date(1'700'000'000.5);
    const auto back = test::decoded<ExportProgress>(test::encoded(p));
    EXPECT_EQ(back, p);
    EXPECT_EQ(test::encoded(ExportProgress{}).find("startedAt"), std::string::npos);
}
