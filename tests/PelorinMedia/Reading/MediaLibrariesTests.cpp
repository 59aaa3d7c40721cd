#include "PelorinMedia/Reading/MediaLibraries.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace pelorin::reading {
namespace {

std::vector<std::string> environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

// The media libraries start on whichever thread first reads a photo, while
// other threads (a window repainting) read the environment. setenv beside
// getenv can crash the reader, so starting them must leave it as it is.
// libvips records where it is installed in VIPSHOME when that is unset, so
// the check runs in a fresh process of this program without it.
TEST(MediaLibrariesTest, StartingThemLeavesTheEnvironmentAsItIs) {
    std::vector<std::string> entries;
    for (const std::string& entry : environment())
        if (!entry.starts_with("VIPSHOME=")) entries.push_back(entry);
    std::vector<char*> childEnvironment;
    for (std::string& entry : entries) childEnvironment.push_back(entry.data());
    childEnvironment.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string allowDisabled = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=MediaLibrariesInAFreshProcess.*";
    std::vector<char*> arguments{program.data(), allowDisabled.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments.data(), childEnvironment.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "starting the media libraries changed the environment";
}

// Run only by the test above, in its own process.
TEST(MediaLibrariesInAFreshProcess, DISABLED_StartLeavesTheEnvironmentAsItIs) {
    const std::vector<std::string> before = environment();
    ASSERT_TRUE(mediaLibraries().vipsReady);
    EXPECT_EQ(environment(), before);
}

} // namespace
} // namespace pelorin::reading
