// Every command-line tool answers --help with its usage, and refuses a bad
// command line with a sentence and exit status 2 before it touches anything.

#include "DriverProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pelorin {
namespace {

// Runs each command-line tool as a child process and checks what it prints and how it exits. One
// table maps a tool's name to its program path, and both tests look programs up there. The first
// test expects usage on standard output and status 0 for --help; the second expects status 2, an
// empty standard output and a reason on standard error. Output and error text are checked only
// after finish(), which drains the pipe and waits for the child to end.
std::string textOf(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Tool {
    const char* name;
    const char* program;
};

// The name must match what the tool prints about itself, because both tests compare output against
// it.
const Tool kTools[] = {
    {"pelorin_backup_driver", PELORIN_BACKUP_DRIVER},
    {"pelorin_cleanup_driver", PELORIN_CLEANUP_DRIVER},
    {"pelorin_folder_copy_driver", PELORIN_FOLDER_COPY_DRIVER},
    {"pelorin-ai-worker", PELORIN_AI_WORKER},
    {"pelorin_serve", PELORIN_SERVE},
};

TEST(ToolCommandLine, EveryToolPrintsItsUsageForHelp) {
    test::TempDir home;
    for (const Tool& tool : kTools) {
        SCOPED_TRACE(tool.name);
        DriverProcess process({"--help"}, home.path() / "stderr.txt", tool.program);
        EXPECT_EQ(process.finish(), 0);
        // Ends the test here when nothing was printed, since front() on an empty vector is
        // undefined.
        ASSERT_FALSE(process.lines().empty());
        // rfind with position 0 can only match at the start, so this is a prefix check.
        EXPECT_EQ(process.lines().front().rfind(std::string("usage: ") + tool.name, 0), 0u) << process.lines().front();
    }
}

// The reason is the first line on standard error: "<tool>: <sentence>".
TEST(ToolCommandLine, EveryToolRefusesABadArgumentWithASentenceAndStatus2) {
    test::TempDir home;
    const std::string dir = home.path().string();
    // Never created by the test itself, so its existence after a run means a tool made it.
    const std::string target = (home.path() / "made").string();
    struct Case {
        const char* tool;
        std::vector<std::string> arguments;
        std::string mentions;
    };
    // Numbers fail in different ways: "12x" has trailing text, 70000 is above the highest port
    // 65535, 99999999999 does not fit in 32 bits, and 1e999 overflows a double.
    const std::vector<Case> cases = {
        {"pelorin_backup_driver", {"--library", dir, "--destination", dir, "--hub", target, "--fast", "1"}, "--fast"},
        {"pelorin_backup_driver", {"--library", dir, "--destination", dir}, "--hub"},
        {"pelorin_cleanup_driver", {"--hub", target, "--library", dir, "--batch", "12x", "run"}, "12x"},
        {"pelorin_cleanup_driver", {"--hub", target, "--library", dir, "--crash-after", "-1", "run"}, "-1"},
        {"pelorin_cleanup_driver", {"--hub", target, "--library", dir, "erase"}, "erase"},
        {"pelorin_cleanup_driver", {"--hub", target, "--library", dir, "--device", "novalue", "run"}, "novalue"},
        {"pelorin_folder_copy_driver", {"--library", dir, "--copy"}, "--copy"},
        {"pelorin_folder_copy_driver", {"--library", dir, "--copy", target, "--extra", "x"}, "--extra"},
        {"pelorin-ai-worker", {"--index", target + "/v.sqlite", "--colour", "x"}, "--colour"},
        {"pelorin-ai-worker", {"--index"}, "--index"},
        {"pelorin_serve", {"--sample", "--identity", target, "--port", "abc"}, "\"abc\""},
        {"pelorin_serve", {"--sample", "--identity", target, "--port", "99999999999"}, "99999999999"},
        {"pelorin_serve", {"--sample", "--identity", target, "--port", "70000"}, "70000"},
        {"pelorin_serve", {"--sample", "--identity", target, "--port", "-1"}, "-1"},
        {"pelorin_serve", {"--sample", "--identity", target, "--now", "abc"}, "\"abc\""},
        {"pelorin_serve", {"--sample", "--identity", target, "--now", "1e999"}, "1e999"},
        {"pelorin_serve", {"--sample", "--identity", target, "--now", "nan"}, "nan"},
        {"pelorin_serve", {"--sample", "--identity", target, "--host", "somewhere"}, "somewhere"},
        {"pelorin_serve", {"--folder", dir, "--identity", target}, "--invite-file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments[c.arguments.size() - 1]);
        // Compares text, as == on two const char* would compare addresses. A case must spell its
        // tool exactly as kTools does.
        const Tool& tool = *std::find_if(std::begin(kTools), std::end(kTools),
                                         [&](const Tool& t) { return std::string(t.name) == c.tool; });
        // One path serves all cases because the child opens it with O_TRUNC, dropping the previous
        // case's text.
        const fs::path errors = home.path() / "stderr.txt";
        DriverProcess process(c.arguments, errors, tool.program);
        // A program that could not be executed gives 127, so it is not mistaken for a refusal.
        EXPECT_EQ(process.finish(), 2);
        EXPECT_TRUE(process.lines().empty());
        const std::string err = textOf(errors);
        const std::string first = err.substr(0, err.find('\n'));
        const std::string prefix = std::string(c.tool) + ": ";
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << err;
        const std::string sentence = first.substr(prefix.size());
        // A leading '-' is allowed for sentences that open with an option's name. The empty check
        // comes first because back() needs a character.
        EXPECT_TRUE(!sentence.empty() && ((sentence[0] >= 'A' && sentence[0] <= 'Z') || sentence[0] == '-') &&
                    sentence.back() == '.')
            << sentence;
        EXPECT_NE(sentence.find(c.mentions), std::string::npos) << sentence;
        EXPECT_NE(err.find("usage: "), std::string::npos) << err;
        // All cases share this path, so a tool that creates it also fails the cases after it.
        EXPECT_FALSE(fs::exists(target)) << "a refused command line made " << target;
    }
}

} // namespace
} // namespace pelorin
