#include "Platform/Foundation/MemoryArenas.h"

#include <algorithm>
#include <cstdlib>
#include <malloc.h>
#include <string_view>
#include <unistd.h>

namespace pelorin {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
constexpr std::string_view kThreadCacheTunable = "glibc.malloc.tcache_count";
// Set only across the one start again: what the user's "GLIBC_TUNABLES" was,
// after a "1", or "0" when it was unset. Its presence also stops a second
// start again when the setting did not take (a secure program drops it).
constexpr const char* kStartedAgain = "PELORIN_STARTED_WITH_THREAD_CACHE";

} // namespace

bool limitMemoryArenas() {
    // Whoever measures the allocator itself keeps the choice.
    if (std::getenv("MALLOC_ARENA_MAX")) return false;
    return ::mallopt(M_ARENA_MAX, kMemoryArenas) == 1;
}

std::optional<std::string> tunablesWithThreadCache(const char* current) {
    const std::string_view given = current ? current : "";
    // Each setting is "name=value", separated by colons.
    for (std::size_t start = 0; start <= given.size();) {
        const std::size_t end = std::min(given.find(':', start), given.size());
        const std::string_view setting = given.substr(start, end - start);
        if (setting.substr(0, setting.find('=')) == kThreadCacheTunable) return std::nullopt;
        start = end + 1;
    }
    std::string tunables(given);
    if (!tunables.empty()) tunables += ':';
    tunables += std::string(kThreadCacheTunable) + '=' + std::to_string(kThreadCachedBlocks);
    return tunables;
}

void startWithThreadCache(char** argv) {
    if (const char* before = std::getenv(kStartedAgain)) {
        // Started again: the allocator has read its settings; the processes
        // this one starts get the user's.
        const std::string_view was(before);
        if (was.starts_with('1')) ::setenv(kTunables, std::string(was.substr(1)).c_str(), 1);
        else ::unsetenv(kTunables);
        ::unsetenv(kStartedAgain);
        return;
    }
    const char* current = std::getenv(kTunables);
    const std::optional<std::string> tunables = tunablesWithThreadCache(current);
    if (!tunables) return;
    const std::string before = current ? std::string("1") + current : std::string("0");
    if (::setenv(kStartedAgain, before.c_str(), 1) != 0) return;
    if (::setenv(kTunables, tunables->c_str(), 1) == 0) ::execv("/proc/self/exe", argv);
    // Not started again: go on with the allocator as it is.
    if (current) ::setenv(kTunables, current, 1);
    else ::unsetenv(kTunables);
    ::unsetenv(kStartedAgain);
}

} // namespace pelorin
