/*
 * Checks how a thread cache setting is added to the glibc tunables, and how a program that was
 * started again gets its former environment back. A marker variable carries the earlier value
 * across the restart; finding it also keeps the program from starting itself a second time.
 */
#include "Platform/Foundation/MemoryArenas.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace pelorin;

TEST(MemoryArenas, AddsTheThreadCacheUnlessTheEnvironmentChoseIt) {
    const std::string cache = "glibc.malloc.tcache_count=" + std::to_string(kThreadCachedBlocks);
    const struct {
        const char* given;
        // Empty when the environment already names tcache_count, even as 0, because that choice
        // stands.
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, cache},
        {"", cache},
        {"glibc.malloc.arena_max=8", "glibc.malloc.arena_max=8:" + cache},
        {"glibc.malloc.tcache_count=7", std::nullopt},
        {"glibc.malloc.mmap_threshold=1024:glibc.malloc.tcache_count=0", std::nullopt},
        // A name that merely begins like it is another setting.
        {"glibc.malloc.tcache_count_x=3", "glibc.malloc.tcache_count_x=3:" + cache},
        {"glibc.malloc.tcache_max=64", "glibc.malloc.tcache_max=64:" + cache},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunablesWithThreadCache(c.given), c.expected) << (c.given ? c.given : "(unset)");
    }
}

TEST(MemoryArenas, TheProgramStartedAgainGetsTheUsersEnvironmentBack) {
    const char* marker = "PELORIN_STARTED_WITH_THREAD_CACHE";
    const struct {
        // The first character tells whether the variable was set and the rest is its value. So 0
        // restores an unset variable, while 1 alone restores one that was set but empty.
        const char* before;
        const char* expected; // null: unset
    } cases[] = {{"0", nullptr}, {"1", ""}, {"1glibc.malloc.arena_max=8", "glibc.malloc.arena_max=8"}};
    for (const auto& c : cases) {
        ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=1000", 1);
        ::setenv(marker, c.before, 1);
        // A writable array, since argv holds char* and a string literal does not convert to that.
        char program[] = "unused";
        char* argv[] = {program, nullptr};
        // Finds the marker, so it does not start the test program again.
        startWithThreadCache(argv);
        EXPECT_EQ(std::getenv(marker), nullptr);
        const char* now = std::getenv("GLIBC_TUNABLES");
        if (c.expected) {
            ASSERT_NE(now, nullptr) << c.before;
            EXPECT_STREQ(now, c.expected);
        } else {
            EXPECT_EQ(now, nullptr) << c.before;
        }
    }
    ::unsetenv("GLIBC_TUNABLES");
}
