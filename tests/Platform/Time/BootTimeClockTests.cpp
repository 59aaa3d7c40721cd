/*
 * Checks that sleepFor returns true after waiting out its duration, and false when its stop token
 * is triggered before or during the wait.
 */
#include "Platform/Time/BootTimeClock.h"

#include <gtest/gtest.h>

#include <thread>

using namespace pelorin;
using namespace std::chrono_literals;

TEST(BootTimeClock, SleepsTheWholeTimeUnlessStopped) {
    const auto start = BootTimeClock::now();
    EXPECT_TRUE(BootTimeClock::sleepFor(20ms, {}));
    EXPECT_GE(BootTimeClock::now() - start, 20ms);
    EXPECT_TRUE(BootTimeClock::sleepFor(-5s, {}));

    std::stop_source stopped;
    stopped.request_stop();
    // A stop already requested wins even over a zero duration.
    EXPECT_FALSE(BootTimeClock::sleepFor(0s, stopped.get_token()));
    EXPECT_FALSE(BootTimeClock::sleepFor(1h, stopped.get_token()));
}

TEST(BootTimeClock, AStopEndsAPendingSleep) {
    std::stop_source stop;
    bool completed = true;
    std::thread sleeper([&] { completed = BootTimeClock::sleepFor(1h, stop.get_token()); });
    // Gives the sleeper time to start waiting, so that the stop arrives mid-sleep.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(completed);
}
