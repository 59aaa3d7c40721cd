/*
 * Exercises writeNewFile and copyToNewFile against real temporary folders: both must create a
 * target in full or fail with an error, and must not touch a name that is already in use. The
 * tests turn thrown errors into signed errno values, then list the folder to see that neither
 * success, refusal, cancellation nor a race between threads leaves an extra file.
 */
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/Error.h"
#include "PelorinCore/Layout/NoReplaceFileWrite.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>
#include <vector>

using namespace pelorin;

namespace {

// Lists names without their folder, including hidden files and the links themselves, so a leftover
// temporary file would show up. Directory order is unspecified, hence the sort before comparing.
std::vector<std::filesystem::path> entries(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The stream is a temporary, so the file is flushed and closed before the function returns and can
// be read straight away.
void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns 0 when nothing was thrown. The sign keeps the two sides apart: a missing source gives
// -ENOENT, a missing target folder ENOENT. Other exception types pass through.
template <typename Fn>
int errnoOf(Fn&& fn) {
    try {
        fn();
    } catch (const FileWriteError& e) {
        return e.errorNumber();
    } catch (const FileReadError& e) {
        return -e.errorNumber();  // negative: the source side failed
    }
    return 0;
}

} // namespace

TEST(NoReplaceFileWrite, CreatesTheFileAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    const std::string text = "property list";
    writeNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "a.plist", crypto::bytesOf(text));
    EXPECT_EQ(test::readFile(dir.path() / "a.plist"), text);

    std::string large(3 * (1 << 20) + 17, '\0');  // several copy blocks and a tail
    // The i / 4096 term makes neighbouring 4096-byte stretches differ: byte 0 is 0, byte 4096 is
    // 1. With i * 7 alone the pattern would repeat after 256 bytes and hide a shifted copy.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
    writeText(dir.path() / "source.bin", large);
    copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "source.bin", dir.path() / "copy.bin", {});
    EXPECT_EQ(test::readFile(dir.path() / "copy.bin"), large);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"a.plist", "copy.bin", "source.bin"}));
}

TEST(NoReplaceFileWrite, NeverReplacesOrFollowsWhatIsAlreadyThere) {
    test::TempDir dir;
    writeText(dir.path() / "source", "new bytes");
    writeText(dir.path() / "existing", "old bytes");
    writeText(dir.path() / "elsewhere", "link target");
    std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
    // Writing through this link would create "missing", which is why its absence is checked at the
    // end.
    std::filesystem::create_symlink(dir.path() / "missing", dir.path() / "dangling");

    for (const char* target : {"existing", "link", "dangling"}) {
        EXPECT_EQ(errnoOf([&] { copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "source", dir.path() / target, {}); }), EEXIST) << target;
        EXPECT_EQ(errnoOf([&] { writeNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / target, crypto::bytesOf("x")); }), EEXIST) << target;
    }
    EXPECT_EQ(test::readFile(dir.path() / "existing"), "old bytes");
    EXPECT_EQ(test::readFile(dir.path() / "elsewhere"), "link target");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
    // Source, existing, elsewhere and the two links; the dangling one counts because the entry
    // itself exists.
    EXPECT_EQ(entries(dir.path()).size(), 5u);
}

TEST(NoReplaceFileWrite, FailuresAndCancellationLeaveNothingBehind) {
    test::TempDir dir;
    writeText(dir.path() / "source", std::string(5 << 20, 'p'));

    std::stop_source stop;
    // Requested before the copy starts, so the outcome does not depend on timing.
    stop.request_stop();
    EXPECT_THROW(copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "source", dir.path() / "copy", stop.get_token()), CancellationError);
    EXPECT_EQ(errnoOf([&] { copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "absent", dir.path() / "copy", {}); }), -ENOENT);
    EXPECT_EQ(errnoOf([&] { copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path(), dir.path() / "copy", {}); }), -EISDIR);
    EXPECT_EQ(errnoOf([&] { copyToNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "source", dir.path() / "no-folder" / "copy", {}); }), ENOENT);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"source"}));
}

TEST(NoReplaceFileWrite, OfConcurrentWritersToOneTargetExactlyOneWins) {
    test::TempDir dir;
    constexpr int writers = 8;
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i) {
        // The index is captured by value because the loop goes on changing it; the shared counters
        // are atomic and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            const std::string text = "writer " + std::to_string(i);
            const int error = errnoOf([&] { writeNewFile(test::systemFiles(), test::systemIdentifiers(), dir.path() / "target", crypto::bytesOf(text)); });
            if (error == 0) ++won;
            else if (error == EEXIST) ++refused;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won, 1);
    // A thread that failed with some other error is counted nowhere, so it would make this sum
    // fall short of 7.
    EXPECT_EQ(refused, writers - 1);
    // A rfind limited to position 0 is a prefix test; which of the writers wins is left open.
    EXPECT_EQ(test::readFile(dir.path() / "target").rfind("writer ", 0), 0u);
    EXPECT_EQ(entries(dir.path()), (std::vector<std::filesystem::path>{"target"}));
}
