#include "Platform/Files/FolderLock.h"

#include "Platform/Files/FileSystemError.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace pelorin;

namespace {

TEST(FolderLock, ASecondHoldIsRefusedUntilTheFirstEnds) {
    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    auto first = FolderLock::tryAcquire(files, dir.path());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->folder(), dir.path());
    EXPECT_FALSE(FolderLock::tryAcquire(files, dir.path()).has_value());

    test::TempDir other;
    EXPECT_TRUE(FolderLock::tryAcquire(files, other.path()).has_value()) << "other folders are free";

    first.reset();
    EXPECT_TRUE(FolderLock::tryAcquire(files, dir.path()).has_value());
}

TEST(FolderLock, AHoldOfAnotherProcessEndsWhenThatProcessIsKilled) {
    test::TempDir dir;
    FileSystem& files = test::systemFiles();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        auto held = FolderLock::tryAcquire(files, dir.path());
        const char answer = held ? 'y' : 'n';
        if (::write(ready[1], &answer, 1) != 1) ::_exit(2);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    const bool refusedWhileHeld = !FolderLock::tryAcquire(files, dir.path()).has_value();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(refusedWhileHeld);
    EXPECT_TRUE(FolderLock::tryAcquire(files, dir.path()).has_value()) << "a killed holder leaves no lock";
}

TEST(FolderLock, AMissingFolderIsAnError) {
    test::TempDir dir;
    EXPECT_THROW(FolderLock::tryAcquire(test::systemFiles(), dir.path() / "missing"), FileSystemError);
}

} // namespace
